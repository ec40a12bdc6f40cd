// The contract checks service and the verification orchestrator of the launch project: built at
// start-up, stopped first at quit.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/data/project_pool.h"

namespace tessivane::services {
class ContractChecksService;
class VerifyService;
class WorkspaceVerifyService;
}

namespace tessivane::app {

class Verification {
 public:
  // Builds the service over the project database and the root's indexer, runs its start-up hook,
  // puts one orchestrator over it, and builds the worktree verification service and the verify
  // service over both; every step is logged.
  static std::unique_ptr<Verification> Start(const base::Context& ctx,
                                             data::ProjectPoolPtr projects,
                                             const std::string& root);
  ~Verification();
  // The worktree verification service's shutdown first (its sessions' last catch-up), then the
  // orchestrator's, then the contract checks service's (with its brief rule flush); once.
  void Stop();
  // The contract checks service the orchestrator runs over.
  std::shared_ptr<services::ContractChecksService> ContractChecks() const;
  // The overlays of agent runs working in isolated worktrees: what tracks those runs hands them
  // here.
  std::shared_ptr<services::WorkspaceVerifyService> WorkspaceVerify() const;
  // Scans, stats and function states of the launch project and of agents' worktrees.
  std::shared_ptr<services::VerifyService> Verify() const;

 private:
  struct State;
  explicit Verification(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessivane::app
