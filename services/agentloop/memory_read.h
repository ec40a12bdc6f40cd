// Memory read nodes: prior project memory for the run's goal from the memory service, put into
// the node's outputs and on the blackboard for later nodes; an unreachable service never fails
// the run.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/http_client.h"
#include "services/contractchecks/contract_regressions.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

class memoryReadExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
  base::Result<std::string> recall(const base::Context& ctx, const std::string& project,
                                   const std::string& query) const;

  std::shared_ptr<guardian::Guardian> g;
  std::string defaultProject;
  std::string apiURL;
  std::string apiKey;
  std::shared_ptr<base::HttpClient> httpClient;
};

// The recalled text of a search answer: each result's keypath line and content, separated by
// blank lines; an answer that is not such an object, trimmed.
std::string summarizeRecalledMemory(std::string_view raw);

// Folds one report into the running totals under "services/agentloop/merge-stats".
void recordLoopMergeStats(const agentloop::ValidateContext& vc, const RuleRegressionReport& rep);

}  // namespace tessivane::services
