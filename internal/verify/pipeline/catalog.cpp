#include "internal/verify/pipeline/catalog.h"

#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/verify/decl_facts.h"

namespace tessivane::verify::pipeline {
namespace {

std::string key2(std::string_view a, std::string_view b) {
  std::string k(a);
  k.push_back('\0');
  k.append(b);
  return k;
}

std::string normFamily(std::string_view family) {
  return family == "c" ? "cpp" : std::string(family);
}

std::string dirOf(std::string_view p) {
  return base::filepath::Dir(p);
}

std::string_view cutFirstSuffix(std::string_view s, std::initializer_list<std::string_view> list) {
  for (std::string_view e : list)
    if (base::HasSuffix(s, e)) return s.substr(0, s.size() - e.size());
  return s;
}

template <typename T>
const std::vector<T>& find(const std::unordered_map<std::string, std::vector<T>>& m,
                           const std::string& k) {
  static const std::vector<T> empty;
  auto it = m.find(k);
  return it == m.end() ? empty : it->second;
}

std::string raise(std::string d, size_t levels) {
  for (size_t i = 0; i < levels; ++i) d = dirOf(d);
  return d;
}

std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  for (std::string_view e : base::Split(p, "/"))
    if (!e.empty()) out.push_back(e);
  return out;
}

bool isStdRoot(std::string_view root) {
  static const std::vector<std::string_view> roots = {
      "archive", "bufio",    "builtin", "bytes",  "cmp",      "compress", "container", "context",
      "crypto",  "database", "debug",   "embed",  "encoding", "errors",   "expvar",    "flag",
      "fmt",     "go",       "hash",    "html",   "image",    "index",    "io",        "iter",
      "log",     "maps",     "math",    "mime",   "net",      "os",       "path",      "plugin",
      "reflect", "regexp",   "runtime", "slices", "sort",     "strconv",  "strings",   "structs",
      "sync",    "syscall",  "testing", "text",   "time",     "unicode",  "unique",    "unsafe",
      "weak",    "C"};
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

std::string moduleBase(std::string_view family, std::string_view fromFile,
                       std::string_view module) {
  if (family == "py") {
    if (base::HasPrefix(module, ".")) {
      size_t k = module.find_first_not_of('.');
      if (k == std::string_view::npos) {
        return base::filepath::Base(raise(dirOf(fromFile), module.size() - 1));
      }
      return base::filepath::Base(base::ReplaceAll(module.substr(k), ".", "/"));
    }
    return base::filepath::Base(base::ReplaceAll(module, ".", "/"));
  }
  std::string m(module);
  if (base::HasPrefix(m, "@/") || base::HasPrefix(m, "~/")) m = m.substr(2);
  if (m == "." || m == ".." || base::HasPrefix(m, "./") || base::HasPrefix(m, "../"))
    m = base::filepath::Join(dirOf(fromFile), m);
  return base::filepath::Base(moduleStem(m));
}

}  // namespace

std::string declFamily(std::string_view path) {
  std::string lang = parse::LangForPath(path);
  if (lang == "ts" || lang == "js" || lang == "tsx" || lang == "vue-sfc") return "js";
  if (lang == "c") return "cpp";
  return lang;
}

std::string moduleStem(std::string_view path) {
  std::string_view s =
      cutFirstSuffix(path, {".tsx", ".ts", ".jsx", ".js", ".mts", ".cts", ".mjs", ".cjs", ".py"});
  s = base::TrimSuffix(s, "/index");
  s = base::TrimSuffix(s, "/__init__");
  return std::string(s);
}

bool importReaches(std::string_view familyIn, std::string_view fromFile,
                   std::string_view importName, std::string_view, std::string_view module,
                   std::string_view, std::string_view candidate) {
  std::string family = normFamily(familyIn);
  std::string dir = dirOf(fromFile);
  if (family == "cpp") {
    return base::filepath::Join(dir, std::string(module)) == candidate || module == candidate ||
           base::HasSuffix(candidate, "/" + std::string(module));
  }
  if (family == "js") {
    if (base::HasPrefix(module, "@/") || base::HasPrefix(module, "~/")) {
      std::string m(module.substr(2));
      for (std::string_view e : {".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts"})
        if (base::HasSuffix(m, e)) m.resize(m.size() - e.size());
      std::string_view c =
          cutFirstSuffix(candidate, {".ts", ".tsx", ".js", ".jsx", ".mts", ".cts", ".mjs", ".cjs"});
      c = base::TrimSuffix(c, "/index");
      if (m.empty()) return false;
      return c == m || base::HasSuffix(c, "/" + m);
    }
    if (module == "." || module == ".." || base::HasPrefix(module, "./") ||
        base::HasPrefix(module, "../")) {
      std::string joined = base::filepath::Join(dir, std::string(module));
      std::string p(
          cutFirstSuffix(joined, {".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx", ".mts", ".cts"}));
      for (std::string_view s : {"", ".ts", ".tsx", ".js", ".jsx", ".mts", ".cts", ".mjs", ".cjs",
                                 "/index.ts", "/index.tsx", "/index.js", "/index.jsx"})
        if (candidate == p + std::string(s)) return true;
      return false;
    }
    return false;
  }
  if (family == "py") {
    if (base::HasPrefix(module, ".")) {
      size_t k = module.find_first_not_of('.');
      size_t dots = k == std::string_view::npos ? module.size() : k;
      std::string d = raise(dir, dots - 1);
      if (k != std::string_view::npos)
        d = base::filepath::Join(d, base::ReplaceAll(module.substr(k), ".", "/"));
      return candidate == d + ".py" || candidate == base::filepath::Join(d, "__init__.py");
    }
    std::string_view c = base::TrimSuffix(candidate, ".py");
    c = base::TrimSuffix(c, "/__init__");
    std::string m = base::ReplaceAll(module, ".", "/");
    return c == m || base::HasSuffix(c, "/" + m);
  }
  if (family == "java" || family == "kotlin") {
    std::string pkg;
    if (importName == "*") {
      pkg = std::string(module);
    } else {
      size_t dot = module.rfind('.');
      if (dot == std::string_view::npos) return false;
      pkg = std::string(module.substr(0, dot));
    }
    std::string p = base::ReplaceAll(pkg, ".", "/");
    std::string cdir = dirOf(candidate);
    return cdir == p || base::HasSuffix(cdir, "/" + p);
  }
  if (family == "rust") {
    std::vector<std::string_view> segs = base::Split(module, "::");
    if (importName != "*" && !segs.empty()) segs.pop_back();
    size_t start = 0;
    while (start < segs.size() &&
           (segs[start] == "crate" || segs[start] == "self" || segs[start] == "super"))
      ++start;
    std::string_view c = base::TrimSuffix(candidate, ".rs");
    c = base::TrimSuffix(c, "/mod");
    if (start < segs.size()) {
      std::vector<std::string_view> rest(segs.begin() + start, segs.end());
      std::string p = base::Join(rest, "/");
      return c == p || base::HasSuffix(c, "/" + p);
    }
    std::string cdir = dirOf(candidate);
    return cdir == dir || cdir == dirOf(dir);
  }
  return false;
}

void typeCatalog::add(const std::vector<parse::TypeDecl>& types) {
  for (const parse::TypeDecl& t : types) {
    if (t.Name.empty() || t.Body.empty()) continue;
    typesByFileName[key2(t.File, t.Name)] = t;
    typesByName[t.Name].push_back(t);
    typesByFamily[key2(declFamily(t.File), t.Name)].push_back(t);
  }
}

void typeCatalog::addMid(std::string_view family, std::string_view file) {
  modulesByBase[key2(family, base::filepath::Base(moduleStem(file)))].emplace_back(file);
}

void typeCatalog::addImports(const std::vector<parse::ImportDecl>& imports) {
  for (const parse::ImportDecl& i : imports) {
    auto& list = importsByFile[i.File];
    if (list.empty() && declFamily(i.File) == "py") addMid("py", i.File);
    list.push_back(i);
  }
}

void typeCatalog::addReExports(const std::vector<parse::ImportDecl>& reExports) {
  for (const parse::ImportDecl& r : reExports) {
    auto& list = reExportsByFile[r.File];
    if (list.empty()) addMid(declFamily(r.File), r.File);
    list.push_back(r);
  }
}

void typeCatalog::addPackageImports(const std::vector<parse::ImportDecl>& imports) {
  for (const parse::ImportDecl& i : imports) packageImportsByFile[i.File].push_back(i);
}

void typeCatalog::addInstances(const std::vector<parse::InstanceDecl>& instances) {
  for (const parse::InstanceDecl& i : instances) {
    instancesByFileName[key2(i.File, i.Name)].push_back(i);
    instancesByFamily[key2(declFamily(i.File), i.Name)].push_back(i);
  }
}

std::optional<parse::TypeDecl> typeCatalog::inFile(std::string_view file,
                                                   std::string_view name) const {
  auto it = typesByFileName.find(key2(file, name));
  if (it == typesByFileName.end()) return std::nullopt;
  return it->second;
}

const std::vector<parse::TypeDecl>& typeCatalog::named(std::string_view name) const {
  return find(typesByName, std::string(name));
}

std::optional<parse::TypeDecl> typeCatalog::visible(std::string_view familyIn,
                                                    std::string_view file,
                                                    std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::string family = normFamily(familyIn);
  if (auto d = inFile(file, name)) return d;
  const auto& candidates = find(typesByFamily, key2(family, name));
  if (family == "cpp" || family == "go" || family == "java" || family == "kotlin") {
    std::string dir = dirOf(file);
    const parse::TypeDecl* one = nullptr;
    int count = 0;
    for (const auto& c : candidates)
      if (dirOf(c.File) == dir) {
        one = &c;
        ++count;
      }
    if (count == 1) return *one;
    if (count > 1) return std::nullopt;
  }
  std::map<std::string, parse::TypeDecl> counted;
  for (const parse::ImportDecl& imp : find(importsByFile, std::string(file))) {
    if (imp.Name != name && imp.Name != "*") continue;
    std::string target =
        imp.Exported.empty() || imp.Exported == "*" ? std::string(name) : imp.Exported;
    const auto& pool = target == name ? candidates : find(typesByFamily, key2(family, target));
    for (const auto& d : pool) {
      if (counted.contains(d.File)) continue;
      if (importReaches(family, file, imp.Name, imp.Exported, imp.Module, imp.File, d.File))
        counted.emplace(d.File, d);
    }
  }
  if (counted.size() == 1) return counted.begin()->second;
  return std::nullopt;
}

std::optional<parse::TypeDecl> typeCatalog::goImported(std::string_view file,
                                                       std::string_view qualifier,
                                                       std::string_view name) const {
  if (name.empty()) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& imp : find(packageImportsByFile, std::string(file)))
    if (imp.Name == qualifier && std::find(paths.begin(), paths.end(), imp.Module) == paths.end())
      paths.push_back(imp.Module);
  if (paths.size() != 1) return std::nullopt;
  auto pathElems = elements(paths[0]);
  if (pathElems.empty() || isStdRoot(pathElems[0])) return std::nullopt;
  const parse::TypeDecl* one = nullptr;
  int count = 0;
  for (const auto& d : find(typesByFamily, key2("go", name))) {
    std::string dir = dirOf(d.File);
    auto dirElems = elements(dir);
    size_t k = 0;
    while (k < dirElems.size() && k < pathElems.size() &&
           dirElems[dirElems.size() - 1 - k] == pathElems[pathElems.size() - 1 - k])
      ++k;
    if (k == dirElems.size() || k >= 2) {
      one = &d;
      ++count;
    }
  }
  if (count == 1) return *one;
  return std::nullopt;
}

