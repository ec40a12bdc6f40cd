// The source-language manifest: which language a file is in, whether tree-sitter parses it and
// under which back-end dialect, whether the language counts for the architecture and whether it
// is data only. The manifest is carried inside the program and decoded once, on first use.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivane::sourcelang {

// A language identifier ("typescript", "go", ...); "unknown" for a path no entry matches.
using ID = std::string;
inline constexpr std::string_view kUnknown = "unknown";

struct TreeSitterInfo {
  std::string PackageName;
  std::string ExportName;
  std::string BackendDialect;
};

// One manifest row.
struct SourceLanguageDefinition {
  std::string SourceLanguage;
  std::string MonacoLanguage;
  std::vector<std::string> Extensions;  // without the leading "."
  std::vector<std::string> Filenames;   // whole file names, lower case
  bool Architecture = false;
  bool TranslationEligible = false;
  bool HasTreeSitter = false;
  TreeSitterInfo TreeSitter;
};

// One tree-sitter entry of the manifest.
struct TreeSitterGrammar {
  ID SourceLanguage;
  std::string Dialect;  // the trimmed back-end dialect
  std::vector<std::string> Extensions;
  std::vector<std::string> Filenames;
};

// The manifest rows in manifest order.
const std::vector<SourceLanguageDefinition>& SourceLanguageDefinitions();

ID FromPath(std::string_view path);
// The language of a path from the manifest (same as FromPath).
ID LanguageFromPath(std::string_view path);
bool IsArchitecture(std::string_view id);
bool IsDataOnly(std::string_view id);
bool IsDataOnlySourcePath(std::string_view path);
std::pair<TreeSitterGrammar, bool> TreeSitterForPath(std::string_view path);
bool IsTreeSitterPath(std::string_view path);
bool IsStaticAnalysisPath(std::string_view path);
std::vector<TreeSitterGrammar> TreeSitterGrammars();

namespace detail {
// The manifest entry for a path (file names first, then extensions), optionally only among
// entries with a back-end dialect; null when none matches.
const SourceLanguageDefinition* definitionForPath(std::string_view path, bool grammar_only);
}  // namespace detail

}  // namespace tessivane::sourcelang
