// Type texts: the normal form of TypeScript, Python and Go types with their nullability, and
// the passing facts ("by", "writable") of a parameter's declared type.
#include <re2/re2.h>

#include <functional>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/verify/decl_facts.h"
#include "internal/verify/extract/internal.h"

namespace tessivane::extract::detail {

std::optional<std::optional<std::string>>* lookupCache(std::string_view src,
                                                       const std::string& key) {
  // One source at a time per thread: a lookup for other bytes starts a fresh cache, so a hit
  // always answers for the same source.
  struct Cache {
    std::string src;
    std::map<std::string, std::optional<std::optional<std::string>>> hits;
  };
  thread_local Cache cache;
  if (cache.src != src) {
    cache.src.assign(src);
    cache.hits.clear();
  }
  if (cache.hits.size() > 4096) cache.hits.clear();
  return &cache.hits[key];
}

std::string_view text(const Node* n, std::string_view src) {
  if (n == nullptr) return {};
  size_t start = std::min<size_t>(n->Start, src.size());
  size_t end = std::min<size_t>(n->End, src.size());
  if (end < start) return {};
  return src.substr(start, end - start);
}

std::string trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

const Node* firstNamed(const Node* n) {
  if (n == nullptr) return nullptr;
  for (const auto& c : n->Children)
    if (c->Named) return c.get();
  return nullptr;
}

namespace {

std::vector<const Node*> namedChildren(const Node* n) {
  std::vector<const Node*> out;
  if (n == nullptr) return out;
  for (const auto& c : n->Children)
    if (c->Named) out.push_back(c.get());
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Members of a union, nested unions flattened, with an explicit stack.
std::vector<const Node*> unionMembers(const Node* n) {
  std::vector<const Node*> out;
  std::vector<const Node*> stack;
  auto kids = namedChildren(n);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  while (!stack.empty() && out.size() < 100000) {
    const Node* m = stack.back();
    stack.pop_back();
    if (m->Type == "union_type") {
      auto sub = namedChildren(m);
      for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(*it);
    } else {
      out.push_back(m);
    }
  }
  return out;
}

bool isNullWord(std::string_view t) {
  return t == "null" || t == "undefined";
}

const Node* tsHead(const Node* n) {
  const Node* h = n->ChildByField("name");
  return h ? h : firstNamed(n);
}

NormType tsNorm(const Node* n, std::string_view src, int depth);

std::string tsArg(const Node* n, std::string_view src, int depth) {
  if (n == nullptr) return {};
  if (depth > kMaxTypeDepth) return std::string(text(n, src));
  if (n->Type == "union_type") {
    std::vector<std::string> parts;
    for (const Node* m : unionMembers(n)) {
      auto t = text(m, src);
      parts.push_back(isNullWord(t) ? std::string(t) : tsArg(m, src, depth + 1));
    }
    return join(parts, "|");
  }
  if (n->Type == "parenthesized_type" || n->Type == "readonly_type")
    return tsArg(firstNamed(n), src, depth + 1);
  if (isNullWord(text(n, src))) return std::string(text(n, src));
  return tsNorm(n, src, depth + 1).text;
}

bool tsNullish(const Node* n, std::string_view src, int depth) {
  if (n == nullptr || depth > kMaxTypeDepth) return false;
  if (n->Type == "union_type") {
    for (const Node* m : namedChildren(n)) {
      if (isNullWord(text(m, src))) return true;
      if (m->Type == "union_type" && tsNullish(m, src, depth + 1)) return true;
    }
    return false;
  }
  if (n->Type == "parenthesized_type" || n->Type == "readonly_type")
    return tsNullish(firstNamed(n), src, depth + 1);
  return isNullWord(text(n, src));
}

bool tsAfterAwait(const Node* n, std::string_view src, int depth) {
  if (n == nullptr || depth > kMaxTypeDepth) return false;
  if (n->Type == "union_type") {
    for (const Node* m : namedChildren(n))
      if (isNullWord(text(m, src)) || tsAfterAwait(m, src, depth + 1)) return true;
    return false;
  }
  if (n->Type == "generic_type") {
    auto head = text(tsHead(n), src);
    if (head != "Awaited" && head != "Promise" && head != "PromiseLike") return false;
    auto args = namedChildren(n->ChildByField("type_arguments"));
    if (args.size() == 1) return tsAfterAwait(args[0], src, depth + 1);
    return false;
  }
  if (n->Type == "readonly_type" || n->Type == "parenthesized_type")
    return tsAfterAwait(firstNamed(n), src, depth + 1);
  return tsNullish(n, src, depth + 1);
}

NormType tsNorm(const Node* n, std::string_view src, int depth) {
  if (n == nullptr) return {};
  if (depth > kMaxTypeDepth) return {std::string(text(n, src)), false};
  const std::string& k = n->Type;
  if (k == "array_type") {
    std::string el = tsArg(firstNamed(n), src, depth + 1);
    if (el.empty()) return {};
    return {"list<" + el + ">", false};
  }
  if (k == "union_type") {
    NormType out;
    std::vector<std::string> parts;
    for (const Node* m : unionMembers(n)) {
      if (isNullWord(text(m, src))) {
        out.nullable = true;
        continue;
      }
      NormType t = tsNorm(m, src, depth + 1);
      parts.push_back(t.text);
      out.nullable = out.nullable || t.nullable;
    }
    out.text = parts.size() == 1 ? parts[0] : join(parts, "|");
    return out;
  }
  if (k == "generic_type") {
    std::string head(text(tsHead(n), src));
    auto args = namedChildren(n->ChildByField("type_arguments"));
    std::vector<std::string> texts;
    bool anyEmpty = false, admits = false;
    for (const Node* a : args) {
      texts.push_back(tsArg(a, src, depth + 1));
      if (texts.back().empty()) anyEmpty = true;
      if (!admits) admits = tsNullish(a, src, depth + 1);
    }
    if (anyEmpty) return {};
    std::string joined = join(texts, ",");
    if (head == "Map") return {"map<" + joined + ">", false};
    if (head == "Set") return {"set<" + joined + ">", false};
    if (head == "Array" || head == "ReadonlyArray") return {"list<" + joined + ">", false};
    if ((head == "Promise" || head == "PromiseLike" || head == "Awaited") && args.size() == 1)
      return {head + "<" + texts[0] + ">", tsAfterAwait(args[0], src, depth + 1)};
    if (admits) return {};
    return {head + "<" + joined + ">", false};
  }
  if (k == "literal_type") {
    auto t = text(n, src);
    if (isNullWord(t)) return {"", true};
    return {std::string(t), false};
  }
  if (k == "readonly_type" || k == "parenthesized_type")
    return tsNorm(firstNamed(n), src, depth + 1);
  if (k == "predefined_type") {
    auto t = text(n, src);
    return {t == "boolean" ? "bool" : std::string(t), false};
  }
  return {std::string(text(n, src)), false};
}

NormType pyNorm(const Node* n, std::string_view src, int depth) {
  if (n == nullptr) return {};
  if (depth > kMaxTypeDepth) return {std::string(text(n, src)), false};
  const std::string& k = n->Type;
  if (k == "type") return pyNorm(firstNamed(n), src, depth + 1);
  if (k == "none") return {"", true};
  if (k == "identifier") {
    auto t = text(n, src);
    if (t == "str") return {"string", false};
    if (t == "list") return {"list<>", false};
    if (t == "dict") return {"map<>", false};
    if (t == "set") return {"set<>", false};
    if (t == "None") return {"", true};
    return {std::string(t), false};
  }
  if (k == "subscript" || k == "generic_type") {
    const Node* head = n->ChildByField("value");
    if (head == nullptr) head = firstNamed(n);
    std::vector<const Node*> args;
    std::vector<const Node*> stack;
    auto kids = namedChildren(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      if (*it != head) stack.push_back(*it);
    while (!stack.empty()) {
      const Node* a = stack.back();
      stack.pop_back();
      if (a->Type == "type_parameter" || a->Type == "type") {
        auto sub = namedChildren(a);
        for (auto it = sub.rbegin(); it != sub.rend(); ++it) stack.push_back(*it);
      } else {
        args.push_back(a);
      }
    }
    std::vector<std::string> texts;
    bool nullable = false;
    for (const Node* a : args) {
      NormType t = pyNorm(a, src, depth + 1);
      if (t.text.empty() && t.nullable) {
        nullable = true;
        continue;
      }
      texts.push_back(t.text);
      nullable = nullable || t.nullable;
    }
    std::string h(text(head, src));
    std::string joined = join(texts, ",");
    if (h == "Set" || h == "set" || h == "FrozenSet") return {"set<" + joined + ">", nullable};
    if (h == "Dict" || h == "dict" || h == "Mapping") return {"map<" + joined + ">", nullable};
    if (h == "List" || h == "list" || h == "Tuple" || h == "tuple" || h == "Sequence" ||
        h == "Iterable")
      return {"list<" + joined + ">", nullable};
    if (h == "Optional") return {joined, true};
    return {h + "<" + joined + ">", nullable};
  }
  if (k == "union_type" || k == "binary_operator") {
    std::vector<std::string> texts;
    bool nullable = false;
    for (const Node* c : namedChildren(n)) {
      NormType t = pyNorm(c, src, depth + 1);
      if (t.text.empty() && t.nullable) {
        nullable = true;
        continue;
      }
      texts.push_back(t.text);
      nullable = nullable || t.nullable;
    }
    return {texts.size() == 1 ? texts[0] : join(texts, "|"), nullable};
  }
  return {std::string(text(n, src)), false};
}

const std::set<std::string>& goValueTypes() {
  static const std::set<std::string> s = {
      "bool",       "string",    "int",           "int8",       "int16",       "int32",
      "int64",      "uint",      "uint8",         "uint16",     "uint32",      "uint64",
      "uintptr",    "byte",      "rune",          "float32",    "float64",     "complex64",
      "complex128", "time.Time", "time.Duration", "time.Month", "time.Weekday"};
  return s;
}

NormType goNorm(const Node* n, std::string_view src, int depth) {
  if (n == nullptr) return {};
  if (depth > kMaxTypeDepth) return {std::string(text(n, src)), false};
  const std::string& k = n->Type;
  if (k == "map_type")
    return {"map<" + goNorm(n->ChildByField("key"), src, depth + 1).text + "," +
                goNorm(n->ChildByField("value"), src, depth + 1).text + ">",
            true};
  if (k == "array_type" || k == "slice_type") {
    std::string el = goNorm(n->ChildByField("element"), src, depth + 1).text;
    if (el.empty()) el = goNorm(firstNamed(n), src, depth + 1).text;
    return {"list<" + el + ">", k == "slice_type"};
  }
  if (k == "pointer_type") return {goNorm(firstNamed(n), src, depth + 1).text, true};
  if (k == "channel_type" || k == "function_type" || k == "interface_type")
    return {std::string(text(n, src)), true};
  if (k == "qualified_type") {
    std::string t(text(n, src));
    auto facts = verify::BuiltinTypeFacts("go", t);
    return {t, facts && (facts->by == "reference" || facts->by == "pointer")};
  }
  if (k == "type_identifier") {
    std::string t(text(n, src));
    return {t, goNamedTypeNilable(t, src)};
  }
  if (k == "parenthesized_type") return goNorm(firstNamed(n), src, depth + 1);
  return {std::string(text(n, src)), false};
}

const memberFacts VALUE{"value", "false"};
const memberFacts REF{"reference", "true"};
const memberFacts READONLY{"reference", "false"};
const memberFacts POINTER{"pointer", "true"};
const memberFacts UNKNOWN{"unknown", "unknown"};

memberFacts combineIntersection(const std::vector<memberFacts>& pairs) {
  for (const auto& p : pairs)
    if (p.by == "value") return VALUE;
  bool anyRef = false, anyTrue = false, anyUnknown = false;
  for (const auto& p : pairs) {
    if (p.by != "reference") continue;
    anyRef = true;
    if (p.writable == "true") anyTrue = true;
    if (p.writable == "unknown") anyUnknown = true;
  }
  if (!anyRef) return UNKNOWN;
  return {"reference", anyTrue ? "true" : anyUnknown ? "unknown" : "false"};
}

memberFacts tsIdentifierFacts(std::string_view name, std::string_view src) {
  if (name == "any" || name == "unknown" || name == "object" || name == "Object") return UNKNOWN;
  if (name == "String" || name == "Symbol" || name == "BigInt" || name == "Number" ||
      name == "Boolean")
    return VALUE;
  if (name == "Function") return REF;
  if (auto line = sameFileDecl("js", src, name)) return declFacts(*line);
  return UNKNOWN;
}

memberFacts tsGenericFacts(std::string_view head, std::string_view src) {
  static const std::set<std::string, std::less<>> unknownHeads = {"Exclude",
                                                                  "Extract",
                                                                  "Awaited",
                                                                  "NoInfer",
                                                                  "Parameters",
                                                                  "ReturnType",
                                                                  "NonNullable",
                                                                  "InstanceType",
                                                                  "OmitThisParameter",
                                                                  "ThisParameterType",
                                                                  "ConstructorParameters"};
  static const std::set<std::string, std::less<>> readonlyHeads = {"Readonly", "ReadonlyArray",
                                                                   "ReadonlyMap", "ReadonlySet"};
  static const std::set<std::string, std::less<>> shared = {"Array",
                                                            "Map",
                                                            "Set",
                                                            "WeakMap",
                                                            "WeakSet",
                                                            "WeakRef",
                                                            "Promise",
                                                            "PromiseLike",
                                                            "Record",
                                                            "Partial",
                                                            "Required",
                                                            "Pick",
                                                            "Omit",
                                                            "ArrayLike",
                                                            "Iterable",
                                                            "Iterator",
                                                            "IterableIterator",
                                                            "AsyncIterable",
                                                            "AsyncIterator",
                                                            "AsyncIterableIterator",
                                                            "Generator",
                                                            "AsyncGenerator",
                                                            "ReadableStream",
                                                            "WritableStream",
                                                            "TransformStream"};
  if (unknownHeads.contains(head)) return UNKNOWN;
  if (readonlyHeads.contains(head)) return READONLY;
  if (shared.contains(head)) return REF;
  return tsIdentifierFacts(head, src);
}

memberFacts tsFactsNodeAt(const Node* n, std::string_view src, int depth) {
  if (n == nullptr || depth > kMaxTypeDepth) return UNKNOWN;
  const std::string& k = n->Type;
  if (k == "this_type" || k == "array_type" || k == "tuple_type" || k == "object_type" ||
      k == "function_type" || k == "constructor_type")
    return REF;
  if (k == "literal_type" || k == "template_literal_type") return VALUE;
  if (k == "predefined_type") {
    auto t = text(n, src);
    if (t == "object") return REF;
    if (t == "any" || t == "unknown") return UNKNOWN;
    return VALUE;
  }
  if (k == "union_type") {
    std::vector<memberFacts> pairs;
    for (const Node* m : namedChildren(n)) {
      auto t = text(m, src);
      if (t == "null" || t == "undefined" || t == "void") continue;
      pairs.push_back(tsFactsNodeAt(m, src, depth + 1));
    }
    return combineMembers(pairs);
  }
  if (k == "intersection_type") {
    std::vector<memberFacts> pairs;
    for (const Node* m : namedChildren(n)) pairs.push_back(tsFactsNodeAt(m, src, depth + 1));
    return combineIntersection(pairs);
  }
  if (k == "readonly_type") return {tsFactsNodeAt(firstNamed(n), src, depth + 1).by, "false"};
  if (k == "generic_type") {
    const Node* h = tsHead(n);
    if (h == nullptr) return UNKNOWN;
    return tsGenericFacts(text(h, src), src);
  }
  if (k == "type_identifier") return tsIdentifierFacts(text(n, src), src);
  if (k == "type_annotation" || k == "opting_type_annotation" || k == "parenthesized_type")
    return tsFactsNodeAt(firstNamed(n), src, depth + 1);
  return UNKNOWN;
}

bool isNumberLiteral(std::string_view t) {
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') continue;
    if (c == '-' && i == 0) continue;
    return false;
  }
  return true;
}

memberFacts tsFactsStringAt(std::string_view in, std::string_view src, int depth) {
  if (depth > kMaxTypeDepth) return UNKNOWN;
  std::string t = trimSpace(in);
  if (t.size() > 2 && t.starts_with("...")) t = t.substr(3);
  if (!t.empty() && t.back() == '=') t.pop_back();
  size_t i = 0;
  while (i < t.size() && (t[i] == '?' || t[i] == '!')) ++i;
  t = trimSpace(std::string_view(t).substr(i));
  if (t.empty() || t == "*" || t == "any" || t == "unknown") return UNKNOWN;
  auto pieces = splitTopLevel(t, '|');
  if (pieces.size() >= 2) {
    std::vector<memberFacts> pairs;
    for (const auto& p : pieces) {
      std::string q = trimSpace(p);
      if (q.empty() || q == "null" || q == "undefined" || q == "void") continue;
      pairs.push_back(tsFactsStringAt(q, src, depth + 1));
    }
    return combineMembers(pairs);
  }
  if (t.starts_with("(") && t.ends_with(")") && t.find("=>") == std::string::npos)
    return tsFactsStringAt(std::string_view(t).substr(1, t.size() - 2), src, depth + 1);
  static const std::set<std::string, std::less<>> values = {
      "null", "void", "never", "string", "symbol", "bigint", "number", "boolean", "undefined"};
  if (values.contains(t)) return VALUE;
  if (t == "object" || t == "Object") return REF;
  if (t[0] == '"' || t[0] == '\'' || t[0] == '`' || isNumberLiteral(t) || t == "true" ||
      t == "false")
    return VALUE;
  for (std::string_view p :
       {"readonly ", "Readonly<", "ReadonlyArray<", "ReadonlyMap<", "ReadonlySet<"})
    if (t.starts_with(p)) return READONLY;
  if (t.starts_with("{") || t.starts_with("[") || t.ends_with("[]") ||
      t.find("=>") != std::string::npos)
    return REF;
  for (std::string_view p :
       {"function(", "Array.<", "Object.<", "Array<", "Record<", "Map<", "Set<", "Promise<"})
    if (t.starts_with(p)) return REF;
  size_t cut = t.find_first_of("<.[");
  std::string head = (cut == std::string::npos || cut == 0) ? t : t.substr(0, cut);
  if (head.size() < t.size() && t[head.size()] == '.') return UNKNOWN;
  if (auto f = verify::BuiltinTypeFacts("js", head)) {
    if (t == head || t[head.size()] == '<') return {f->by, f->writable};
  }
  memberFacts id = tsIdentifierFacts(head, src);
  if (id.by != "unknown") return id;
  return UNKNOWN;
}

memberFacts pyTypeFactsAt(std::string_view in, std::string_view src, int depth);

memberFacts pyUnionFacts(const std::vector<std::string>& pieces, std::string_view src, int depth) {
  std::vector<memberFacts> pairs;
  for (const auto& p : pieces) {
    std::string q = trimSpace(p);
    if (q.empty() || q == "None") continue;
    pairs.push_back(pyTypeFactsAt(q, src, depth + 1));
  }
  return combineMembers(pairs);
}

memberFacts pyTypeFactsAt(std::string_view in, std::string_view src, int depth) {
  if (depth > kMaxTypeDepth) return UNKNOWN;
  std::string t = trimSpace(in);
  size_t b = 0, e = t.size();
  while (b < e && (t[b] == '"' || t[b] == '\'')) ++b;
  while (e > b && (t[e - 1] == '"' || t[e - 1] == '\'')) --e;
  t = trimSpace(std::string_view(t).substr(b, e - b));
  if (t.empty()) return UNKNOWN;
  auto pieces = splitTopLevel(t, '|');
  if (pieces.size() >= 2) return pyUnionFacts(pieces, src, depth);
  std::string head = t, args;
  size_t lb = t.find('[');
  if (lb != std::string::npos && t.back() == ']') {
    head = trimSpace(std::string_view(t).substr(0, lb));
    args = t.substr(lb + 1, t.size() - lb - 2);
  }
  size_t dot = head.rfind('.');
  if (dot != std::string::npos) {
    std::string mod = head.substr(0, dot);
    if (mod == "t" || mod == "abc" || mod == "typing" || mod == "builtins" ||
        mod == "collections" || mod == "collections.abc")
      head = head.substr(dot + 1);
  }
  static const std::set<std::string, std::less<>> unknownHeads = {"Any", "object"};
  static const std::set<std::string, std::less<>> valueHeads = {
      "int",     "str",     "bool",          "None",        "float",         "complex",
      "range",   "tuple",   "Tuple",         "bytes",       "frozenset",     "FrozenSet",
      "Decimal", "Literal", "LiteralString", "SupportsInt", "SupportsFloat", "SupportsIndex"};
  static const std::set<std::string, std::less<>> readonlyHeads = {
      "Sized",      "Hashable",    "Mapping",       "Sequence",      "Iterable",
      "Iterator",   "Container",   "Collection",    "Reversible",    "Awaitable",
      "Coroutine",  "Generator",   "AsyncIterable", "AsyncIterator", "AsyncGenerator",
      "ByteString", "AbstractSet", "MappingView",   "KeysView",      "ItemsView",
      "ValuesView"};
  static const std::set<std::string, std::less<>> refHeads = {"list",
                                                              "List",
                                                              "dict",
                                                              "Dict",
                                                              "set",
                                                              "Set",
                                                              "type",
                                                              "Type",
                                                              "array",
                                                              "deque",
                                                              "Deque",
                                                              "bytearray",
                                                              "memoryview",
                                                              "Counter",
                                                              "ChainMap",
                                                              "OrderedDict",
                                                              "defaultdict",
                                                              "DefaultDict",
                                                              "TypedDict",
                                                              "MutableSet",
                                                              "MutableMapping",
                                                              "MutableSequence",
                                                              "Callable",
                                                              "Exception",
                                                              "BaseException",
                                                              "Warning",
                                                              "UserWarning",
                                                              "DeprecationWarning",
                                                              "OSError",
                                                              "IOError",
                                                              "EOFError",
                                                              "KeyError",
                                                              "TypeError",
                                                              "NameError",
                                                              "ValueError",
                                                              "IndexError",
                                                              "SystemExit",
                                                              "SyntaxError",
                                                              "SystemError",
                                                              "MemoryError",
                                                              "ImportError",
                                                              "LookupError",
                                                              "BufferError",
                                                              "RuntimeError",
                                                              "TimeoutError",
                                                              "UnicodeError",
                                                              "StopIteration",
                                                              "OverflowError",
                                                              "GeneratorExit",
                                                              "RecursionError",
                                                              "ReferenceError",
                                                              "AssertionError",
                                                              "AttributeError",
                                                              "PermissionError",
                                                              "ArithmeticError",
                                                              "ConnectionError",
                                                              "FileNotFoundError",
                                                              "KeyboardInterrupt",
                                                              "ZeroDivisionError",
                                                              "UnicodeDecodeError",
                                                              "UnicodeEncodeError",
                                                              "ModuleNotFoundError",
                                                              "NotImplementedError"};
  static const std::set<std::string, std::less<>> firstArgHeads = {
      "Optional", "Final", "ClassVar", "Annotated", "Required", "NotRequired", "Unpack"};
  if (unknownHeads.contains(head)) return UNKNOWN;
  if (valueHeads.contains(head)) return VALUE;
  if (readonlyHeads.contains(head)) return READONLY;
  if (refHeads.contains(head)) return REF;
  if (firstArgHeads.contains(head)) {
    auto parts = splitTopLevel(args, ',');
    return pyTypeFactsAt(parts.empty() ? "" : parts[0], src, depth + 1);
  }
  if (head == "Union") return pyUnionFacts(splitTopLevel(args, ','), src, depth);
  if (auto line = sameFileDecl("py", src, head)) return declFacts(*line);
  return UNKNOWN;
}

}  // namespace

NormType normalizeTSType(const Node* n, std::string_view src) {
  return tsNorm(n, src, 0);
}
std::string tsTypeArgText(const Node* n, std::string_view src) {
  return tsArg(n, src, 0);
}
bool tsAdmitsNullish(const Node* n, std::string_view src) {
  return tsNullish(n, src, 0);
}
bool tsNullableAfterAwait(const Node* n, std::string_view src) {
  return tsAfterAwait(n, src, 0);
}
NormType normalizePyType(const Node* n, std::string_view src) {
  return pyNorm(n, src, 0);
}
NormType normalizeGoType(const Node* n, std::string_view src) {
  return goNorm(n, src, 0);
}

bool goNamedTypeNilable(std::string_view name, std::string_view src) {
  if (name == "error" || name == "any") return true;
  if (goValueTypes().contains(std::string(name))) return false;
  auto line = sameFileDecl("go", src, name);
  if (!line) return false;
  std::string_view rest = *line;
  std::string prefix = "type " + std::string(name);
  if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  std::string r = trimSpace(rest);
  if (r.starts_with("=")) r = trimSpace(std::string_view(r).substr(1));
  for (std::string_view p : {"interface", "[]", "map[", "func", "*", "chan ", "<-chan"})
    if (r.starts_with(p)) return true;
  return false;
}

memberFacts combineMembers(const std::vector<memberFacts>& pairs) {
  if (pairs.empty()) return VALUE;
  memberFacts out = pairs[0];
  for (const auto& p : pairs) {
    if (p.by != out.by) out.by = "unknown";
    if (p.writable != pairs[0].writable) out.writable = "unknown";
  }
  return out;
}

std::vector<std::string> splitTopLevel(std::string_view s, char sep) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '(' || c == '<' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == '>' || c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == sep && depth == 0) {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(s.substr(start));
  return out;
}

memberFacts tsFactsNode(const Node* n, std::string_view src) {
  return tsFactsNodeAt(n, src, 0);
}
memberFacts tsFactsString(std::string_view t, std::string_view src) {
  return tsFactsStringAt(t, src, 0);
}

std::optional<std::map<std::string, std::string>> jsdocParamTypes(std::string_view doc) {
  if (doc.find("@param") == std::string_view::npos) return std::nullopt;
  static const RE2 re(R"(@param\s+\{([^}]*)\}\s+\[?([A-Za-z_$][\w$.]*(?:=[^\]\s]*)?)\]?)");
  std::map<std::string, std::string> out;
  re2::StringPiece input(doc.data(), doc.size());
  re2::StringPiece type, name;
  while (RE2::FindAndConsume(&input, re, &type, &name)) {
    std::string_view nm(name.data(), name.size());
    nm = nm.substr(0, nm.find('='));
    if (nm.empty() || nm.find('.') != std::string_view::npos) continue;
    out.emplace(std::string(nm), trimSpace(std::string_view(type.data(), type.size())));
  }
  return out;
}

memberFacts pyFacts(std::string_view annotation, std::string_view name, bool first,
                    std::string_view src) {
  if (first && (name == "self" || name == "cls")) return {"receiver", "true"};
  if (!trimSpace(annotation).empty()) return pyTypeFactsAt(annotation, src, 0);
  return UNKNOWN;
}

memberFacts goFacts(const Node* n, std::string_view src) {
  for (int depth = 0; n != nullptr && depth <= kMaxTypeDepth; ++depth) {
    const std::string& k = n->Type;
    if (k == "map_type" || k == "slice_type" || k == "channel_type" || k == "function_type" ||
        k == "interface_type")
      return REF;
    if (k == "array_type" || k == "struct_type") return VALUE;
    if (k == "pointer_type") return POINTER;
    std::string t(text(n, src));
    if (k == "qualified_type") {
      if (goValueTypes().contains(t)) return VALUE;
      if (auto f = verify::BuiltinTypeFacts("go", t)) return {f->by, f->writable};
      return UNKNOWN;
    }
    if (k == "type_identifier") {
      if (goValueTypes().contains(t)) return VALUE;
      if (t == "error" || t == "any") return REF;
      if (auto line = sameFileDecl("go", src, t)) return declFacts(*line);
      return UNKNOWN;
    }
    if (k != "parenthesized_type") return UNKNOWN;
    n = firstNamed(n);
  }
  return UNKNOWN;
}

std::optional<std::string> sameFileDecl(std::string_view lang, std::string_view src,
                                        std::string_view name) {
  if (name.empty() || name.find_first_of(".<[") != std::string_view::npos) return std::nullopt;
  std::string prefix, suffix;
  if (lang == "go") {
    prefix = R"((?m)^\s*type\s+)";
    suffix = R"((?:\[[^\]]*\])?\s+[^\n]*$)";
  } else if (lang == "js") {
    prefix =
        R"((?m)^\s*(?:export\s+|declare\s+|abstract\s+|default\s+)*(?:interface|class|type|enum)\s+)";
    suffix = R"(\b[^\n]*$)";
  } else if (lang == "py") {
    prefix = R"((?m)^\s*class\s+)";
    suffix = R"(\b[^\n]*$)";
  } else if (lang == "java") {
    prefix =
        R"((?m)^\s*(?:(?:public|private|protected|static|final|abstract|sealed|non-sealed)\s+)*(?:class|interface|record|enum)\s+)";
    suffix = R"(\b[^\n]*$)";
  } else {
    return std::nullopt;
  }
  auto cached = lookupCache(src, std::string(lang) + ":" + std::string(name));
  if (*cached) return **cached;
  std::optional<std::string> found;
  RE2 re(prefix + RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())) + suffix);
  re2::StringPiece whole;
  if (re.ok() &&
      re.Match(re2::StringPiece(src.data(), src.size()), 0, src.size(), RE2::UNANCHORED, &whole,
               1) &&
      !whole.empty())
    found = trimSpace(std::string_view(whole.data(), whole.size()));
  *cached = found;
  return found;
}

memberFacts declFacts(std::string_view line) {
  auto by = verify::DeclPassing(line);
  if (!by) return UNKNOWN;
  if (auto w = verify::DeclWritable(line)) return {*by, *w};
  if (*by == "value" || *by == "shared_ref") return {*by, "false"};
  if (*by == "pointer" || *by == "reference" || *by == "mutable_ref") return {*by, "true"};
  return {*by, "unknown"};
}

}  // namespace tessivane::extract::detail
