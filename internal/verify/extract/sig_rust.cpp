// Rust signatures: parameters with their ownership words, the declared output, the arity and
// the error model implied by the return type.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using verify::Param;

const std::set<std::string, std::less<>>& rustInteriorMutable() {
  static const std::set<std::string, std::less<>> s = {
      "Cell",      "RefCell",   "Mutex",       "RwLock",      "OnceCell",   "OnceLock",
      "LazyCell",  "LazyLock",  "UnsafeCell",  "Lazy",        "AtomicBool", "AtomicI8",
      "AtomicI16", "AtomicI32", "AtomicI64",   "AtomicIsize", "AtomicU8",   "AtomicU16",
      "AtomicU32", "AtomicU64", "AtomicUsize", "AtomicPtr",   "Notify",     "Semaphore",
      "Condvar",   "Barrier"};
  return s;
}

struct TypeFacts {
  std::string type;
  bool nullable = false;
  std::string by = "unknown", writable = "unknown";
};

std::string rustTypeHead(const Node* n, std::string_view src) {
  for (int depth = 0; n != nullptr && depth <= kMaxTypeDepth; ++depth) {
    if (n->Type == "generic_type" || n->Type == "reference_type") {
      n = n->ChildByField("type");
      continue;
    }
    if (n->Type == "primitive_type" || n->Type == "type_identifier")
      return std::string(text(n, src));
    if (n->Type == "scoped_type_identifier") return std::string(text(n->ChildByField("name"), src));
    return {};
  }
  return {};
}

std::set<std::string> rustTypeParams(std::string_view src, const Node* fn) {
  std::set<std::string> out;
  const Node* tp = fn->ChildByField("type_parameters");
  if (tp == nullptr) return out;
  tp->Walk([&](const Node& n) {
    if (n.Type == "constrained_type_parameter" || n.Type == "optional_type_parameter") {
      for (const char* f : {"left", "name"}) {
        const Node* c = n.ChildByField(f);
        if (c != nullptr && c->Type == "type_identifier") out.emplace(text(c, src));
      }
      return false;
    }
    if (n.Type == "type_identifier") {
      const Node* p = n.Parent;
      if (p != nullptr &&
          (p == tp || p->Type == "constrained_type_parameter" ||
           p->Type == "optional_type_parameter") &&
          (n.Field.empty() || n.Field == "left" || n.Field == "name"))
        out.emplace(text(&n, src));
      return false;
    }
    return true;
  });
  return out;
}

TypeFacts rustTypeFactsAt(const Node* n, std::string_view src, const std::set<std::string>& tps,
                          int depth) {
  if (n == nullptr) return {};
  std::string R = rawTypeText(n, src);
  if (depth > kMaxTypeDepth) return {R, false, "unknown", "unknown"};
  const std::string& k = n->Type;
  if (k == "primitive_type") {
    std::string t(text(n, src));
    return {t == "str" ? "string" : t, false, "value", "false"};
  }
  if (k == "type_identifier") {
    std::string t(text(n, src));
    if (tps.contains(t) || (t.size() == 1 && t[0] >= 'A' && t[0] <= 'Z'))
      return {t, false, "unknown", "unknown"};
    if (t == "String") return {"string", false, "value", "false"};
    return {t, false, "value", "false"};
  }
  if (k == "scoped_type_identifier" || k == "unit_type" || k == "never_type" || k == "tuple_type" ||
      k == "bounded_type" || k == "abstract_type" || k == "function_type")
    return {R, false, "value", "false"};
  if (k == "array_type") {
    TypeFacts e = rustTypeFactsAt(n->ChildByField("element"), src, tps, depth + 1);
    return {"list<" + e.type + ">", false, "value", "false"};
  }
  bool mut = false;
  for (const auto& c : n->Children)
    if (c->Type == "mutable_specifier") mut = true;
  if (k == "reference_type") {
    const Node* inner = n->ChildByField("type");
    TypeFacts f = rustTypeFactsAt(inner, src, tps, depth + 1);
    if (mut) return {f.type, false, "mutable_ref", "true"};
    if (rustInteriorMutable().contains(rustTypeHead(inner, src)))
      return {f.type, false, "shared_ref", "unknown"};
    return {f.type, false, "shared_ref", "false"};
  }
  if (k == "pointer_type") {
    TypeFacts f = rustTypeFactsAt(n->ChildByField("type"), src, tps, depth + 1);
    return {f.type, true, "pointer", mut ? "true" : "false"};
  }
  if (k == "generic_type") {
    std::string H = rustTypeHead(n, src);
    std::vector<const Node*> args;
    if (const Node* ta = n->ChildByField("type_arguments"))
      for (const auto& c : ta->Children)
        if (c->Named && c->Type != "lifetime") args.push_back(c.get());
    std::string A;
    for (size_t i = 0; i < args.size(); ++i) A += (i ? "," : "") + rawTypeText(args[i], src);
    if (H == "Rc" || H == "Arc") {
      if (args.size() == 1 && rustInteriorMutable().contains(rustTypeHead(args[0], src)))
        return {R, false, "reference", "unknown"};
      return {R, false, "reference", "false"};
    }
    if (H == "Box") return {R, false, "reference", "false"};
    if (H == "Option") {
      if (args.size() != 1) return {"", true, "unknown", "unknown"};
      TypeFacts f = rustTypeFactsAt(args[0], src, tps, depth + 1);
      f.nullable = true;
      return f;
    }
    if (H == "Vec" || H == "VecDeque" || H == "BinaryHeap" || H == "LinkedList")
      return {"list<" + A + ">", false, "value", "false"};
    if (H == "HashMap" || H == "BTreeMap") return {"map<" + A + ">", false, "value", "false"};
    if (H == "HashSet" || H == "BTreeSet") return {"set<" + A + ">", false, "value", "false"};
    return {R, false, "value", "false"};
  }
  return {R, false, "unknown", "unknown"};
}