void typeCatalog::reach(std::string_view family, const std::string& fromFile,
                        const parse::ImportDecl& imp, const std::string& target, int depth,
                        std::vector<std::string>& visited,
                        std::map<std::string, parse::TypeDecl>& results) const {
  for (const auto& d : find(typesByFamily, key2(family, target)))
    if (importReaches(family, fromFile, imp.Name, imp.Exported, imp.Module, imp.File, d.File))
      results.emplace(d.File, d);
  if (depth <= 0) return;
  std::string b = moduleBase(family, fromFile, imp.Module);
  for (const std::string& f : find(modulesByBase, key2(family, b))) {
    if (std::find(visited.begin(), visited.end(), f) != visited.end()) continue;
    if (!importReaches(family, fromFile, imp.Name, imp.Exported, imp.Module, imp.File, f)) continue;
    visited.push_back(f);
    const auto& passOn = family == "py" ? find(importsByFile, f) : find(reExportsByFile, f);
    for (const parse::ImportDecl& r : passOn) {
      if (r.Name == target && r.Module.empty()) {
        for (const parse::ImportDecl& s : find(importsByFile, f)) {
          if (s.Name != r.Exported) continue;
          std::string next = s.Exported.empty() || s.Exported == "*" ? r.Exported : s.Exported;
          reach(family, f, s, next, depth - 1, visited, results);
        }
      } else if (r.Name == target) {
        reach(family, f, r, r.Exported, depth - 1, visited, results);
      } else if (r.Name == "*" && !r.Module.empty()) {
        reach(family, f, r, target, depth - 1, visited, results);
      }
    }
  }
}

