// The coding agent as a local process: the sandbox of hosts without agent containers. Each run
// starts the launch script in its own process group from a node folder, streams the agent's
// standard output, keeps the tail of its error output, stops it at the invocation's time limit
// (SIGTERM, then SIGKILL after a grace period) and reports the workspace files that changed,
// from an inventory taken before and after the run.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "services/agentloop/coding_agent.h"

namespace tessivane::services {

// Regular files under `root` (links and special files skipped, and the usual tool folders such
// as ".git" and "node_modules"), with a stamp of size and modification time. At most `limit`.
std::map<std::string, std::string> piWorkspaceInventory(const std::string& root,
                                                        size_t limit = 200000);
// Paths added, removed or restamped between the two inventories, in ascending order.
std::vector<std::string> piWorkspaceChanges(const std::map<std::string, std::string>& before,
                                            const std::map<std::string, std::string>& after);

class localPiAgentSandbox : public PiAgentSandbox, public piSessionCloser {
 public:
  // `state_dir` holds node folders; `cache_dir` is the agent's package cache (PI_CACHE_DIR).
  localPiAgentSandbox(std::string state_dir, std::string cache_dir, std::string bus_base);

  base::Result<PiAgentRun> RunPiAgent(const base::Context& ctx, const PiAgentInvocation& inv,
                                      const PiOutputWriter& out) override;
  // Removes the kept session folders of the run.
  void ClosePiSessions(const std::string& run_id) override;

  std::chrono::milliseconds grace{5000};

 private:
  std::string stateDir_;
  std::string cacheDir_;
  std::string busBase_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> sessions_;  // run -> session folders
};

}  // namespace tessivane::services