// The names a parameter pattern binds, and whether it destructures.
std::pair<std::vector<std::string>, bool> rustPatternNames(const Node* p, std::string_view src) {
  for (int depth = 0; p != nullptr && depth <= kMaxTypeDepth; ++depth) {
    if (p->Type == "identifier") {
      // The receiver keyword (rewritten to an identifier) binds no parameter name.
      if (text(p, src) == "self") return {{}, false};
      return {{std::string(text(p, src))}, false};
    }
    if (p->Type == "_" || text(p, src) == "_") return {{"_"}, false};
    if (p->Type == "mut_pattern" || p->Type == "ref_pattern") {
      p = firstNamed(p);
      continue;
    }
    std::vector<std::string> names;
    p->Walk([&](const Node& n) {
      if (n.Type == "identifier") {
        bool skip = n.Field == "name" && n.Parent != nullptr && n.Parent->Type == "field_pattern";
        if (!skip) names.emplace_back(text(&n, src));
        return false;
      }
      if (n.Type == "shorthand_field_identifier") {
        names.emplace_back(text(&n, src));
        return false;
      }
      return true;
    });
    return {names, true};
  }
  return {{}, false};
}

}  // namespace

Param cVariadicRecord() {
  Param r;
  r.Name = "...";
  r.Raw = "...";
  r.By = "value";
  r.Writable = "false";
  r.Kind = "variadic";
  r.Optional = "true";
  return r;
}

ReaderResult rustSignature(std::string_view src, const Node* fn) {
  ReaderResult out;
  auto tps = rustTypeParams(src, fn);
  int64_t count = 0;
  bool unbounded = false;
  if (const Node* params = fn->ChildByField("parameters")) {
    for (const auto& cp : params->Children) {
      const Node* c = cp.get();
      if (c->Type == "self_parameter") {
        Param r;
        r.Name = "self";
        r.Type = "Self";
        r.Raw = rawTypeText(c, src);
        bool amp = false, mut = false;
        for (const auto& d : c->Children) {
          if (!d->Named && text(d.get(), src) == "&") amp = true;
          if (d->Type == "mutable_specifier") mut = true;
        }
        r.By = !amp ? "value" : mut ? "mutable_ref" : "shared_ref";
        r.Writable = amp && mut ? "true" : "false";
        r.Kind = "receiver";
        r.Optional = "false";
        out.params.push_back(r);
      } else if (c->Type == "variadic_parameter") {
        out.params.push_back(cVariadicRecord());
        unbounded = true;
      } else if (c->Type == "parameter") {
        auto [names, destructures] = rustPatternNames(c->ChildByField("pattern"), src);
        if (names.empty()) continue;
        const Node* type = c->ChildByField("type");
        TypeFacts f = rustTypeFactsAt(type, src, tps, 0);
        for (const auto& name : names) {
          Param r;
          r.Name = name;
          r.Raw = rawTypeText(type, src);
          r.Nullable = f.nullable;
          if (destructures) {
            r.By = "unknown";
            r.Writable = "unknown";
            r.Kind = "destructured";
          } else {
            r.Type = f.type;
            r.By = f.by;
            r.Writable = f.writable;
            r.Kind = "positional";
            r.Optional = "false";
          }
          out.params.push_back(r);
        }
        ++count;
      }
    }
  }
  if (const Node* rt = fn->ChildByField("return_type")) {
    TypeFacts f = rustTypeFactsAt(rt, src, tps, 0);
    out.output.Type = f.type;
    out.output.Nullable = f.nullable;
    out.output.Raw = rawTypeText(rt, src);
  }
  out.typed = !out.output.Type.empty();
  out.arity = {.Known = true, .Min = count, .Max = count, .Unbounded = unbounded};
  return out;
}

verify::ErrorModel rustSignatureErrorModel(std::string_view src, const Node* fn) {
  const Node* rt = fn->ChildByField("return_type");
  if (rt == nullptr) return {.Kind = "none"};
  std::string H = rustTypeHead(rt, src);
  if (H == "Option") return {.Kind = "null"};
  if (H == "Result") return {.Kind = "result_tuple"};
  if ((rt->Type == "scoped_type_identifier" || rt->Type == "generic_type") && H.ends_with("Result"))
    return {.Kind = "result_tuple"};
  return {.Kind = "none"};
}

}  // namespace tessivane::extract::detail
