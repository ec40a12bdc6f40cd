// The "record_dynamic_evidence" card: runs every resolved proof carrier the Guardian proof audit
// requires inside the validation workspace under the grader environment, checks that each shows
// its exact target ran and passed, and writes the signed dynamic evidence of the scope; and the
// checks every later reader applies to that evidence against the proof graph.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/error.h"
#include "services/agentloop/changed_closure_gate.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

// A failed proof with the disposition it reports.
struct contractRulesDynamicEvidenceError : base::ErrorDetail {
  std::string Disposition;
  std::string Detail;
  std::string Error() const { return Detail.empty() ? "dynamic proof evidence failed" : Detail; }
};
base::Error newContractRulesDynamicEvidenceError(std::string disposition, std::string detail);
agentloop::ValidationResult contractRulesDynamicValidationFailure(const std::string& validator,
                                                                  const base::Error& err);

base::Status validateContractRulesDynamicEvidenceForGraph(const std::string& scope,
                                                          const std::string& task_id,
                                                          bool aggregate,
                                                          const agentloop::Graph* graph,
                                                          const contractRulesBundle& bundle);
base::Status validateContractRulesCarrierDynamicEvidenceEntry(
    const std::string& clause_id, const std::string& kind,
    const std::vector<agentloop::ResolvedProofCarrierComponent>& components,
    const contractRulesDynamicEvidenceEntry& entry);
base::Status validateContractRulesDynamicEvidenceEntryForGraph(
    const std::string& scope, const std::string& task_id, bool aggregate,
    const agentloop::Graph* graph, const contractRulesDynamicEvidenceEntry& entry,
    const agentloop::SealedTaskContract& contract);
base::Status validateContractRulesBoundDynamicEntry(const agentloop::SealedTaskContract& contract,
                                                    const contractRulesDynamicEvidenceEntry& entry);
std::string contractRulesCanonicalValidationCommand(std::string_view command);
base::Status contractRulesValidateDiscoveredSetExecution(std::string_view output,
                                                         const std::vector<std::string>& targets);
bool contractRulesSameProbeRequirements(const std::vector<agentloop::ContractProbeRequirement>& a,
                                        const std::vector<agentloop::ContractProbeRequirement>& b);
// Reads the scope's dynamic evidence through its receipt into the bundle and checks it.
base::Status contractRulesReadDynamicEvidenceArtifact(const agentloop::ValidateContext* vc,
                                                      const std::string& scope,
                                                      const std::string& task_id, bool aggregate,
                                                      const contractRulesSignerSource& signer,
                                                      contractRulesBundle& bundle);

agentloop::ValidatorRegistry::Factory newRequiredDynamicEvidenceFactory(
    commandPolicy policy, contractRulesSignerSource signer);

}  // namespace tessivane::services
