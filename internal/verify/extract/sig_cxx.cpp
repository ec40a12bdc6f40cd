// C and C++ signatures: parameters read from declarators, the declared output and the arity.
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using verify::Param;

const std::set<std::string, std::less<>>& cxxSharedByValue() {
  static const std::set<std::string, std::less<>> s = {"shared_ptr",
                                                       "std::shared_ptr",
                                                       "unique_ptr",
                                                       "std::unique_ptr",
                                                       "weak_ptr",
                                                       "std::weak_ptr",
                                                       "span",
                                                       "std::span",
                                                       "gsl::span",
                                                       "reference_wrapper",
                                                       "std::reference_wrapper",
                                                       "boost::shared_ptr",
                                                       "boost::intrusive_ptr",
                                                       "intrusive_ptr",
                                                       "observer_ptr",
                                                       "not_null",
                                                       "gsl::not_null"};
  return s;
}

bool skippedInDescent(const std::string& k) {
  return k == "type_qualifier" || k == "parameter_list" || k == "number_literal" ||
         k == "ms_call_modifier";
}

const Node* nextDeclarator(const Node* n) {
  if (const Node* d = n->ChildByField("declarator")) return d;
  for (const auto& c : n->Children)
    if (c->Named && !skippedInDescent(c->Type)) return c.get();
  return nullptr;
}

