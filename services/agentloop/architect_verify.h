// Probe requirements of a card's locked task contract and the source-grounded witness
// certificate every architect-supervisor pass needs, with its bounded repairs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/probe_requirements.h"
#include "services/agentloop/architect_supervisor.h"
#include "services/agentloop/probe_certificate.h"

namespace tessivane::services {

inline constexpr std::string_view kVerifierLevel2Model = "tessivane-verifier-level-2";

// The card's probe requirements (node output "task.contract"), sorted by identifier.
std::vector<agentloop::ContractProbeRequirement> lockedTaskContractProbeRequirements(
    const agentloop::ValidateContext* vc);
std::string supervisorProbeRequirementsPrompt(
    const std::vector<agentloop::ContractProbeRequirement>& reqs,
    const std::vector<probeCandidate>& candidates);
std::string candidateSection(const std::vector<agentloop::ContractProbeRequirement>& reqs,
                             const std::vector<probeCandidate>& candidates);

base::Result<agentloop::ValidationResult> supervisorPassResultWithProbeRepair(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const supervisorVerdict& v,
    const std::vector<agentloop::ContractProbeRequirement>& reqs, std::string_view joined,
    const std::vector<supervisorTestSource>& sources, const std::vector<probeCandidate>& candidates,
    std::string_view pass_text);
base::Result<supervisorVerdict> repairSupervisorProbeCertificate(
    const base::Context& ctx, const agentloop::ValidateContext& vc, const supervisorVerdict& v,
    std::string_view reason, const std::vector<agentloop::ContractProbeRequirement>& reqs,
    const std::vector<supervisorTestSource>& sources, const std::vector<probeCandidate>& candidates,
    const std::string& model);
std::pair<std::vector<supervisorProbeWitness>, bool> parseBareProbeWitnessList(
    std::string_view reply);
agentloop::ValidationResult incompleteSupervisorProbeResult(
    std::string_view reason, const std::vector<agentloop::ContractProbeRequirement>& reqs);

}  // namespace tessivane::services
