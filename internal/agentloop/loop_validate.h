// Validation of authored loops: the configuration rules of one node, the data contracts between
// nodes, the write-tester rule, strict validation (ending in a trial compile) and lint warnings.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// `spec` may be null.
base::Status ValidateLoopSpecStrict(const LoopSpec* spec, const StrictValidation& opts);
std::vector<std::string> LintSpecWarnings(const LoopSpec* spec);
base::Status lintSpecGraph(const LoopSpec& spec, const StrictValidation& opts);

base::Status ValidateNodeConfiguration(const StrictValidation& opts, const NodeYAML& node);
base::Status validateNodeConfiguration(const std::set<std::string>& roles,
                                       const std::set<std::string>& validator_types,
                                       const std::set<std::string>& kinds, const NodeYAML& node);
base::Status validatePiAgentNodeConfig(const NodeYAML& node);
bool nodeExtraHasMCPToolCandidate(const nlohmann::json& extra);
base::Status ValidateWriteTesterRule(const LoopSpec* spec);
bool isTesterNodeYAML(const NodeYAML& node);

// Data contracts.
bool PublishesJSON(const std::optional<OutputContract>& c);
base::Status validateNodeDataContracts(const NodeYAML& node);
base::Status validateOutputContractShape(const std::string& id, const OutputContract& c);
std::optional<std::string> jsonOutputCapable(const NodeYAML& node);
base::Status validateDataContracts(const LoopSpec& spec);
std::vector<std::string> dataContractWarnings(const LoopSpec& spec);
bool authoredReviewFeedsVerdictGate(const std::map<std::string, const NodeYAML*>& by_id,
                                    const NodeYAML& node);

struct keyedReference {
  std::string from, key;
};
std::vector<keyedReference> keyedReferences(const NodeYAML& node);

struct contractGraph {
  std::vector<std::string> starts;
  std::map<std::string, std::vector<std::string>> succ, pred;
  bool reachable(const std::string& target, const std::string& avoid) const;
};
contractGraph newContractGraph(const LoopSpec& spec);

}  // namespace tessivane::agentloop
