// The task UI-proof rule book: proof requirements recomputed from a planned task or from the
// stamps of a compiled graph, the UI-proof clauses of a task and of a whole graph, proof-scope
// membership, and the success-path rules over a compiled graph (which edges a success path may
// follow, and whether a task or a card lies on, gates or can be bypassed by a start-to-completion
// path). Every operation is a pure function of its arguments.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/agentloop/planned_task.h"
#include "internal/agentloop/task_proof_requirements.h"
#include "internal/base/error.h"

namespace tessivane::services {

using TaskProofRequirements = std::vector<agentloop::TaskProofRequirement>;

// The host's requirements for a stamp; the stamped list, when present, must equal them.
base::Result<TaskProofRequirements> canonicalTaskProofRequirementsFromStamp(
    const std::string& task_id, const std::vector<std::string>& contract,
    const std::vector<std::string>& static_contract, const nlohmann::json& stamped,
    bool stamped_present);
bool sameTaskProofRequirements(const TaskProofRequirements& a, const TaskProofRequirements& b);
base::Result<TaskProofRequirements> plannedTaskProofRequirements(const agentloop::PlannedTask& t);
base::Result<TaskProofRequirements> compiledTaskProofRequirements(const agentloop::Graph* graph,
                                                                  const std::string& task_id);

std::vector<std::string> uiProofClauses(const TaskProofRequirements& requirements);
base::Result<std::vector<std::string>> plannedTaskUIProofClauses(const agentloop::PlannedTask& t);
base::Result<std::vector<std::string>> compiledTaskUIProofClauses(const agentloop::Graph* graph,
                                                                  const std::string& task_id);
base::Result<std::vector<std::string>> compiledGraphUIProofClauses(const agentloop::Graph* graph);
// Trimmed, blanks and repeats dropped, first order kept.
std::vector<std::string> uniqueBrowserProofClauses(const std::vector<std::string>& clauses);

std::vector<std::string> compiledTaskIDs(const agentloop::Graph* graph);
std::vector<agentloop::NodePtr> compiledTaskNodes(const agentloop::Graph* graph,
                                                  const std::string& task_id);
// A blank scope is the aggregate scope of the run.
bool compiledNodeMatchesProofScope(const agentloop::Node* node, const std::string& scope);
std::string uiProofScopeDescription(const std::string& scope, const std::string& task_id,
                                    bool aggregate);

std::vector<std::string> compiledStartCardIDs(const agentloop::Graph* graph);
std::vector<std::string> compiledCompletionGateIDs(const agentloop::Graph* graph);

bool compiledSuccessPathExistsAvoiding(const agentloop::Graph* graph, const std::string& from,
                                       const std::string& to, const std::set<std::string>& avoid);
bool compiledSuccessPathExistsWithoutNode(const agentloop::Graph* graph, const std::string& from,
                                          const std::string& to, const std::string& avoid);
// Whether the edge is the branch of a contract.ui_required decision taken when no UI proof is
// required.
bool edgeSkipsUIByContract(const agentloop::Graph* graph, const agentloop::Edge& edge);

bool compiledTaskCanReachCompletion(const agentloop::Graph* graph,
                                    const std::vector<std::string>& starts,
                                    const std::vector<std::string>& completions,
                                    const std::vector<agentloop::NodePtr>& task_nodes);
bool compiledTaskGatesCompletion(const agentloop::Graph* graph,
                                 const std::vector<std::string>& starts,
                                 const std::vector<std::string>& completions,
                                 const std::vector<agentloop::NodePtr>& task_nodes);
bool compiledCardGatesCompletion(const agentloop::Graph* graph,
                                 const std::vector<std::string>& starts,
                                 const std::vector<std::string>& completions,
                                 const std::string& card_id);
bool compiledCardIsReachableOnSuccessPath(const agentloop::Graph* graph,
                                          const std::string& card_id);

}  // namespace tessivane::services
