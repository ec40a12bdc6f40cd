// The agent-loop run service of the desktop program: built after the contract checks service,
// wired to it, the project's governance rules and the locked-file lookup, stopped before it.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/data/project_pool.h"

namespace tessivane::services {
class ContractChecksService;
class AgentLoopService;
}

namespace tessivane::app {

class AgentLoop {
 public:
  // Builds the service over the default runs folder, installs the contract gate over
  // `contractChecks` (none when null), the governance rules of the launch project `root` and the
  // locked-file lookup of the agent context, and runs the service's start-up; every step is
  // logged.
  static std::unique_ptr<AgentLoop> Start(const base::Context& ctx, data::ProjectPoolPtr projects,
                                          const std::string& root,
                                          std::shared_ptr<services::ContractChecksService>
                                              contractChecks);
  ~AgentLoop();
  // Waits for the service's tasks (runs, pumps, start-up work), then takes back the process-wide
  // hooks it installed, in reverse order; once.
  void Stop();
  // The service while it runs; null once stopped.
  services::AgentLoopService* Service() const;

 private:
  struct State;
  explicit AgentLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The launch project a workdir belongs to: the root itself, a folder beneath it, or a linked git
// worktree of the root's repository. Anything else belongs to no launch project.
bool belongsToLaunchProject(const std::string& root, const std::string& workdir);

}  // namespace tessivane::app
