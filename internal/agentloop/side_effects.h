// Guards of a coder attempt besides protected files: destructive rewrites of existing sources
// (found against a snapshot taken before the agent ran and written back from it) and the tool
// side effects (caches, regenerated toolchain artifacts, new lock files) that are tolerated
// rather than treated as out-of-scope edits. Restores write through the workspace root without
// following links.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

using ExistingFileSnapshot = std::map<std::string, std::string>;

ExistingFileSnapshot SnapshotExistingFiles(std::string_view root,
                                           const std::vector<std::string>& paths);
std::set<std::string> snapshotExistingPathSet(std::string_view root,
                                              const std::vector<std::string>& paths);
std::vector<std::string> destructiveSourceRewritePaths(std::string_view root,
                                                       const ExistingFileSnapshot& snapshot);
// The paths written back (sorted); a caller that needs every restore compares the lists.
std::vector<std::string> restoreSourceFiles(std::string_view root,
                                            const ExistingFileSnapshot& snapshot,
                                            const std::vector<std::string>& paths);
bool isDestructiveSourceRewrite(std::string_view oldContent, std::string_view newContent);
int nonblankLineCount(std::string_view text);
std::vector<std::string> removePaths(const std::vector<std::string>& list,
                                     const std::vector<std::string>& remove);
bool isToolCacheSideEffectPath(std::string_view path);
std::vector<std::string> toolCacheSideEffectPaths(const std::vector<std::string>& paths);
bool IsToolchainRegeneratedArtifactPath(std::string_view path);
std::vector<std::string> generatedNPMLockfileSideEffectPaths(
    const std::vector<std::string>& paths, const std::map<std::string, mode_t>& existedBefore,
    const std::set<std::string>& scope);

}  // namespace tessivane::agentloop
