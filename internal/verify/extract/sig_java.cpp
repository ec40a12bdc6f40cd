// Java signatures: formal and spread parameters with their passing facts, the declared output
// and the arity.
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

const std::set<std::string, std::less<>>& javaImmutable() {
  static const std::set<std::string, std::less<>> s = {"String",
                                                       "Integer",
                                                       "Long",
                                                       "Double",
                                                       "Float",
                                                       "Short",
                                                       "Byte",
                                                       "Character",
                                                       "Boolean",
                                                       "Void",
                                                       "Number",
                                                       "BigDecimal",
                                                       "BigInteger",
                                                       "UUID",
                                                       "Path",
                                                       "URI",
                                                       "URL",
                                                       "Instant",
                                                       "Duration",
                                                       "Period",
                                                       "LocalDate",
                                                       "LocalDateTime",
                                                       "LocalTime",
                                                       "ZonedDateTime",
                                                       "OffsetDateTime",
                                                       "ZoneId",
                                                       "ZoneOffset",
                                                       "Year",
                                                       "YearMonth",
                                                       "MonthDay",
                                                       "DayOfWeek",
                                                       "Month",
                                                       "Locale",
                                                       "Charset",
                                                       "Pattern",
                                                       "Class",
                                                       "Optional",
                                                       "OptionalInt",
                                                       "OptionalLong",
                                                       "OptionalDouble",
                                                       "TimeUnit",
                                                       "Enum",
                                                       "Currency",
                                                       "InetAddress",
                                                       "java.lang.String",
                                                       "java.lang.Integer",
                                                       "java.lang.Long",
                                                       "java.math.BigDecimal",
                                                       "java.math.BigInteger",
                                                       "java.util.UUID",
                                                       "java.nio.file.Path",
                                                       "java.net.URI",
                                                       "java.net.URL",
                                                       "java.time.Instant",
                                                       "java.time.Duration",
                                                       "java.time.LocalDate",
                                                       "java.time.LocalDateTime",
                                                       "java.util.Optional",
                                                       "java.util.regex.Pattern"};
  return s;
}

bool singleCapital(std::string_view n) {
  return n.size() == 1 && n[0] >= 'A' && n[0] <= 'Z';
}

TypeFacts javaTypeFactsAt(const Node* n, std::string_view src, const std::set<std::string>& tps,
                          int depth) {
  if (n == nullptr) return {};
  std::string R = rawTypeText(n, src);
  if (depth > kMaxTypeDepth) return {R, false, "unknown", "unknown"};
  const std::string& k = n->Type;
  if (k == "void_type" || k == "boolean_type" || k == "integral_type" || k == "floating_point_type")
    return {std::string(text(n, src)), false, "value", "false"};
  if (k == "array_type") {
    TypeFacts e = javaTypeFactsAt(n->ChildByField("element"), src, tps, depth + 1);
    return {"list<" + e.type + ">", false, "reference", "true"};
  }
  if (k == "annotated_type") {
    for (const auto& c : n->Children)
      if (c->Named && c->Type != "annotation" && c->Type != "marker_annotation")
        return javaTypeFactsAt(c.get(), src, tps, depth + 1);
    return {R, false, "unknown", "unknown"};
  }
  if (k == "type_identifier" || k == "scoped_type_identifier") {
    std::string N(text(n, src));
    if (N == "String" || N == "java.lang.String") return {"string", false, "reference", "false"};
    if (javaImmutable().contains(N)) return {N, false, "reference", "false"};
    if (N == "Object" || N == "java.lang.Object" || tps.contains(N) || singleCapital(N))
      return {N, false, "reference", "unknown"};
    auto line = sameFileDecl("java", src, N);
    if (!line) return {N, false, "reference", "true"};
    static const RE2 mods(
        R"(^(?:(?:public|private|protected|static|final|abstract|sealed|non-sealed)\s+)+)");
    std::string rest = *line;
    RE2::Replace(&rest, mods, "");
    rest = trimSpace(rest);
    if (rest.starts_with("record ") || rest.starts_with("enum "))
      return {N, false, "reference", "false"};
    return {N, false, "reference", "true"};
  }
  if (k == "generic_type") {
    std::string H;
    const Node* targs = nullptr;
    for (const auto& c : n->Children) {
      if (H.empty() && (c->Type == "type_identifier" || c->Type == "scoped_type_identifier"))
        H = text(c.get(), src);
      if (targs == nullptr && c->Type == "type_arguments") targs = c.get();
    }
    std::string A;
    if (targs != nullptr) {
      bool first = true;
      for (const auto& c : targs->Children) {
        if (!c->Named) continue;
        A += (first ? "" : ",") + rawTypeText(c.get(), src);
        first = false;
      }
    }
    static const std::set<std::string, std::less<>> maps = {
        "Map",           "HashMap",         "TreeMap",       "EnumMap",
        "SortedMap",     "NavigableMap",    "Hashtable",     "WeakHashMap",
        "LinkedHashMap", "IdentityHashMap", "ConcurrentMap", "ConcurrentHashMap"};
    static const std::set<std::string, std::less<>> lists = {
        "List",         "ArrayList",     "LinkedList",
        "Vector",       "Stack",         "Collection",
        "Iterable",     "Set",           "HashSet",
        "TreeSet",      "EnumSet",       "SortedSet",
        "NavigableSet", "LinkedHashSet", "Queue",
        "Deque",        "ArrayDeque",    "CopyOnWriteArrayList"};
    if (maps.contains(H)) return {"map<" + A + ">", false, "reference", "true"};
    if (lists.contains(H)) return {"list<" + A + ">", false, "reference", "true"};
    if (H == "Enum" || H == "Class") return {R, false, "reference", "false"};
    if (H == "Optional" || H == "java.util.Optional") return {R, true, "reference", "false"};
    if (javaImmutable().contains(H)) return {R, false, "reference", "false"};
    if (tps.contains(H) || singleCapital(H)) return {R, false, "reference", "unknown"};
    return {R, false, "reference", "true"};
  }
  return {R, false, "unknown", "unknown"};
}

