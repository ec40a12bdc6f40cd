// The "guardian_proof_audit" card: a model audits, batch by batch and under bounded repairs,
// which fresh rules and proofs cover each sealed clause; the host binds, checks, probes, writes
// and signs the resulting proof audit.
#pragma once

#include "internal/agentloop/executor.h"
#include "services/agentloop/audit_document.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

inline constexpr std::string_view kGuardianVerifierLevel2 = "tessivane-verifier-level-2";

agentloop::ValidatorRegistry::Factory newGuardianProofAuditFactory(
    contractRulesSignerSource signer);

// The scope's proof audit read through its verified receipt, decoded and validated.
base::Result<contractRulesProofAudit> contractRulesReadProofAuditArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer, const contractRulesArtifacts& record,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot);

// Whether the aggregate contract was checked against the receipt-verified task seals, snapshots
// and audits of its owners (false when the check does not apply), or the first mismatch.
base::Result<bool> contractRulesValidateAggregateTaskProofLineage(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const contractRulesSignerSource& signer,
    const agentloop::SealedTaskContract& contract);

}  // namespace tessivane::services