const Node* cxxFunctionDeclarator(const Node* fn) {
  const Node* n = fn->ChildByField("declarator");
  for (int depth = 0; n != nullptr && depth <= kMaxTypeDepth; ++depth) {
    if (n->Type == "function_declarator") return n;
    if (n->Type == "pointer_declarator" || n->Type == "reference_declarator" ||
        n->Type == "parenthesized_declarator") {
      const Node* next = n->ChildByField("declarator");
      n = next ? next : firstNamed(n);
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

struct Shape {
  std::string shape = "value";
  std::string name;
  int depth = 0;
};

Shape cxxDeclaratorShape(const Node* n, std::string_view src) {
  Shape s;
  for (int guard = 0; n != nullptr && guard <= kMaxTypeDepth; ++guard) {
    const std::string& k = n->Type;
    if (k == "identifier" || k == "field_identifier") {
      s.name = text(n, src);
      return s;
    }
    if (k == "array_declarator") {
      if (s.shape == "value") s.shape = "array";
    } else if (k == "pointer_declarator") {
      if (s.shape == "value" || s.shape == "pointer") {
        s.shape = "pointer";
        ++s.depth;
      }
    } else if (k == "function_declarator") {
      s.shape = "function";
    } else if (k == "reference_declarator") {
      if (s.shape == "value") s.shape = "reference";
    } else if (k != "variadic_declarator" && k != "parenthesized_declarator") {
      return s;
    }
    n = nextDeclarator(n);
  }
  return s;
}

std::string cxxTypeHead(std::string_view t) {
  size_t lt = t.find('<');
  return trimSpace(lt == std::string_view::npos ? t : t.substr(0, lt));
}

std::string cxxValueType(const std::string& t) {
  std::string head = cxxTypeHead(t);
  std::string A;
  size_t lt = t.find('<');
  if (lt != std::string::npos && !t.empty() && t.back() == '>') {
    for (char c : std::string_view(t).substr(lt + 1, t.size() - lt - 2))
      if (!std::isspace(static_cast<unsigned char>(c))) A += c;
  }
  static const std::set<std::string, std::less<>> strings = {
      "string", "std::string", "std::wstring", "std::u8string", "string_view", "std::string_view"};
  static const std::set<std::string, std::less<>> lists = {"vector",
                                                           "std::vector",
                                                           "list",
                                                           "std::list",
                                                           "deque",
                                                           "std::deque",
                                                           "array",
                                                           "std::array",
                                                           "span",
                                                           "std::span",
                                                           "std::valarray",
                                                           "initializer_list",
                                                           "std::initializer_list"};
  static const std::set<std::string, std::less<>> maps = {
      "map",           "std::map",           "std::multimap",
      "unordered_map", "std::unordered_map", "std::unordered_multimap"};
  static const std::set<std::string, std::less<>> sets = {
      "set",           "std::set",           "std::multiset",
      "unordered_set", "std::unordered_set", "std::unordered_multiset"};
  if (strings.contains(head)) return "string";
  if (lists.contains(head)) return "list<" + A + ">";
  if (maps.contains(head)) return "map<" + A + ">";
  if (sets.contains(head)) return "set<" + A + ">";
  return t;
}

std::string cxxRawType(const Node* p, std::string_view src) {
  std::string_view t = text(p, src);
  const Node* name = nullptr;
  p->Walk([&](const Node& n) {
    if (name != nullptr) return false;
    if (&n != p && (n.Type == "parameter_list" || n.Type == "template_argument_list" ||
                    n.Type == "default_value" || n.Field == "default_value"))
      return false;
    if (n.Type == "identifier") {
      const Node* par = n.Parent;
      if (par != nullptr && par->Type != "parameter_list" &&
          (n.Field == "declarator" || par->Type == "reference_declarator" ||
           par->Type == "variadic_declarator" || par->Type == "pointer_declarator" ||
           par->Type == "array_declarator" || par->Type == "parenthesized_declarator"))
        name = &n;
      return false;
    }
    return true;
  });
  size_t base = std::min<size_t>(p->Start, src.size());
  std::string cut(t);
  if (p->ChildByField("default_value") != nullptr) {
    for (const auto& c : p->Children)
      if (!c->Named && text(c.get(), src) == "=") {
        size_t at = std::min<size_t>(c->Start, src.size());
        if (at >= base) cut = cut.substr(0, std::min(cut.size(), at - base));
        break;
      }
  }
  if (name != nullptr && name->Start >= base && name->End >= name->Start &&
      name->End - base <= cut.size())
    cut.erase(name->Start - base, name->End - name->Start);
  // Collapse blanks.
  std::string out;
  size_t i = 0;
  while (i < cut.size()) {
    while (i < cut.size() && std::isspace(static_cast<unsigned char>(cut[i]))) ++i;
    size_t j = i;
    while (j < cut.size() && !std::isspace(static_cast<unsigned char>(cut[j]))) ++j;
    if (j > i) {
      if (!out.empty()) out += ' ';
      out += cut.substr(i, j - i);
    }
    i = j;
  }
  return out;
}

std::optional<Param> cxxParam(const Node* p, std::string_view src) {
  const Node* type = p->ChildByField("type");
  const Node* decl = p->ChildByField("declarator");
  if (type == nullptr || decl == nullptr) return std::nullopt;
  bool isConst = false;
  for (const auto& c : p->Children)
    if (c->Type == "type_qualifier" && text(c.get(), src) == "const") isConst = true;
  Shape s = cxxDeclaratorShape(decl, src);
  if (s.name.empty()) return std::nullopt;
  std::string T = rawTypeText(type, src);
  Param r;
  r.Name = s.name;
  r.Raw = cxxRawType(p, src);
  r.Kind = "positional";
  r.Optional = "false";
  if (s.shape == "array") {
    r.Type = "list<" + T + ">";
    r.Nullable = true;
    r.By = "pointer";
    r.Writable = isConst ? "false" : "true";
  } else if (s.shape == "pointer") {
    r.Type = T + std::string(s.depth, '*');
    r.Nullable = true;
    r.By = "pointer";
    r.Writable = isConst && s.depth == 1 ? "false" : "true";
  } else if (s.shape == "function") {
    r.Type = r.Raw;
    r.By = "value";
    r.Writable = "false";
  } else if (s.shape == "reference") {
    r.Type = cxxValueType(T);
    r.By = "reference";
    r.Writable = isConst ? "false" : "true";
  } else {
    r.Type = cxxValueType(T);
    r.By = "value";
    r.Writable = "false";
    if (cxxSharedByValue().contains(cxxTypeHead(T))) {
      r.By = "reference";
      r.Writable = T.find("<const") != std::string::npos ? "false" : "true";
    }
    if (T == "auto") r.By = r.Writable = "unknown";
  }
  return r;
}

std::pair<verify::Output, bool> cxxOutput(const Node* fn, std::string_view src) {
  verify::Output o;
  const Node* type = fn->ChildByField("type");
  if (type == nullptr) return {o, false};
  std::string R = rawTypeText(type, src);
  int n = 0;
  const Node* d = fn->ChildByField("declarator");
  for (int guard = 0; d != nullptr && d->Type != "function_declarator" && guard <= kMaxTypeDepth;
       ++guard) {
    if (d->Type == "pointer_declarator") ++n;
    d = nextDeclarator(d);
  }
  if (n > 0) {
    o.Type = R + std::string(n, '*');
    o.Raw = R + " " + std::string(n, '*');
    o.Nullable = true;
  } else if (R == "auto") {
    o.Raw = "auto";
  } else if (R.starts_with("std::optional<") || R.starts_with("optional<")) {
    o.Type = R;
    o.Raw = R;
    o.Nullable = true;
  } else {
    o.Type = cxxValueType(R);
    o.Raw = R;
  }
  return {o, !o.Type.empty()};
}

}  // namespace

ReaderResult cxxSignature(std::string_view src, const Node* fn) {
  ReaderResult out;
  const Node* fd = cxxFunctionDeclarator(fn);
  if (fd == nullptr) return out;
  int64_t min = 0, max = 0;
  bool unbounded = false;
  if (const Node* params = fd->ChildByField("parameters")) {
    for (const auto& cp : params->Children) {
      const Node* c = cp.get();
      if (c->Type == "parameter_declaration" || c->Type == "optional_parameter_declaration") {
        if (auto r = cxxParam(c, src)) {
          if (c->Type == "optional_parameter_declaration") {
            r->Optional = "true";
            r->Default = defaultText(c->ChildByField("default_value"), src);
            ++max;
          } else {
            ++min;
            ++max;
          }
          out.params.push_back(*r);
        } else {
          bool voidOnly = text(c->ChildByField("type"), src) == "void" &&
                          c->ChildByField("declarator") == nullptr;
          if (!voidOnly) {
            ++min;
            ++max;
          }
        }
      } else if (c->Type == "variadic_parameter_declaration") {
        const Node* decl = c->ChildByField("declarator");
        if (decl == nullptr)
          for (const auto& d : c->Children)
            if (d->Type == "variadic_declarator" || d->Type == "reference_declarator")
              decl = d.get();
        if (decl == nullptr) continue;
        std::string name = cxxDeclaratorShape(decl, src).name;
        if (name.empty()) continue;
        Param r = cVariadicRecord();
        r.Name = name;
        r.Raw = cxxRawType(c, src);
        if (decl->Type == "reference_declarator") {
          r.By = "reference";
          r.Writable = "true";
        }
        out.params.push_back(r);
        unbounded = true;
      } else if (c->Type == "variadic_parameter" || (!c->Named && text(c, src) == "...")) {
        out.params.push_back(cVariadicRecord());
        unbounded = true;
      }
    }
  }
  auto [o, typed] = cxxOutput(fn, src);
  out.output = o;
  out.typed = typed;
  out.arity = {.Known = true, .Min = min, .Max = max, .Unbounded = unbounded};
  return out;
}

}  // namespace tessivane::extract::detail
