// How the verification orchestrator is joined to the rest of the application: the contract
// checks service as the orchestrator reaches it, and the neighbours its stats, telemetry and
// results go to.
#pragma once

#include <memory>

#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {

class ContractChecksService;
class VerifyOrchestrator;

// The contract checks service as the orchestrator reaches it; null for a null service.
std::shared_ptr<ContractChecksForVerify> ContractChecksForVerifyOf(
    std::shared_ptr<ContractChecksService> svc);

// The orchestrator as the contract checks service's `VerifyOrchestrator` (`RunFile` with the
// request's cause on its context, `UpdateRulesForWorkspaceFiles`); null for a null orchestrator.
// Once the orchestrator is gone both answer "verification pipeline is unavailable".
std::shared_ptr<VerifyOrchestrator> VerifyOrchestratorFor(std::shared_ptr<Orchestrator> o);

// The application's neighbours as orchestrator options: "verify:updated" through the
// application's event emitter, the system-activity recorder, the verification event hub, the
// project's attestation signer for pass producers, and the anonymous project key in telemetry.
// Fields already set in `base` are kept.
OrchestratorOptions AppOrchestratorOptions(OrchestratorOptions base = {});

}  // namespace tessivane::services
