#include "internal/indexer/imports.h"

#include <algorithm>
#include <deque>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"

namespace tessivane::indexer {
namespace {

bool isGoPath(std::string_view p);
std::string dirOf(std::string_view p);

}  // namespace

namespace detail {
// The indexed paths, with the non-test Go files of each folder for package imports.
struct indexedFiles {
  explicit indexedFiles(const std::vector<std::string>& paths) : all(paths.begin(), paths.end()) {
    for (const auto& p : all)
      if (isGoPath(p) && !base::HasSuffix(p, "_test.go")) goByDir[dirOf(p)].push_back(p);
  }
  std::set<std::string, std::less<>> all;
  std::map<std::string, std::vector<std::string>> goByDir;
};

}  // namespace detail

namespace {

using detail::indexedFiles;

bool isGoPath(std::string_view p) {
  return base::HasSuffix(p, ".go");
}

std::string dirOf(std::string_view p) {
  std::string d = base::filepath::Dir(std::string(p));
  return d == "." ? "" : d;
}

// The folder the longest alias covering `spec` names, with the rest of `spec` joined; "" when no
// alias covers it.
std::pair<std::string, bool> throughAlias(std::string_view spec,
                                          const std::map<std::string, std::string>& aliases) {
  const std::string* bestKey = nullptr;
  const std::string* bestTarget = nullptr;
  for (const auto& [key, target] : aliases) {
    std::string_view k = key;
    if (base::HasSuffix(k, "/")) k.remove_suffix(1);
    if (k.empty()) continue;
    bool covers =
        spec == k || (base::HasPrefix(spec, k) && spec.size() > k.size() && spec[k.size()] == '/');
    if (covers && (!bestKey || key.size() > bestKey->size())) {
      bestKey = &key;
      bestTarget = &target;
    }
  }
  if (!bestKey) return {"", false};
  std::string_view k = *bestKey;
  if (base::HasSuffix(k, "/")) k.remove_suffix(1);
  std::string rest(spec.substr(k.size()));
  std::string joined = base::filepath::Clean(*bestTarget + rest);
  if (joined == ".." || base::HasPrefix(joined, "../") || base::HasPrefix(joined, "/"))
    return {"", false};
  return {joined, true};
}

std::string probeFile(const std::string& base, const std::set<std::string, std::less<>>& indexed) {
  static const char* exts[] = {"", ".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".vue", ".py"};
  for (const char* e : exts)
    if (indexed.count(base + e)) return base + e;
  for (const char* e : exts)
    if (*e && indexed.count(base + "/index" + e)) return base + "/index" + e;
  return "";
}

std::vector<std::string> resolveWith(std::string_view from, std::string_view spec,
                                     const indexedFiles& indexed,
                                     const std::map<std::string, std::string>& aliases) {
  spec = base::TrimSpace(spec);
  if (spec.empty()) return {};
  if (isGoPath(from)) {
    auto [dir, ok] = throughAlias(spec, aliases);
    if (!ok) return {};
    if (dir == ".") dir.clear();
    auto it = indexed.goByDir.find(dir);
    if (it == indexed.goByDir.end()) return {};
    std::vector<std::string> out;
    for (const auto& p : it->second)
      if (p != from) out.push_back(p);
    return out;
  }
  std::string base;
  if (spec == "." || spec == ".." || base::HasPrefix(spec, "./") || base::HasPrefix(spec, "../")) {
    std::string d = dirOf(from);
    base = base::filepath::Clean(d.empty() ? std::string(spec) : d + "/" + std::string(spec));
    if (base == ".." || base::HasPrefix(base, "../")) return {};
  } else {
    auto [dir, ok] = throughAlias(spec, aliases);
    if (!ok) return {};
    base = dir;
  }
  std::string hit = probeFile(base, indexed.all);
  if (hit.empty() || hit == from) return {};
  return {hit};
}

}  // namespace

std::string GoModulePath(std::string_view gomod) {
  for (auto line : base::Split(gomod, "\n")) {
    auto t = base::TrimSpace(line);
    if (!base::HasPrefix(t, "module")) continue;
    auto rest = t.substr(6);
    if (!rest.empty() && rest[0] != ' ' && rest[0] != '\t') continue;
    rest = base::TrimSpace(rest);
    if (auto c = rest.find("//"); c != std::string_view::npos)
      rest = base::TrimSpace(rest.substr(0, c));
    rest = base::Trim(rest, "\"`");
    return std::string(rest);
  }
  return "";
}

std::vector<std::string> ResolveImportFiles(std::string_view from, std::string_view spec,
                                            const std::vector<std::string>& indexedPaths,
                                            const std::map<std::string, std::string>& aliases) {
  return resolveWith(from, spec, indexedFiles(indexedPaths), aliases);
}

std::map<std::string, std::vector<std::string>> BuildDependsOn(
    const std::vector<std::string>& indexedPaths,
    const std::map<std::string, std::vector<std::string>>& imports,
    const std::map<std::string, std::string>& aliases) {
  indexedFiles indexed(indexedPaths);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [from, specs] : imports) {
    std::set<std::string> deps;
    for (const auto& spec : specs)
      for (auto& to : resolveWith(from, spec, indexed, aliases))
        if (to != from) deps.insert(std::move(to));
    if (!deps.empty()) out[from] = {deps.begin(), deps.end()};
  }
  return out;
}

std::vector<std::string> ImportersOf(const std::vector<std::string>& paths,
                                     const Snapshot& snapshot) {
  if (paths.empty()) return {};
  std::vector<std::string> indexed = snapshot.IndexedPaths;
  indexed.insert(indexed.end(), paths.begin(), paths.end());
  auto graph = BuildDependsOn(indexed, snapshot.Imports, snapshot.Aliases);
  std::map<std::string, std::vector<std::string>> importers;
  for (const auto& [from, tos] : graph)
    for (const auto& to : tos) importers[to].push_back(from);

  std::set<std::string> given(paths.begin(), paths.end());
  std::set<std::string> out;
  std::set<std::string> seen(paths.begin(), paths.end());
  std::deque<std::string> queue(paths.begin(), paths.end());
  while (!queue.empty()) {
    std::string p = std::move(queue.front());
    queue.pop_front();
    if (auto it = importers.find(p); it != importers.end())
      for (const auto& q : it->second)
        if (seen.insert(q).second) {
          out.insert(q);
          queue.push_back(q);
        }
  }
  for (const auto& p : paths) {
    if (!isGoPath(p)) continue;
    std::string dir = dirOf(p);
    for (const auto& q : snapshot.IndexedPaths)
      if (isGoPath(q) && dirOf(q) == dir) out.insert(q);
  }
  for (const auto& p : given) out.erase(p);
  return {out.begin(), out.end()};
}

bool ImportGraphCoversDeletion(std::string_view path) {
  auto lang = sourcelang::LanguageFromPath(path);
  return lang == "go" || lang == "javascript" || lang == "typescript";
}

SnapshotImportResolver::SnapshotImportResolver(SnapshotPtr snapshot) : snap_(std::move(snapshot)) {
  if (snap_) indexed_ = std::make_shared<const indexedFiles>(snap_->IndexedPaths);
  base::Sha256Hasher h;
  h.Update("snapshot-import-resolver/v1\n");
  if (snap_)
    for (const auto& [alias, target] : snap_->Aliases)
      h.Update("alias|" + alias + "|" + target + "\n");
  configHash_ = h.FinalHex();
}

std::pair<::tessivane::core::DeclarationRef, bool> SnapshotImportResolver::ResolveImport(
    std::string_view filePath, std::string_view, ::tessivane::core::ImportBinding binding) {
  ::tessivane::core::DeclarationRef ref;
  if (!snap_ || base::TrimSpace(binding.Source).empty() || binding.Kind == "package_ambiguous")
    return {ref, false};
  auto targets = resolveWith(filePath, binding.Source, *indexed_, snap_->Aliases);
  if (targets.empty()) return {ref, false};
  std::string name(base::TrimSpace(binding.ImportedName));
  for (const auto& target : targets) {
    auto it = snap_->SymbolsByFile.find(target);
    if (it == snap_->SymbolsByFile.end()) continue;
    for (const auto& s : it->second) {
      bool match = (name.empty() || name == "default") ? s.IsDefaultExport : s.Name == name;
      if (!match || !s.ParentSymbolID.empty()) continue;
      ref.TargetKey = "symbol:" + s.SymbolID;
      ref.SymbolID = s.SymbolID;
      ref.FilePath = s.FilePath;
      ref.DeclaredLanguage = s.Language;
      ref.Span.StartLine = s.LineStart;
      ref.Span.EndLine = s.LineEnd;
      ref.Span.StartCol = s.ColumnStart;
      ref.Span.EndCol = s.ColumnEnd;
      return {ref, true};
    }
  }
  ref.TargetKey = "module:" + targets.front() + "#" + name;
  ref.FilePath = targets.front();
  ref.DeclaredLanguage = sourcelang::LanguageFromPath(targets.front());
  return {ref, true};
}

std::shared_ptr<SnapshotImportResolver> NewSnapshotImportResolver(SnapshotPtr snapshot) {
  if (!snapshot) return nullptr;
  return std::make_shared<SnapshotImportResolver>(std::move(snapshot));
}

}  // namespace tessivane::indexer
