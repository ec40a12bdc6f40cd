// The file-block reply protocol: a coding model's reply carries whole files and deletions
// between marker lines. Parsing, the salvage of a reply that wrapped one whole file in a fence,
// turning tool writes back into protocol text, the path confinement every writer of agent output
// uses, and the guarded application of a reply to a workspace.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct FileBlock {
  std::string Path;     // exactly as the model wrote it, trimmed
  std::string Content;  // the complete new file content; empty for a deletion
  bool Delete = false;

  bool operator==(const FileBlock&) const = default;
};

// The blocks of a reply in their order in the text; never fails, a reply without blocks gives
// an empty list.
std::vector<FileBlock> ParseFileBlocks(std::string_view reply);

// Removes end-marker and file/delete header lines from content; returns the content and the
// number of removed lines (content without "<<<" or without such lines comes back unchanged).
std::pair<std::string, int> StripProtocolMarkerLines(std::string_view content);

// A reply whose single closed fence holds one whole source file, matched to exactly one of the
// candidate paths by the fence language. Returns (path, content) on success.
std::optional<std::pair<std::string, std::string>> SalvageFencedFileBlock(
    std::string_view reply, const std::vector<std::string>& candidates);

using PathPredicate = std::function<bool(const std::string& rel)>;
using ContentPredicate = std::function<bool(const std::string& rel, const std::string& content)>;

// What applying a reply did: workspace-relative paths in block order (repeats kept).
struct FileBlockApplication {
  std::vector<std::string> Applied;
  std::vector<std::string> KeptDeletions;
  std::vector<std::string> Skipped;
  // Blocks refused by the confinement checks (the relative path when it resolved, else the path
  // as the model wrote it). When any block is refused nothing is written.
  std::vector<std::string> Denied;
  std::optional<base::Error> Err;
};

// Applies the blocks of `reply` under `workspace`. Every block is checked first; one refused
// block refuses the whole reply (nothing written, the refusals listed in Denied, the first one's
// message as Err). Then each block is skipped (skip predicate, content-deny predicate on the
// marker-stripped content), kept (keep-deletion predicate) or applied. Absent predicates never
// fire.
FileBlockApplication ApplyFileBlocksGuardedScopedContent(std::string_view workspace,
                                                         std::string_view reply,
                                                         const PathPredicate& keep_deletion,
                                                         const PathPredicate& skip,
                                                         const ContentPredicate& content_deny);

// Lexically cleaned, trimmed path; "." becomes "". No other check.
std::string cleanEvidencePath(std::string_view path);
// Whether target is root or below it (both cleaned; root "/" holds every absolute path).
bool agentPathWithin(std::string_view root, std::string_view target);
// ".env" or ".env.*" except the example/sample/template/defaults/dist variants.
bool isSensitiveAgentWorkspacePath(std::string_view path);
// The clean workspace-relative form of a model-given path (a "file:" URL is accepted), or
// nullopt when it is empty or leaves the workspace.
std::optional<std::string> resolveWorkspaceRel(std::string_view workspace, std::string_view path);
// The path with every link of its existing ancestor resolved and the missing tail appended.
base::Result<std::string> resolveAgentExistingPath(std::string_view path);
// The link-resolved absolute target of workspace + rel when it stays inside the workspace.
std::optional<std::string> safeAgentWorkspacePath(std::string_view workspace, std::string_view rel);

// Protocol text for files an agent's tools changed: a file block for every regular UTF-8 file,
// a deletion block for a vanished path that existed before.
base::Result<std::string> materializeWorkspaceFileProtocol(
    std::string_view workspace, const std::vector<std::string>& paths,
    const std::set<std::string>& preexisting);

namespace detail {
// The lines strictly inside a fence that wraps all non-blank lines, else the lines unchanged.
std::vector<std::string_view> stripWrappingFence(const std::vector<std::string_view>& lines);
}  // namespace detail

}  // namespace tessivane::agentloop