bool javaNullableAnnotated(const Node* p, std::string_view src) {
  static const std::set<std::string, std::less<>> names = {
      "Nullable", "CheckForNull", "NullableDecl", "NullAllowed", "MaybeNull"};
  for (const auto& m : p->Children) {
    if (m->Type != "modifiers") continue;
    for (const auto& a : m->Children) {
      if (a->Type != "marker_annotation" && a->Type != "annotation") continue;
      std::string_view name = text(a->ChildByField("name"), src);
      size_t dot = name.rfind('.');
      if (dot != std::string_view::npos) name = name.substr(dot + 1);
      if (names.contains(name)) return true;
    }
  }
  return false;
}

}  // namespace

ReaderResult javaSignature(std::string_view src, const Node* fn) {
  ReaderResult out;
  std::set<std::string> tps;
  if (const Node* tp = fn->ChildByField("type_parameters")) {
    for (const auto& c : tp->Children) {
      if (c->Type != "type_parameter") continue;
      for (const auto& d : c->Children)
        if (d->Type == "type_identifier" || d->Type == "identifier") {
          tps.emplace(text(d.get(), src));
          break;
        }
    }
  }
  int64_t count = 0;
  bool unbounded = false;
  if (const Node* params = fn->ChildByField("parameters")) {
    for (const auto& cp : params->Children) {
      const Node* c = cp.get();
      if (c->Type == "formal_parameter") {
        const Node* name = c->ChildByField("name");
        if (name == nullptr) continue;
        const Node* type = c->ChildByField("type");
        TypeFacts f = javaTypeFactsAt(type, src, tps, 0);
        Param r;
        r.Name = text(name, src);
        r.Type = f.type;
        r.Raw = rawTypeText(type, src);
        r.Nullable = f.nullable || javaNullableAnnotated(c, src);
        r.By = f.by;
        r.Writable = f.writable;
        r.Kind = "positional";
        r.Optional = "false";
        out.params.push_back(r);
        ++count;
      } else if (c->Type == "spread_parameter") {
        const Node* decl = nullptr;
        const Node* type = nullptr;
        for (const auto& d : c->Children) {
          if (d->Type == "variable_declarator") {
            if (decl == nullptr) decl = d.get();
          } else if (d->Named && d->Type != "modifiers" && type == nullptr) {
            type = d.get();
          }
        }
        const Node* name = decl ? decl->ChildByField("name") : nullptr;
        if (name == nullptr) continue;
        TypeFacts f = javaTypeFactsAt(type, src, tps, 0);
        Param r;
        r.Name = text(name, src);
        r.Type = "list<" + f.type + ">";
        r.Raw = rawTypeText(type, src) + "...";
        r.By = "reference";
        r.Writable = "true";
        r.Kind = "variadic";
        r.Optional = "true";
        out.params.push_back(r);
        unbounded = true;
      }
    }
  }
  if (const Node* type = fn->ChildByField("type")) {
    TypeFacts f = javaTypeFactsAt(type, src, tps, 0);
    out.output.Type = f.type;
    out.output.Nullable = f.nullable;
    out.output.Raw = rawTypeText(type, src);
  }
  out.typed = !out.output.Type.empty();
  out.arity = {.Known = true, .Min = count, .Max = count, .Unbounded = unbounded};
  return out;
}

}  // namespace tessivane::extract::detail
