// Git helpers the agent-loop service's rebase and merge nodes lean on: running git with optional
// locks off, the current branch, a rebase in progress, unmerged paths, committing a worktree,
// conflict-marker scans and path identity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::services {

// Runs git in `dir` with GIT_OPTIONAL_LOCKS=0; the combined output, and an error for a failed
// start or a non-zero exit.
struct GitOutput {
  std::string Output;
  base::Status Err;
};
GitOutput runGitCmd(const base::Context& ctx, std::string_view dir,
                    const std::vector<std::string>& args);

// The checked-out branch ("" for a detached head); "read project branch: <output>" on failure.
base::Result<std::string> gitCurrentBranch(const base::Context& ctx, std::string_view dir);
// The head name a rebase in progress recorded, trimmed; "" when none is in progress.
std::string agentRebaseBranch(const base::Context& ctx, std::string_view worktree);
base::Result<std::vector<std::string>> listConflictedPaths(const base::Context& ctx,
                                                           std::string_view dir);
base::Status ensureAgentWorktreeNotRebasing(const base::Context& ctx, std::string_view worktree);

struct WorktreeCommit {
  std::string Head;                // short head commit
  std::vector<std::string> Paths;  // committed paths
  bool NothingToCommit = false;
};
base::Result<WorktreeCommit> commitWorktree(const base::Context& ctx, std::string_view worktree,
                                            std::string_view message);

// A readable regular text file (no NUL in its first 8192 bytes, at most 2 MiB read) that still
// holds conflict markers.
bool scanConflictMarkers(std::string_view dir, std::string_view rel);
// Equal after cleaning, or after resolving links.
bool sameCleanPath(std::string_view a, std::string_view b);

}  // namespace tessivane::services
