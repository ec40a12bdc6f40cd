// What every part of the code index exchanges: symbol and module records, the input and output of
// parsing one file, parse defects, and the shared rules for module names, line indexes, content
// normalisation and the stable identifiers and fingerprints of symbols.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/json_fwd.h"
#include "internal/core/semantic.h"
#include "internal/core/vocabulary.h"
#include "internal/sourcelang/sourcelang.h"

namespace tessivane::indexer::core {

using SymbolKind = std::string;

struct ParseDefect {
  std::string Kind;
  int64_t StartByte = 0;
  int64_t EndByte = 0;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string Witness;
};

struct ModuleRecord {
  std::string ID;
  std::string Name;
  std::string DisplayName;
  std::string Path;
  int64_t FileCount = 0;
  int64_t SymbolCount = 0;
};

struct SymbolRecord {
  std::string SymbolID;
  std::string ModuleID;
  std::string ParentSymbolID;
  std::string Name;
  SymbolKind Kind;
  bool Exported = false;
  bool IsDefaultExport = false;
  std::string NodeKind;
  std::string LogicKind;
  std::string SystemKind;
  sourcelang::ID Language;
  std::string FilePath;
  std::string FileURI;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  int64_t ColumnStart = 0;
  int64_t ColumnEnd = 0;
  std::string Signature;
  std::vector<std::string> Effects;
  bool Pure = false;
  std::string SourceSnippet;
  std::string SourceFingerprint;
  std::optional<core::ParseDefect> ParseDefect;
  // Body facts of a function, method or UI component (shared with the parse that produced them).
  std::shared_ptr<const ::tessivane::core::FunctionFacts> Facts;
};

struct ParseInput {
  std::string Text;
  std::string RelativePath;
  std::string FileURI;
};

struct ParseOutput {
  ModuleRecord Module;
  std::vector<SymbolRecord> Symbols;
  // The file's semantic model; absent when the parse built none (the fallback parse).
  std::shared_ptr<::tessivane::core::SemanticFile> Semantic;
  std::vector<std::string> Imports;
};

// The JSON documents of the records, keys in field order, empty optional keys left out.
base::OrderedJson ToJSON(const ParseDefect& d);
base::OrderedJson ToJSON(const ModuleRecord& m);
base::OrderedJson ToJSON(const SymbolRecord& s);

// The tree-sitter parse's outcome: "success", "recovered", "no-symbols", "failed", "unavailable".
using TreeSitterParseStatus = std::string;
bool Extracted(std::string_view status);

struct TreeSitterParseResult {
  ParseOutput Output;
  std::vector<std::string> Imports;
  TreeSitterParseStatus Status;
};
using TreeSitterParseFunc = std::function<TreeSitterParseResult(const ParseInput&)>;
// Installs the tree-sitter parse (once, at program start); a later call replaces it.
void RegisterTreeSitterParser(TreeSitterParseFunc parse);
// The registered parse's result; an empty result with "unavailable" while none is registered.
TreeSitterParseResult treesitterParse(const ParseInput& input);
uint64_t TreeSitterParseCalls();

std::string ModuleNameFromPath(std::string_view path);
std::string ModuleDisplayName(std::string_view name);
// The label of a file's module entry: a test-folder label ("Button Tests"), "Home Page" or a route
// label for app-router page files, else the module's display name.
std::string FileDisplayLabel(std::string_view path);
bool IsNextAppRouterPageFile(std::string_view path);
bool IsNextAppRouterHomePage(std::string_view path);
sourcelang::ID LanguageFromPath(std::string_view path);
bool IsStaticAnalysisPath(std::string_view path);

class LineIndex {
 public:
  std::vector<int64_t> Starts;  // byte offsets where lines begin; the first is 0
  // The 1-based line holding the offset (1 for offsets at or below 0, the last line past the end).
  int64_t LineAt(int64_t offset) const;
};
LineIndex NewLineIndex(std::string_view text);
int64_t LineFromIndex(std::string_view text, int64_t offset);

std::string NormalizeContent(std::string_view text);
std::string NormalizeRelativePathForAddress(std::string_view path);
std::string NormalizeSignatureForAddress(std::string_view signature);
std::string BuildCanonicalAddressLine(std::string_view language, std::string_view path,
                                      std::string_view kind, std::string_view name,
                                      std::string_view signature);
std::string ComputeStableSrcID(std::string_view address_line);
std::string ComputeStableSrcIDFromParts(std::string_view language, std::string_view path,
                                        std::string_view kind, std::string_view name,
                                        std::string_view signature);
std::string FingerprintStableSrcID(std::string_view text);
std::string FingerprintSourceSnippet(std::string_view text);
std::string SHA256Utf8(std::string_view text);

namespace detail {
std::string prefixedBase36(std::string_view prefix, std::string_view text, size_t count);
}  // namespace detail

}  // namespace tessivane::indexer::core
