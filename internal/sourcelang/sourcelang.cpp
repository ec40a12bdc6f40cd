#include "internal/sourcelang/sourcelang.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::sourcelang {

namespace detail {
extern const std::string_view kManifestJSON;
}  // namespace detail

namespace {

[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::vector<std::string> stringList(const nlohmann::json& row, const char* key) {
  std::vector<std::string> out;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return out;
  for (const auto& v : *it) out.push_back(v.get<std::string>());
  return out;
}

std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->get<std::string>();
}

std::vector<SourceLanguageDefinition> decodeManifest() {
  std::vector<SourceLanguageDefinition> defs;
  try {
    auto doc = nlohmann::json::parse(detail::kManifestJSON);
    for (const auto& row : doc) {
      SourceLanguageDefinition d;
      d.SourceLanguage = stringField(row, "sourceLanguage");
      d.MonacoLanguage = stringField(row, "monacoLanguage");
      d.Extensions = stringList(row, "extensions");
      d.Filenames = stringList(row, "filenames");
      d.Architecture = row.value("architecture", false);
      d.TranslationEligible = row.value("translationEligible", false);
      if (auto ts = row.find("treeSitter"); ts != row.end() && ts->is_object()) {
        d.HasTreeSitter = true;
        d.TreeSitter.PackageName = stringField(*ts, "packageName");
        d.TreeSitter.ExportName = stringField(*ts, "exportName");
        d.TreeSitter.BackendDialect = stringField(*ts, "backendDialect");
      }
      defs.push_back(std::move(d));
    }
  } catch (const std::exception& e) {
    stop(std::string("source language manifest: ") + e.what());
  }
  for (size_t i = 0; i < defs.size(); ++i) {
    if (defs[i].SourceLanguage.empty() || defs[i].MonacoLanguage.empty())
      stop("source language manifest: entry " + std::to_string(i) +
           " has no source or Monaco language");
  }
  return defs;
}

std::string dialectOf(const SourceLanguageDefinition& d) {
  if (!d.HasTreeSitter) return {};
  return std::string(base::TrimSpace(d.TreeSitter.BackendDialect));
}

TreeSitterGrammar grammarOf(const SourceLanguageDefinition& d) {
  return {d.SourceLanguage, dialectOf(d), d.Extensions, d.Filenames};
}

const std::set<std::string, std::less<>>& dataOnly() {
  static const std::set<std::string, std::less<>> set = {
      "yaml", "json", "jsonc", "jsonl", "toml", "xml",     "markdown",  "mdx",
      "html", "css",  "scss",  "graphql", "sql", "dockerfile", "makefile"};
  return set;
}

const std::map<std::string, bool, std::less<>>& architectureFlags() {
  static const std::map<std::string, bool, std::less<>> flags = [] {
    std::map<std::string, bool, std::less<>> m;
    for (const auto& d : SourceLanguageDefinitions()) m[d.SourceLanguage] |= d.Architecture;
    return m;
  }();
  return flags;
}

// The lower-cased base name of a path as the lookups compare it.
std::string baseName(std::string_view path) {
  std::string p = base::ReplaceAll(base::TrimSpace(path), "\\", "/");
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  return base::ToLower(p);
}

}  // namespace

const std::vector<SourceLanguageDefinition>& SourceLanguageDefinitions() {
  static const std::vector<SourceLanguageDefinition> defs = decodeManifest();
  return defs;
}

namespace detail {

const SourceLanguageDefinition* definitionForPath(std::string_view path, bool grammar_only) {
  const std::string name = baseName(path);
  const auto& defs = SourceLanguageDefinitions();
  auto eligible = [&](const SourceLanguageDefinition& d) {
    return !grammar_only || !dialectOf(d).empty();
  };
  for (const auto& d : defs) {
    if (!eligible(d)) continue;
    for (const auto& f : d.Filenames)
      if (base::EqualFold(f, name)) return &d;
  }
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty()) return nullptr;
  for (const auto& d : defs) {
    if (!eligible(d)) continue;
    for (const auto& e : d.Extensions)
      if (base::EqualFold(e, ext)) return &d;
  }
  return nullptr;
}

}  // namespace detail

ID FromPath(std::string_view path) {
  const auto* d = detail::definitionForPath(path, false);
  return d ? d->SourceLanguage : std::string(kUnknown);
}

ID LanguageFromPath(std::string_view path) { return FromPath(path); }

bool IsArchitecture(std::string_view id) {
  const auto& flags = architectureFlags();
  auto it = flags.find(id);
  return it != flags.end() && it->second;
}

bool IsDataOnly(std::string_view id) { return dataOnly().contains(id); }

bool IsDataOnlySourcePath(std::string_view path) { return IsDataOnly(FromPath(path)); }

std::pair<TreeSitterGrammar, bool> TreeSitterForPath(std::string_view path) {
  const auto* d = detail::definitionForPath(path, true);
  if (!d || dialectOf(*d).empty()) return {TreeSitterGrammar{}, false};
  return {grammarOf(*d), true};
}

bool IsTreeSitterPath(std::string_view path) { return TreeSitterForPath(path).second; }

bool IsStaticAnalysisPath(std::string_view path) {
  return IsTreeSitterPath(path) || IsArchitecture(FromPath(path));
}

std::vector<TreeSitterGrammar> TreeSitterGrammars() {
  std::vector<TreeSitterGrammar> out;
  for (const auto& d : SourceLanguageDefinitions())
    if (!dialectOf(d).empty()) out.push_back(grammarOf(d));
  return out;
}

}  // namespace tessivane::sourcelang
