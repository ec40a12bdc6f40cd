// Enforced guardrails: every task of a phase-mode graph ends in a gate that the project's unit
// tests (when a test command is known) and its rules validation must pass, and is followed by a
// workspace checkpoint. Every step looks for existing nodes and edges first, so enforcing twice
// changes nothing.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct GuardrailConfig {
  std::vector<std::string> TestCommand;  // program first; empty: no unit-test guard
  int TestTimeoutS = 0;                  // below 1: 600
  std::string RulesValidator;            // required
  std::optional<nlohmann::json> RulesParams;
  nlohmann::json FinalizeMemory;  // object; the finalize memory node's payload
};

base::Status EnforceGuardrails(Graph& g, const GuardrailConfig& cfg);

// Steps of one task.
std::string ensureGate(Graph& g, const NodePtr& task, base::Status* err);
base::Status wireLooseValidators(Graph& g, const std::string& task_id, const std::string& gate);
std::vector<std::string> executableChildren(const Graph& g, const std::string& task_id);
base::Status ensureGuardValidator(Graph& g, const std::string& task_id, const std::string& gate,
                                  const std::vector<std::string>& children, const std::string& id,
                                  const std::string& kind, const std::string& title,
                                  const std::string& type, const nlohmann::json& params);
base::Status ensureCheckpoint(Graph& g, const NodePtr& task, const std::string& gate);
std::pair<std::string, nlohmann::json> unitTestValidatorSpec(const GuardrailConfig& cfg);
bool hasEdge(const Graph& g, const std::string& from, const std::string& to, std::string_view type);

// {"validator":{"type":...,"params":...}}, params left out when absent or empty.
nlohmann::json validationSpec(const std::string& type, const nlohmann::json& params);

}  // namespace tessivane::agentloop
