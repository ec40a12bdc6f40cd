// Whether the output of a proof carrier or an approved test shows that the very target it names
// ran and passed: race proofs, exactly selected Node test carriers, Go and Node TAP runs, other
// runners, host-seeded Go suites and the attestation of goal-authored Go suites.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/planned_validation.h"
#include "internal/agentloop/proof_carriers.h"
#include "internal/base/error.h"
#include "services/agentloop/dynamic_evidence.h"

namespace tessivane::services {

base::Status contractRulesCarrierCommandSupportsProofKind(
    const agentloop::ResolvedProofCarrierComponent& component);
base::Status contractRulesObservedCarrierExecution(
    std::string_view output, const agentloop::ResolvedProofCarrierComponent& component);
base::Status contractRulesObservedTestExecution(const std::vector<std::string>& parts,
                                                std::string_view output,
                                                const agentloop::PlannedValidation& validation);
bool contractRulesHierarchicalTargetReported(std::string_view output, std::string_view target);
base::Status contractRulesObservedHostSeededGoSuiteExecution(std::string_view output);
// (package argument, evidence file name)
base::Result<std::pair<std::string, std::string>> contractRulesGoalAuthoredGoSuitePackageArg(
    const agentloop::PlannedValidation& validation);
// (canonical text, parts)
base::Result<std::pair<std::string, std::vector<std::string>>>
contractRulesGoalAuthoredGoSuiteAttestationCommand(const agentloop::PlannedValidation& validation);
base::Status contractRulesValidateGoalAuthoredGoSuiteAttestation(
    const std::vector<std::string>& discovered,
    const std::optional<contractRulesGoalAuthoredGoSuiteAttestation>& attestation,
    const agentloop::PlannedValidation& validation);

}  // namespace tessivane::services
