// The contract checks service and the verification orchestrator of the launch project: built at
// start-up, stopped first at quit.
#pragma once

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/data/project_pool.h"

namespace tessivane::services {
class ContractChecksService;
}

namespace tessivane::app {

class Verification {
 public:
  // Builds the service over the project database and the root's indexer, runs its start-up hook,
  // and puts one orchestrator over it; every step is logged.
  static std::unique_ptr<Verification> Start(const base::Context& ctx,
                                             data::ProjectPoolPtr projects,
                                             const std::string& root);
  ~Verification();
  // The orchestrator's shutdown first, then the service's (with its brief rule flush); once.
  void Stop();
  // The contract checks service the orchestrator runs over.
  std::shared_ptr<services::ContractChecksService> ContractChecks() const;

 private:
  struct State;
  explicit Verification(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tessivane::app
