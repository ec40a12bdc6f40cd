// Impacted-rule regressions of a candidate worktree for the agent-loop gates: the service's
// candidate-workspace gate behind the free functions the gates call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/core/vocabulary.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

// The identifiers of the root's enabled rules whose status is "failing"; empty without a
// service.
std::set<std::string> failingRuleIDsForRoot(const ContractChecksService* svc,
                                            std::string_view root);

// Judges, on the candidate worktree, the rules the changed files reach and the target rules,
// against `baseline` (none: no known failures); fills the report. Problems show in the report,
// never as an error value. A negative limit means no limit.
void evaluateImpactedRegressionsInWorkspaceWithTargets(
    const base::Context& ctx, ContractChecksService* svc, std::string_view root,
    std::string_view workdir, const std::vector<std::string>& changed,
    const std::optional<std::set<std::string>>& baseline,
    const std::optional<std::set<std::string>>& preexisting_orphans,
    const core::TargetRuleFixBinding* targets, int limit, RuleRegressionReport* report);

}  // namespace tessivane::services
