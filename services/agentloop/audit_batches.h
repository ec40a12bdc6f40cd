// What the proof-audit gate holds a model's batch replies against: the clauses each batch
// supplied, the host's completion of the selections, the binding of the audit to the host's own
// derivations, canonical citations, the target-rule fix capability and the aggregate lineage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/error.h"
#include "services/agentloop/audit_document.h"
#include "services/agentloop/audit_projection.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

struct contractRulesAuditBatchExpectation {
  int64_t Index = 0, Count = 0;
  std::vector<std::string> ClauseIDs;

  base::Status validate(const contractRulesProofAudit& audit) const;
};

base::Result<contractRulesAuditBatchExpectation> newContractRulesAuditBatchExpectation(
    std::string_view prompt);
std::vector<std::string> missingContractRulesAuditBatchClauses(
    const contractRulesAuditBatchExpectation& expectation, const contractRulesProofAudit& audit);
std::optional<contractRulesProofRefinement> contractRulesAuditProofRefinement(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate);
contractRulesProofAudit completeContractRulesAuditSelections(
    const contractRulesAuditProjection& projection, contractRulesProofAudit audit);
base::Status validateContractRulesAuditBatchSelections(
    const contractRulesAuditProjection& projection, const contractRulesProofAudit& audit);
contractRulesProofAudit bindContractRulesProofAuditToHost(
    const std::string& scope, const std::string& task_id, bool aggregate,
    contractRulesProofAudit audit, const agentloop::SealedTaskContract& contract,
    const contractRulesFreshSnapshot& snapshot);
base::Result<contractRulesProofAudit> canonicalizeContractRulesProofAuditCitationsAfterSelection(
    const agentloop::SealedTaskContract& contract, contractRulesProofAudit audit,
    const contractRulesFreshSnapshot& snapshot);
base::Status contractRulesValidateTargetRuleFixCapability(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const agentloop::SealedTaskContract& contract);
bool contractRulesSameContractClauseSet(const std::vector<agentloop::ContractClause>& a,
                                        const std::vector<agentloop::ContractClause>& b);

}  // namespace tessivane::services
