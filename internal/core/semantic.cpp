#include "internal/core/semantic.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::core {
namespace {

constexpr std::string_view kFunctionEnvironmentDomain = "tessivane/function-environment/v1";
constexpr std::string_view kSemanticFileDomain = "tessivane/semantic-file/v1";
constexpr char kUnitSeparator = '\x1f';

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Trims, turns backslashes into slashes and drops every leading "./".
std::string normalizePath(std::string_view path) {
  std::string p = trim(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t start = 0;
  while (p.compare(start, 2, "./") == 0) start += 2;
  return p.substr(start);
}

void normalizeDeclaration(DeclarationRef& d) {
  d.TargetKey = trim(d.TargetKey);
  d.SymbolID = trim(d.SymbolID);
  d.DeclaredLanguage = trim(d.DeclaredLanguage);
  d.FilePath = normalizePath(d.FilePath);
}

void normalizeBinding(SemanticBinding& b) {
  b.Key = trim(b.Key);
  b.Name = trim(b.Name);
  b.DeclaredType = trim(b.DeclaredType);
  normalizeDeclaration(b.Declaration);
  if (b.Import) {
    ImportBinding imp = *b.Import;
    imp.LocalName = trim(imp.LocalName);
    imp.ImportedName = trim(imp.ImportedName);
    imp.Kind = trim(imp.Kind);
    imp.Source = trim(imp.Source);
    b.Import = std::move(imp);
  }
}

void normalizeDependency(FunctionDependency& d) {
  d.LocalName = trim(d.LocalName);
  normalizeDeclaration(d.Declaration);
  d.Type.DeclaredSyntax = trim(d.Type.DeclaredSyntax);
  d.Type.CanonicalID = trim(d.Type.CanonicalID);
  d.Type.Resolution = trim(d.Type.Resolution);
}

std::string joinFields(std::initializer_list<std::string_view> fields) {
  std::string out;
  bool first = true;
  for (auto f : fields) {
    if (!first) out.push_back(kUnitSeparator);
    first = false;
    out.append(f);
  }
  return out;
}

std::string bindingKey(const SemanticBinding& b) {
  std::string importKey;
  if (b.Import) {
    const auto& i = *b.Import;
    importKey = joinFields({i.LocalName, i.ImportedName, i.Namespace, i.Kind, i.Source});
  }
  return joinFields({b.Key, b.Name, b.Namespace, b.Kind, b.Declaration.TargetKey,
                     b.Declaration.DeclaredLanguage, b.DeclaredType, importKey});
}

std::string dependencyKey(const FunctionDependency& d) {
  return joinFields({d.LocalName, d.Namespace, d.Usage, d.Origin, d.Resolution,
                     d.Declaration.TargetKey, d.Declaration.DeclaredLanguage, d.Type.DeclaredSyntax,
                     d.Type.CanonicalID, d.Type.Resolution});
}

// Sorts stably by the key of each element, computing every key once.
template <typename T, typename KeyFn>
void sortByKey(std::vector<T>& items, KeyFn key) {
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(items.size());
  for (auto& item : items) keyed.emplace_back(key(item), std::move(item));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

void feed(base::Sha256Hasher& h, std::string_view field) {
  h.Update(field);
  h.Update(std::string_view("\0", 1));
}

}  // namespace

std::vector<std::string> FunctionEffects(const std::vector<FunctionDependency>& deps) {
  std::set<std::string> effects;
  for (const auto& d : deps) {
    if (d.Usage == "write" && (d.Origin == "module" || d.Origin == "package"))
      effects.emplace(kEffectWritesModuleState);
    if (d.Usage == "write" && d.Origin == "enclosing") effects.emplace(kEffectWritesEnclosingState);
    if ((d.Usage == "call" || d.Usage == "construct") && d.Origin == "external")
      effects.emplace(kEffectExternalCalls);
    if (d.Resolution == "dynamic" || d.Resolution == "ambiguous")
      effects.emplace(kEffectDynamicDeps);
  }
  return {effects.begin(), effects.end()};
}

std::string FunctionEnvironmentHash(uint32_t schemaVersion, std::string_view adapterVersion,
                                    std::string_view resolutionConfigHash,
                                    const std::vector<FunctionDependency>& deps,
                                    const std::vector<std::string>& effects) {
  std::vector<FunctionDependency> sortedDeps = deps;
  for (auto& d : sortedDeps) normalizeDependency(d);
  sortByKey(sortedDeps, dependencyKey);
  std::vector<std::string> sortedEffects = effects;
  std::sort(sortedEffects.begin(), sortedEffects.end());

  base::Sha256Hasher h;
  feed(h, kFunctionEnvironmentDomain);
  feed(h, std::to_string(schemaVersion));
  feed(h, trim(adapterVersion));
  feed(h, trim(resolutionConfigHash));
  for (const auto& d : sortedDeps) feed(h, dependencyKey(d));
  for (const auto& e : sortedEffects) feed(h, e);
  return h.FinalHex();
}

std::string SemanticFileHash(const SemanticFile& file) {
  base::Sha256Hasher h;
  feed(h, kSemanticFileDomain);
  feed(h, std::to_string(file.SchemaVersion));
  feed(h, trim(file.AdapterVersion));
  feed(h, normalizePath(file.FilePath));
  feed(h, trim(file.Language));
  feed(h, trim(file.ResolutionConfigHash));

  std::vector<SemanticBinding> bindings = file.Bindings;
  for (auto& b : bindings) normalizeBinding(b);
  sortByKey(bindings, bindingKey);
  for (const auto& b : bindings) feed(h, bindingKey(b));

  std::vector<std::string> envHashes;
  envHashes.reserve(file.Functions.size());
  for (const auto& fn : file.Functions)
    envHashes.push_back(FunctionEnvironmentHash(file.SchemaVersion, file.AdapterVersion,
                                                file.ResolutionConfigHash, fn.Dependencies,
                                                fn.Effects));
  std::sort(envHashes.begin(), envHashes.end());
  for (const auto& e : envHashes) feed(h, e);
  return h.FinalHex();
}

void FinalizeSemanticFile(SemanticFile* file) {
  if (file == nullptr) return;
  if (file->SchemaVersion == 0) file->SchemaVersion = 1;
  file->FilePath = normalizePath(file->FilePath);
  for (auto& b : file->Bindings) normalizeBinding(b);
  sortByKey(file->Bindings, bindingKey);
  for (auto& fn : file->Functions) {
    fn.OwnerKey = trim(fn.OwnerKey);
    fn.SymbolID = trim(fn.SymbolID);
    for (auto& d : fn.Dependencies) normalizeDependency(d);
    sortByKey(fn.Dependencies, dependencyKey);
    fn.Effects = FunctionEffects(fn.Dependencies);
    fn.Pure = fn.Effects.empty();
    fn.EnvironmentHash =
        FunctionEnvironmentHash(file->SchemaVersion, file->AdapterVersion,
                                file->ResolutionConfigHash, fn.Dependencies, fn.Effects);
  }
  std::stable_sort(file->Functions.begin(), file->Functions.end(),
                   [](const FunctionEnvironment& a, const FunctionEnvironment& b) {
                     return a.OwnerKey < b.OwnerKey;
                   });
  file->SemanticHash = SemanticFileHash(*file);
}

}  // namespace tessivane::core
