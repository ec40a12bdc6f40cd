// Kotlin signatures: parameters (defaults and varargs) with their passing facts, the declared
// output and the arity. Read on the normalised tree, where names are "identifier" nodes and the
// function body is a "statement_block".
#include <re2/re2.h>

#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {
namespace {

using verify::Param;

struct TypeFacts {
  std::string type;
  bool nullable = false;
  std::string by = "unknown", writable = "unknown";
};

using NameSet = std::set<std::string, std::less<>>;

const NameSet& kotlinPrimitive() {
  static const NameSet s = {"Int",  "Long", "Short", "Byte",   "Double", "Float", "Boolean",
                            "Char", "UInt", "ULong", "UShort", "UByte",  "Unit",  "Nothing"};
  return s;
}
const NameSet& kotlinImmutable() {
  static const NameSet s = {
      "String",     "CharSequence", "Pair",      "Triple",        "Result",    "Regex",
      "Duration",   "Instant",      "LocalDate", "LocalDateTime", "UUID",      "BigDecimal",
      "BigInteger", "Path",         "URI",       "URL",           "Enum",      "KClass",
      "Class",      "Number",       "IntRange",  "LongRange",     "CharRange", "ClosedRange",
      "KProperty",  "KFunction",    "Optional"};
  return s;
}
const NameSet& kotlinReadOnlyInterfaces() {
  static const NameSet s = {"List",
                            "Map",
                            "Set",
                            "Collection",
                            "Iterable",
                            "Sequence",
                            "Iterator",
                            "ListIterator",
                            "Flow",
                            "SharedFlow",
                            "StateFlow",
                            "Deferred",
                            "Job",
                            "CoroutineContext",
                            "CoroutineScope",
                            "Lazy"};
  return s;
}
const NameSet& kotlinMutable() {
  static const NameSet s = {"MutableList",
                            "MutableMap",
                            "MutableSet",
                            "MutableCollection",
                            "MutableIterable",
                            "MutableIterator",
                            "MutableListIterator",
                            "ArrayList",
                            "HashMap",
                            "HashSet",
                            "LinkedHashMap",
                            "LinkedHashSet",
                            "TreeMap",
                            "TreeSet",
                            "ArrayDeque",
                            "StringBuilder",
                            "StringBuffer",
                            "Array",
                            "IntArray",
                            "LongArray",
                            "ShortArray",
                            "ByteArray",
                            "DoubleArray",
                            "FloatArray",
                            "BooleanArray",
                            "CharArray",
                            "MutableStateFlow",
                            "MutableSharedFlow",
                            "Channel",
                            "SendChannel",
                            "ReceiveChannel",
                            "AtomicInteger",
                            "AtomicLong",
                            "AtomicBoolean",
                            "AtomicReference",
                            "ConcurrentHashMap",
                            "CopyOnWriteArrayList",
                            "Bundle",
                            "Intent",
                            "View",
                            "Context",
                            "Activity",
                            "Fragment"};
  return s;
}

std::optional<std::string> kotlinClassKind(std::string_view src, std::string_view name);

// The kind of a class of this name declared in the same file: "enum", "immutable" or "class".
std::optional<std::string> kotlinSameFileClass(std::string_view src, std::string_view name) {
  if (name.empty() || name.find_first_of(".<[") != std::string_view::npos) return std::nullopt;
  auto cached = lookupCache(src, "kotlin-class:" + std::string(name));
  if (*cached) return **cached;
  *cached = kotlinClassKind(src, name);
  return **cached;
}

std::optional<std::string> kotlinClassKind(std::string_view src, std::string_view name) {
  RE2 re(
      R"((?m)^\s*(?:(?:public|private|internal|protected|open|abstract|sealed|data|enum|value|inner|annotation|final)\s+)*(?:class|object|interface)\s+)" +
      RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + R"(\b([^\n]*)$)");
  re2::StringPiece groups[2];
  if (!re.ok() || !re.Match(re2::StringPiece(src.data(), src.size()), 0, src.size(),
                            RE2::UNANCHORED, groups, 2))
    return std::nullopt;
  std::string M = trimSpace(std::string_view(groups[0].data(), groups[0].size()));
  if (M.find("enum class ") != std::string::npos || M.starts_with("object ") ||
      M.find(" object ") != std::string::npos)
    return "enum";
  if (M.find("data class ") != std::string::npos) {
    std::string_view rest(groups[1].data(), groups[1].size());
    size_t paren = rest.find('(');
    if (paren != std::string_view::npos) rest = rest.substr(paren);
    if (rest.find("var ") == std::string_view::npos) return "immutable";
  }
  return "class";
}

bool singleCapital(std::string_view n) {
  return n.size() == 1 && n[0] >= 'A' && n[0] <= 'Z';
}

TypeFacts kotlinTypeFactsAt(const Node* n, std::string_view src, const std::set<std::string>& tps,
                            int depth) {
  if (n == nullptr) return {};
  std::string R = rawTypeText(n, src);
  if (depth > kMaxTypeDepth) return {R, false, "unknown", "unknown"};
  const std::string& k = n->Type;
  if (k == "nullable_type") {
    TypeFacts f = kotlinTypeFactsAt(firstNamed(n), src, tps, depth + 1);
    f.nullable = true;
    return f;
  }
  if (k == "not_nullable_type" || k == "parenthesized_type")
    return kotlinTypeFactsAt(firstNamed(n), src, tps, depth + 1);
  if (k == "function_type") return {R, false, "reference", "true"};
  if (k != "user_type") return {R, false, "unknown", "unknown"};
  std::string qualified;
  std::vector<const Node*> args;
  for (const auto& c : n->Children) {
    if (c->Type == "type_identifier") {
      if (!qualified.empty()) qualified += '.';
      qualified += text(c.get(), src);
    } else if (c->Type == "type_arguments") {
      for (const auto& a : c->Children) {
        if (!a->Named) continue;
        if (a->Type == "type_projection") {
          if (const Node* f = firstNamed(a.get())) args.push_back(f);
        } else {
          args.push_back(a.get());
        }
      }
    }
  }
  std::string S =
      qualified.substr(qualified.rfind('.') == std::string::npos ? 0 : qualified.rfind('.') + 1);
  std::string A;
  for (size_t i = 0; i < args.size(); ++i) A += (i ? "," : "") + rawTypeText(args[i], src);
  if (S == "String") return {"string", false, "reference", "false"};
  if (kotlinPrimitive().contains(S)) return {S, false, "value", "false"};
  if (S == "Any") return {S, false, "reference", "unknown"};
  if (kotlinImmutable().contains(S)) return {R, false, "reference", "false"};
  if (S == "List" || S == "Collection" || S == "Iterable" || S == "Sequence")
    return {"list<" + A + ">", false, "reference", "false"};
  if (S == "Set") return {"set<" + A + ">", false, "reference", "false"};
  if (S == "Map") return {"map<" + A + ">", false, "reference", "false"};
  if (kotlinReadOnlyInterfaces().contains(S)) return {R, false, "reference", "false"};
  if (S == "MutableList" || S == "ArrayList" || S == "MutableCollection" || S == "ArrayDeque" ||
      S == "Array")
    return {"list<" + A + ">", false, "reference", "true"};
  if (S == "MutableSet" || S == "HashSet" || S == "LinkedHashSet" || S == "TreeSet")
    return {"set<" + A + ">", false, "reference", "true"};
  if (S == "MutableMap" || S == "HashMap" || S == "LinkedHashMap" || S == "TreeMap" ||
      S == "ConcurrentHashMap")
    return {"map<" + A + ">", false, "reference", "true"};
  if (S.ends_with("Array") && kotlinMutable().contains(S))
    return {"list<" + S.substr(0, S.size() - 5) + ">", false, "reference", "true"};
  if (kotlinMutable().contains(S)) return {R, false, "reference", "true"};
  if (tps.contains(S) || singleCapital(S)) return {R, false, "reference", "unknown"};
  auto kind = kotlinSameFileClass(src, S);
  if (kind && (*kind == "enum" || *kind == "immutable")) return {R, false, "reference", "false"};
  return {R, false, "reference", "true"};
}

}  // namespace

