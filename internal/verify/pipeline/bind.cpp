// Binding of what only the whole project knows into each function's spec: the declarations of
// the project types it mentions, the types of the fields it reaches, the passing mode of its
// parameters and the values of the constants it reads.
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/verify/decl_facts.h"
#include "internal/verify/member_type.h"
#include "internal/verify/pipeline/catalog.h"

namespace tessivane::verify::pipeline {
namespace {

bool builtinWord(std::string_view candidate) {
  static const std::set<std::string, std::less<>> words = {
      "string",  "number", "int",    "int8",   "int16",    "int32",   "int64",    "uint",
      "uint8",   "uint16", "uint32", "uint64", "float",    "float32", "float64",  "bool",
      "boolean", "byte",   "rune",   "any",    "unknown",  "void",    "null",     "undefined",
      "never",   "object", "list",   "map",    "set",      "array",   "promise",  "record",
      "date",    "error",  "err",    "self",   "this",     "none",    "true",     "false",
      "struct",  "enum",   "union",  "const",  "unsigned", "signed",  "volatile", "mut",
      "dyn",     "impl",   "final",  "char",   "short",    "long",    "double",   "size_t"};
  return words.contains(base::ToLower(candidate));
}

bool goKeyword(std::string_view w) {
  return w == "func" || w == "chan" || w == "map" || w == "struct" || w == "interface" ||
         w == "const";
}

// Byte length of the identifier run (letters, digits, underscores; Unicode letters and digits
// count) starting at `i`, or 0.
size_t identRun(std::string_view s, size_t i, bool allowDigitStart) {
  size_t j = i;
  while (j < s.size()) {
    auto [r, n] = base::DecodeRune(s.substr(j));
    bool ok = r == U'_' || base::IsLetter(r) || (base::IsDigit(r) && (allowDigitStart || j > i));
    if (!ok || n == 0) break;
    j += n;
  }
  return j - i;
}

std::vector<goTypeRef> refsOf(std::string_view lang, std::string_view text) {
  return lang == "go" ? goSignatureTypeRefs(text) : signatureTypeNames(text);
}

std::string joinKey(const goTypeRef& r) {
  return r.qualifier + '\0' + r.name;
}

}  // namespace

std::vector<goTypeRef> signatureTypeNames(std::string_view text) {
  std::vector<goTypeRef> out;
  std::set<std::string> seen;
  size_t i = 0;
  while (i < text.size()) {
    size_t n = identRun(text, i, true);
    if (n == 0) {
      auto [r, w] = base::DecodeRune(text.substr(i));
      (void)r;
      i += w == 0 ? 1 : w;
      continue;
    }
    std::string cand(text.substr(i, n));
    i += n;
    if (builtinWord(cand) || !seen.insert(cand).second) continue;
    out.push_back({"", cand});
  }
  return out;
}

std::vector<goTypeRef> goSignatureTypeRefs(std::string_view text) {
  std::vector<goTypeRef> out;
  std::set<std::string> seen;
  size_t i = 0;
  auto identAt = [&](size_t at) -> size_t {
    if (at >= text.size()) return 0;
    auto [r, w] = base::DecodeRune(text.substr(at));
    if (!(r == U'_' || base::IsLetter(r))) return 0;
    return identRun(text, at, false);
  };
  while (i < text.size()) {
    size_t n = identAt(i);
    if (n == 0) {
      // Skip a whole identifier tail (digits after letters are part of the run above), else one
      // character.
      auto [r, w] = base::DecodeRune(text.substr(i));
      size_t run = (base::IsDigit(r)) ? identRun(text, i, true) : 0;
      i += run > 0 ? run : (w == 0 ? 1 : w);
      continue;
    }
    goTypeRef ref{"", std::string(text.substr(i, n))};
    i += n;
    if (i < text.size() && text[i] == '.') {
      size_t m = identAt(i + 1);
      if (m > 0) {
        ref.qualifier = ref.name;
        ref.name = std::string(text.substr(i + 1, m));
        i += 1 + m;
      }
    }
    if (ref.qualifier.empty() && (builtinWord(ref.name) || goKeyword(ref.name))) continue;
    if (!seen.insert(joinKey(ref)).second) continue;
    out.push_back(ref);
  }
  return out;
}

std::string enclosingTypeName(std::string_view qualifiedName) {
  std::vector<std::string_view> parts = base::Split(base::TrimSpace(qualifiedName), ".");
  if (parts.size() < 2) return "";
  std::string_view owner = base::TrimSpace(parts[parts.size() - 2]);
  owner = base::TrimPrefix(owner, "(");
  owner = base::TrimSuffix(owner, ")");
  owner = base::TrimPrefix(owner, "*");
  return std::string(owner);
}

std::string typeHeadName(std::string_view type) {
  std::string_view t = base::TrimSpace(type);
  if (t.empty() || t.find_first_of("|&") != std::string_view::npos) return "";
  if (base::HasPrefix(t, "list<") || base::HasPrefix(t, "map<") || base::HasPrefix(t, "set<"))
    return "";
  if (size_t lt = t.find('<'); lt != std::string_view::npos && lt != 0) t = t.substr(0, lt);
  if (t.find_first_of("[]{}()") != std::string_view::npos) return "";
  return std::string(t);
}

std::pair<Spec, std::optional<std::map<std::string, std::string>>> bindTypeSpecsWithFiles(
    std::string_view lang, std::string_view file, std::string_view qualifiedName,
    const typeCatalog* catalog, Spec spec) {
  if (catalog == nullptr)
    return {refinePassing(lang, file, nullptr, std::move(spec)), std::nullopt};
  const std::vector<Param> noParams;
  const std::vector<Param>& params = spec.Inputs ? *spec.Inputs : noParams;

  auto ownerRef = [&](const FieldFact& f) -> std::optional<goTypeRef> {
    if (f.Owner == "self" || f.Owner == "this" || f.Owner == "cls") {
      std::string t = enclosingTypeName(qualifiedName);
      if (t.empty()) return std::nullopt;
      return goTypeRef{"", t};
    }
    for (const Param& p : params) {
      if (p.Name != f.Owner) continue;
      auto refs = refsOf(lang, p.Type);
      if (refs.empty()) return std::nullopt;
      return refs[0];
    }
    return std::nullopt;
  };

  std::vector<goTypeRef> refs;
  std::set<std::string> seen;
  auto collect = [&](const goTypeRef& r) {
    if (seen.insert(joinKey(r)).second) refs.push_back(r);
  };
  for (const Param& p : params)
    for (const auto& r : refsOf(lang, p.Type)) collect(r);
  for (const auto& r : refsOf(lang, spec.Output.Type)) collect(r);
  for (const FieldFact& f : spec.Fields)
    if (auto r = ownerRef(f)) collect(*r);

  std::string family = declFamily(file);
  std::map<std::string, parse::TypeDecl> resolved;  // by joinKey
  std::map<std::string, std::vector<parse::TypeDecl>> byName;
  std::vector<std::string> order;
  for (const goTypeRef& r : refs) {
    std::optional<parse::TypeDecl> d;
    if (lang == "go") {
      d = r.qualifier.empty() ? catalog->visible("go", file, r.name)
                              : catalog->goImported(file, r.qualifier, r.name);
    } else {
      d = catalog->inFile(file, r.name);
      if (!d) {
        const auto& all = catalog->named(r.name);
        if (all.size() == 1) d = all[0];
      }
      if (!d) d = catalog->throughImports(family, file, r.name);
    }
    if (!d) continue;
    resolved[joinKey(r)] = *d;
    auto& list = byName[d->Name];
    if (list.empty()) order.push_back(d->Name);
    if (!list.empty() && list[0].File == d->File) continue;
    list.push_back(*d);
  }

  std::vector<TypeSpec> types;
  std::map<std::string, std::string> typeFiles;
  for (const std::string& name : order) {
    const auto& list = byName[name];
    if (list.size() != 1) continue;
    types.push_back({list[0].Name, list[0].Kind, list[0].Body});
    if (!list[0].File.empty()) typeFiles[list[0].Name] = list[0].File;
  }
  std::stable_sort(types.begin(), types.end(),
                   [](const TypeSpec& a, const TypeSpec& b) { return a.Name < b.Name; });
  spec.Types = std::move(types);

  for (FieldFact& f : spec.Fields) {
    auto r = ownerRef(f);
    if (!r) continue;
    auto it = resolved.find(joinKey(*r));
    if (it == resolved.end()) continue;
    if (auto mt = MemberType(it->second.Body, f.Name)) {
      f.Type = mt->type;
      f.Nullable = mt->nullable;
    }
  }
  spec = refinePassing(lang, file, catalog, std::move(spec));
  if (typeFiles.empty()) return {std::move(spec), std::nullopt};
  return {std::move(spec), std::move(typeFiles)};
}

Spec refinePassing(std::string_view lang, std::string_view file, const typeCatalog* catalog,
                   Spec spec) {
  std::string family(lang);
  if (lang == "ts" || lang == "js" || lang == "tsx" || lang == "vue-sfc") family = "js";
  bool writesThrough = false;
  if (spec.Inputs) {
    for (Param& p : *spec.Inputs) {
      if (p.By != "unknown") continue;
      std::string head = typeHeadName(p.Type);
      if (head.empty()) continue;
      std::optional<std::pair<std::string, std::string>> got;
      if (catalog != nullptr) {
        if (auto f = catalog->facts(file, head)) got = std::make_pair(f->passing, f->writable);
      }
      if (!got) {
        if (auto b = BuiltinTypeFacts(family, head)) got = std::make_pair(b->by, b->writable);
      }
      if (!got) continue;
      p.By = got->first;
      p.Writable = got->second;
      if (p.Mutated == "true" && (p.By == "pointer" || p.By == "reference" ||
                                  p.By == "shared_ref" || p.By == "mutable_ref"))
        writesThrough = true;
    }
  }
  if (writesThrough && !spec.Effects.Has("writes_params")) {
    std::vector<std::string> words;
    for (std::string_view w : base::Split(spec.Effects.value, ",")) {
      std::string_view t = base::TrimSpace(w);
      if (t.empty() || t == "reads_params" || t == "pure") continue;
      words.emplace_back(t);
    }
    words.push_back("writes_params");
    std::sort(words.begin(), words.end());
    spec.Effects.value = base::Join(words, ",");
  }
  return spec;
}

Spec bindConstValues(std::string_view file, const constIndex& consts, Spec spec) {
  for (GlobalFact& g : spec.Globals) {
    if (g.Access != "read" || g.Name.empty()) continue;
    std::string k(file);
    k.push_back('\0');
    k += g.Name;
    if (auto it = consts.constsByFileName.find(k); it != consts.constsByFileName.end()) {
      g.Value = it->second.Value;
      continue;
    }
    auto it = consts.constsByName.find(g.Name);
    if (it == consts.constsByName.end() || it->second.empty()) continue;
    const std::string& v = it->second[0].Value;
    bool agree = std::all_of(it->second.begin(), it->second.end(),
                             [&](const parse::ConstDecl& c) { return c.Value == v; });
    if (agree) g.Value = v;
  }
  return spec;
}

}  // namespace tessivane::verify::pipeline
