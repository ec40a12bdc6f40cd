// The workspace verification service as the agents' status tool reaches it: the active project
// of the calling window, its verification stats and the state of each verified function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/verify_functions_repo.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_status.h"

namespace tessivane::services {

class VerifyService {
 public:
  // The project root of the window named in the context.
  using ProjectResolver = std::function<base::Result<std::string>(const base::Context&)>;

  VerifyService(std::shared_ptr<Orchestrator> orchestrator,
                std::shared_ptr<data::VerifyFunctionsRepo> functions, ProjectResolver resolver)
      : orchestrator_(std::move(orchestrator)),
        functions_(std::move(functions)),
        resolver_(std::move(resolver)) {}

  // The active project's root; "project resolver not wired" without a resolver.
  base::Result<std::string> active(const base::Context& ctx) const;
  base::Result<services::Stats> Stats(const base::Context& ctx) const;
  base::Result<std::vector<FunctionState>> FunctionStates(const base::Context& ctx) const;

 private:
  std::shared_ptr<Orchestrator> orchestrator_;
  std::shared_ptr<data::VerifyFunctionsRepo> functions_;
  ProjectResolver resolver_;
};

// The service as the agents' status tool reaches it.
std::shared_ptr<VerifyStatusService> NewVerifyStatusService(std::shared_ptr<VerifyService> svc);

}  // namespace tessivane::services
