// The links of the contract-rules proof chain after the Guardian proof audit: the working set of
// records the checked reads fill for one scope, the "evaluate_changed_closure" card that turns the
// audit's carrier selections into a signed resolved proof-carrier set, and the checked reads
// later cards use to take the audit and the carrier set back.
#pragma once

#include <optional>
#include <string>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/proof_carriers.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "services/agentloop/audit_document.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/dynamic_evidence.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

// The records of one scope as the checked reads fill them, in order.
struct contractRulesBundle {
  contractRulesArtifacts Artifacts;
  agentloop::SealedTaskContract Contract;
  contractRulesFreshSnapshot Snapshot;
  std::optional<contractRulesProofAudit> Audit;
  std::optional<agentloop::ResolvedProofCarrierSet> Carriers;
  std::optional<contractRulesDynamicEvidence> Dynamic;
};

// The validation disposition of a proof-map validation error: "tampered" gives
// "invalid_attestation", "stale_source" and "missing_source" "stale_index",
// "unsupported_verifier" "verification_unavailable", anything else "coverage_gap".
std::string contractRulesProofMapFailureDisposition(const base::Error& err);

base::Status resolveContractRulesProofCarriers(const std::string& scope, const std::string& task_id,
                                               bool aggregate, contractRulesBundle& bundle);
base::Status decodeResolvedProofCarrierSet(std::string_view bytes, const std::string& scope,
                                           const std::string& task_id, bool aggregate,
                                           contractRulesBundle& bundle);
base::Status contractRulesReadProofAuditArtifact(const agentloop::ValidateContext* vc,
                                                 const std::string& scope,
                                                 const std::string& task_id, bool aggregate,
                                                 const contractRulesSignerSource& signer,
                                                 contractRulesBundle& bundle);
base::Status contractRulesReadCarrierSetArtifact(const agentloop::ValidateContext* vc,
                                                 const std::string& scope,
                                                 const std::string& task_id, bool aggregate,
                                                 const contractRulesSignerSource& signer,
                                                 contractRulesBundle& bundle);

// Reads the seal, the fresh snapshot, the audit and (when asked) the carrier set of the scope
// into a bundle; the error is the first read's failure.
base::Result<contractRulesBundle> contractRulesReadBundle(const agentloop::ValidateContext* vc,
                                                          const contractRulesScope& scope,
                                                          const contractRulesSignerSource& signer,
                                                          bool with_carriers);

agentloop::ValidatorRegistry::Factory newEvaluateChangedClosureFactory(
    contractRulesSignerSource signer);

}  // namespace tessivane::services