std::optional<parse::TypeDecl> typeCatalog::throughImports(std::string_view familyIn,
                                                           std::string_view file,
                                                           std::string_view name) const {
  std::string family = normFamily(familyIn);
  if (name.empty() || (family != "js" && family != "py")) return std::nullopt;
  std::map<std::string, parse::TypeDecl> results;
  std::string from(file);
  for (const parse::ImportDecl& imp : find(importsByFile, from)) {
    if (imp.Name != name && imp.Name != "*") continue;
    std::string target =
        imp.Exported.empty() || imp.Exported == "*" ? std::string(name) : imp.Exported;
    std::vector<std::string> visited{from};
    reach(family, from, imp, target, 4, visited, results);
  }
  if (results.size() == 1) return results.begin()->second;
  return std::nullopt;
}

std::string typeCatalog::instanceType(std::string_view familyIn, std::string_view file,
                                      std::string_view name) const {
  if (name.empty() || name.find_first_of(".:[]()& ") != std::string_view::npos) return "";
  std::string family = normFamily(familyIn);
  std::vector<parse::InstanceDecl> cands = find(instancesByFileName, key2(file, name));
  if (cands.empty()) {
    if (family == "go") {
      std::string dir = dirOf(file);
      for (const auto& i : find(instancesByFamily, key2("go", name)))
        if (dirOf(i.File) == dir) cands.push_back(i);
    } else {
      for (const auto& imp : find(importsByFile, std::string(file))) {
        if (imp.Name != name) continue;
        std::string target =
            imp.Exported.empty() || imp.Exported == "*" || imp.Exported == "default"
                ? std::string(name)
                : imp.Exported;
        for (const auto& i : find(instancesByFamily, key2(family, target)))
          if (importReaches(family, file, imp.Name, imp.Exported, imp.Module, imp.File, i.File))
            cands.push_back(i);
      }
    }
  }
  if (cands.size() != 1 || cands[0].Ctor.empty()) return "";
  auto d = visible(family, cands[0].File, cands[0].Ctor);
  if (d && (d->Kind == "enum" || d->Kind == "type" || d->Kind == "struct" || d->Kind == "class"))
    return d->Name;
  return "";
}

std::optional<typeCatalog::Facts> typeCatalog::facts(std::string_view file,
                                                     std::string_view name) const {
  auto declFacts = [](const std::string& body) -> std::optional<Facts> {
    auto passing = DeclPassing(body);
    if (!passing) return std::nullopt;
    return Facts{*passing, DeclWritable(body).value_or("")};
  };
  if (name.empty()) return std::nullopt;
  if (auto d = inFile(file, name)) return declFacts(d->Body);
  const auto& all = named(name);
  if (all.empty()) return std::nullopt;
  std::optional<Facts> agreed;
  for (const auto& d : all) {
    auto f = declFacts(d.Body);
    if (!f) return std::nullopt;
    if (agreed && (agreed->passing != f->passing || agreed->writable != f->writable))
      return std::nullopt;
    agreed = f;
  }
  return agreed;
}

void constIndex::add(const parse::ConstDecl& c) {
  if (c.Name.empty() || c.Value.empty()) return;
  constsByFileName[key2(c.File, c.Name)] = c;
  constsByName[c.Name].push_back(c);
}

}  // namespace tessivane::verify::pipeline
