// Decision nodes: branch a flow on a fact earlier nodes produced ("match" or "default"), without
// a model.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"

namespace tessivane::services {

class decisionExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;

  // Facts that other parts of the service know; unset, they answer "no".
  // The coding-agent card that disputed its rule, and whether one did.
  std::function<std::pair<std::string, bool>(agentloop::Engine&)> ruleDispute;
  // The number of sealed UI proof clauses of one task's contract, or of the whole run ("" task).
  std::function<base::Result<int>(agentloop::Engine&, const std::string& task)> uiProofClauses;
};

// The truth of a fact for a node, with its evidence text.
std::pair<bool, std::string> decisionFactValue(const decisionExecutor& ex, agentloop::Engine& e,
                                               const agentloop::Node& node,
                                               const std::string& fact);

// The scope key of a node's verify report: its trimmed parent, else its task prefix ("t3"),
// else "run".
std::string verifyReportScopeKey(const agentloop::Node& node);
// The cleaned relative workspace paths under every "touched:" key, sorted, without duplicates.
std::vector<std::string> workspaceTouchedFiles(const nlohmann::json& blackboard);

}  // namespace tessivane::services