ReaderResult kotlinSignature(std::string_view src, const Node* fn) {
  ReaderResult out;
  std::set<std::string> tps;
  for (const auto& c : fn->Children) {
    if (c->Type != "type_parameters") continue;
    for (const auto& tp : c->Children) {
      if (tp->Type != "type_parameter") continue;
      for (const auto& d : tp->Children)
        if (d->Type == "type_identifier") {
          tps.emplace(text(d.get(), src));
          break;
        }
    }
  }
  const Node* params = nullptr;
  size_t paramsAt = 0;
  for (size_t i = 0; i < fn->Children.size(); ++i)
    if (fn->Children[i]->Type == "function_value_parameters") {
      params = fn->Children[i].get();
      paramsAt = i;
      break;
    }
  int64_t min = 0, max = 0;
  bool unbounded = false;
  if (params != nullptr) {
    bool vararg = false;
    const auto& kids = params->Children;
    for (size_t i = 0; i < kids.size(); ++i) {
      const Node* c = kids[i].get();
      if (c->Type == "parameter_modifiers") {
        if (text(c, src).find("vararg") != std::string_view::npos) vararg = true;
        continue;
      }
      if (c->Type != "parameter") continue;
      const Node* name = nullptr;
      const Node* type = nullptr;
      for (const auto& d : c->Children) {
        if (name == nullptr) {
          if (d->Type == "simple_identifier" || d->Type == "identifier") name = d.get();
        } else if (d->Named) {
          type = d.get();
          break;
        }
      }
      if (name == nullptr) {
        vararg = false;
        continue;
      }
      const Node* def = nullptr;
      if (i + 1 < kids.size() && !kids[i + 1]->Named && kids[i + 1]->Type == "=") {
        for (size_t j = i + 2; j < kids.size(); ++j)
          if (kids[j]->Named) {
            def = kids[j].get();
            break;
          }
      }
      TypeFacts f = kotlinTypeFactsAt(type, src, tps, 0);
      Param r;
      r.Name = text(name, src);
      r.Type = f.type;
      r.Nullable = f.nullable;
      r.By = f.by;
      r.Writable = f.writable;
      r.Raw = rawTypeText(type, src);
      r.Kind = "positional";
      r.Optional = def != nullptr ? "true" : "false";
      r.Default = defaultText(def, src);
      if (vararg) {
        r.Type = "list<" + f.type + ">";
        r.Raw = "vararg " + rawTypeText(type, src);
        r.By = "value";
        r.Writable = "false";
        r.Kind = "variadic";
        r.Optional = "true";
        unbounded = true;
      } else {
        ++max;
        if (def == nullptr) ++min;
      }
      out.params.push_back(r);
      vararg = false;
    }
    const Node* next = nullptr;
    for (size_t i = paramsAt + 1; i < fn->Children.size(); ++i)
      if (fn->Children[i]->Named) {
        next = fn->Children[i].get();
        break;
      }
    // The body is a "statement_block" once the tree is normalised.
    if (next != nullptr && next->Type != "function_body" && next->Type != "statement_block" &&
        next->Type != "type_constraints") {
      TypeFacts f = kotlinTypeFactsAt(next, src, tps, 0);
      out.output.Type = f.type;
      out.output.Nullable = f.nullable;
      out.output.Raw = rawTypeText(next, src);
    }
  }
  out.typed = !out.output.Type.empty();
  out.arity = {.Known = true, .Min = min, .Max = max, .Unbounded = unbounded};
  return out;
}

}  // namespace tessivane::extract::detail
