// Host proof-carrier candidates: the existing tests of a workspace that could carry the dynamic
// proof a sealed contract demands, classified lexically by the proof kinds their bodies can
// carry, each with the command that runs only that test and the changed symbols it reaches.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/proof_carriers.h"
#include "internal/agentloop/proof_map.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "internal/verify/pipeline/engine.h"

namespace tessivane::services {

// One file of the workspace rule-coverage inventory, as far as the candidates need it.
struct workspaceCoverageSource {
  std::string Path;
  std::string Status;  // "supported", "unsupported", ...
  std::string SHA256;
};

base::Result<std::vector<agentloop::ResolvedProofCarrierComponent>>
contractRulesHostProofCarrierCandidates(
    const std::string& workspace, const verify::pipeline::RunResult* run,
    const agentloop::SealedTaskContract& contract,
    const std::vector<agentloop::AffectedSymbol>& affected,
    const std::map<std::string, workspaceCoverageSource>& coverage);

std::vector<std::string> contractRulesRequiredDynamicProofKinds(
    const agentloop::SealedTaskContract& contract);

bool contractRulesTestSupportsProofKind(std::string_view kind, const std::string& test_file,
                                        const std::vector<std::string>& names,
                                        std::string_view language, std::string_view source,
                                        const std::vector<std::string>& calls,
                                        std::string_view clause_id,
                                        const agentloop::SealedTaskContract& contract);
bool contractRulesCandidateSupportsProofKind(
    std::string_view kind, const agentloop::SealedTaskContract& contract,
    const agentloop::ResolvedProofCarrierComponent& candidate, std::string_view clause_id);
bool contractRulesTestBodySupportsProofKind(std::string_view kind, std::string_view language,
                                            std::string_view source,
                                            const std::vector<std::string>& calls);

bool contractRulesTestHasPropertyDriver(std::string_view source,
                                        const std::vector<std::string>& calls);
bool contractRulesTestHasNonVacuousOracle(std::string_view source);
bool contractRulesTestHasIntegrationBoundary(const std::vector<std::string>& calls);
bool contractRulesTestHasAnyCall(const std::vector<std::string>& calls,
                                 const std::vector<std::string_view>& names);
int contractRulesTestCallCount(const std::vector<std::string>& calls, std::string_view name);
int contractRulesTestProductionCallCount(const std::vector<std::string>& calls);

bool contractRulesProofCarrierTargetMatches(std::string_view target, const std::string& test_file,
                                            const std::vector<std::string>& names);
// (command, target); both empty when the test cannot be run alone for that kind.
std::pair<std::vector<std::string>, std::string> contractRulesProofCarrierCommand(
    std::string_view runner_id, const std::string& path, const std::string& qualified_name,
    const std::string& test_name, std::string_view kind);
std::string contractRulesSpaceSeparatedTestName(std::string_view name);

}  // namespace tessivane::services
