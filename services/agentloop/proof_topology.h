// The proof-topology preflight of a selected loop: before a run is built, the compiled graph must
// carry every approved task's proof obligations to a completion gate (seal, refresh, carrier in
// order and unavoidable) and, for tasks whose contract needs UI proof, exactly one visible
// ui_test card after the seal, before the carrier and after every workspace writer. Also the card
// classification rules the gates share and the remap of retired loop identifiers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/agentloop/planned_task.h"
#include "internal/base/error.h"
#include "services/agentloop/ui_proof.h"

namespace tessivane::services {

struct selectedLoopUIProofRequirement {
  std::string taskID;
  std::vector<std::string> clauses;
};

base::Status validateSelectedLoopProofTopology(const std::string& loop_id,
                                               const agentloop::Graph* graph,
                                               const std::vector<agentloop::PlannedTask>& tasks);
base::Result<std::vector<selectedLoopUIProofRequirement>> selectedLoopUIProofRequirements(
    const std::vector<agentloop::PlannedTask>& tasks);

struct compiledTaskProofPath {
  agentloop::NodePtr seal, refresh, carrier;
};
base::Result<compiledTaskProofPath> validateCompiledTaskProofPath(
    const agentloop::Graph* graph, const std::vector<std::string>& starts,
    const std::vector<std::string>& completions, const std::string& task_id,
    const TaskProofRequirements& requirements);
base::Status validateCompiledUIProofAfterWriters(const agentloop::Graph* graph,
                                                 const std::vector<std::string>& starts,
                                                 const std::vector<std::string>& completions,
                                                 const agentloop::NodePtr& seal,
                                                 const agentloop::NodePtr& ui_card,
                                                 const agentloop::NodePtr& carrier);

base::Result<agentloop::NodePtr> resolveVisibleUIEvidenceCard(const agentloop::Graph* graph,
                                                              const std::string& scope,
                                                              const std::string& task_id,
                                                              bool aggregate);
// `scope` is a task identifier, or empty for the aggregate scope.
base::Result<agentloop::NodePtr> resolveCompiledScopedValidatorCard(const agentloop::Graph* graph,
                                                                    const std::string& scope,
                                                                    const std::string& type);
base::Result<agentloop::NodePtr> resolveCompiledScopedProofCarrier(const agentloop::Graph* graph,
                                                                   const std::string& scope);
std::vector<std::string> compiledProofCarrierCards(const agentloop::Graph* graph,
                                                   const std::string& scope);
std::vector<std::string> compiledProofCarrierCardsOfType(const agentloop::Graph* graph,
                                                         const std::string& scope,
                                                         const std::string& type);
bool compiledAggregateDynamicEvidencePath(const agentloop::Graph* graph);
std::string validatorTypeForCompiledNode(const agentloop::Node* node);

// The identifier to use and a notice (empty when the identifier is not retired).
std::pair<std::string, std::string> resolveSelectedLoopID(const std::string& loop_id);

base::Error selectedLoopUIProofTopologyError(const std::string& loop_id, const std::string& task_id,
                                             const std::vector<std::string>& host_clauses,
                                             const base::Error& cause);
base::Error selectedLoopUIAggregateProofTopologyError(const std::string& loop_id,
                                                      const base::Error& cause);

}  // namespace tessivane::services
