// Git rebase nodes: bring a run's linked worktree up to date with the project's branch. A rebase
// an agent has resolved is staged and continued, pending work is committed and the worktree's
// commits are rebased onto the project's head; conflicts are handed back to the coding agent,
// never aborted.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"

namespace tessivane::services {

// The agent identity's address on commits and rebases made for a run.
inline constexpr std::string_view kAgentGitEmail = "agent@tessivane.local";

struct loopRebaseResult {
  std::string baseBranch;
  std::string baseCommit;
  bool rebased = false;
  std::vector<std::string> conflicts;
};
nlohmann::ordered_json ToJSON(const loopRebaseResult& r);

class gitRebaseExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
};

struct loopSync {
  loopRebaseResult result;
  base::Status err;
};
loopSync syncLoopWorktree(const base::Context& ctx, std::string_view worktree,
                          std::string_view project_root);
bool linkedLoopWorktree(const base::Context& ctx, std::string_view worktree,
                        std::string_view project_root);
base::Error loopRebaseConflict(const std::vector<std::string>& paths);

// The process-wide merge lock of a repository (keyed by its cleaned, link-resolved path); the
// returned function releases it.
std::function<void()> lockRepoForMerge(std::string_view repo);

// Fails with the checkout-busy text when a git operation is in progress in the checkout or it has
// unmerged paths.
base::Status ensureCheckoutReadyForMerge(const base::Context& ctx, std::string_view checkout);

}  // namespace tessivane::services
