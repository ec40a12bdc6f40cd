// Frozen target rules judged against a copy of the project: the confined readers of a copy's
// files (links followed only while they stay inside the copy), the scope window read from a
// copy, and the rule text that asks whether an earlier verifier finding was resolved.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

// Files read from a copy are regular files of at most this many bytes.
inline constexpr size_t kMaxCopyFileBytes = 4194304;
// Links followed while resolving one path.
inline constexpr int kMaxCopyLinkRewrites = 32;

// "this kind of rule cannot be read from a copy of the project"
const base::Error& errTargetScopeUnreadable();

struct copyScopeWindow {
  std::string text;        // the whole file, or the symbol's evaluation window
  std::string judgeText;   // what the judge reads
  std::string numbered;    // the window with line numbers
  int judgeFirstLine = 1;  // -1: judgeText is already numbered
  lineRange window;        // the window's first and last line
  std::optional<lineRange> symbolLines;
  std::string language;
  std::string symbolName;
  std::string symbolKind;
  std::vector<std::string> boundNames;
  judgeEvidence evidence;
};

// Builds judge evidence for a symbol of the copied file: (evidence cache rooted at the copy of
// the file, relative path, used bindings, symbol).
using copyEvidenceFn = std::function<judgeEvidence(fileEvidenceCache*, const std::string&,
                                                   const std::vector<core::FunctionDependency>&,
                                                   const indexer::core::SymbolRecord&)>;

// The rule's file or symbol scope read from the copy in `copy`.
base::Result<copyScopeWindow> readTargetScopeWindow(std::string_view copy,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID,
                                                    std::string_view filePath,
                                                    const copyEvidenceFn& evidence = {});
// The text of a regular file inside `root`; a link is followed only while it stays inside.
base::Result<std::string> readFileInRoot(std::string_view root, std::string_view path);
// The path inside `root` that the links on `path` lead to.
base::Result<std::string> linkedFileInRoot(std::string_view root, std::string_view path);
// An index snapshot of one file of the copy, parsed on its own.
IndexSnapshotPtr singleFileSnapshot(std::string_view copy, std::string_view path,
                                    std::string_view text);
// The rule that asks whether the verifier's earlier finding is resolved.
std::string frozenExtractedFindingResolutionRule(std::string_view finding,
                                                 std::string_view failureDetail);

}  // namespace tessivane::services
