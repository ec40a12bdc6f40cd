// Impacted-rule regressions of a candidate worktree: which of a project's contract rules the
// changed files reach, judged on the candidate, against the rules that already failed and the
// rules a run exists to fix.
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

struct RuleRegressionReport {
  RuleEvalSummary Summary;
  std::vector<RuleFailure> NewFailures;
  std::vector<RuleFailure> Preexisting;
  std::vector<std::string> PreexistingOrphanedRuleIDs;
  std::vector<std::string> EvaluatedRuleIDs;
  std::vector<std::string> IncompleteRuleIDs;
  std::vector<std::string> UnaffectedRuleIDs;
  std::vector<RuleFailure> TargetFailures;
  std::vector<RuleFailure> TargetUnchecked;
  std::vector<RuleFailure> TargetMissing;
  std::vector<std::string> RepairedRuleIDs;
};

// The identifiers of the root's enabled rules whose status is "failing"; empty without a
// service, a repository, or when listing fails.
std::set<std::string> failingRuleIDsForRoot(const ContractChecksService* svc,
                                            std::string_view root);

// Judges, on the candidate worktree, every enabled rule of the root whose file is among the
// changed files, and the target rules wherever they are; fills the report. Problems show in the
// report (errors, skipped rules), never as an error value. A negative limit means no limit.
void evaluateImpactedRegressionsInWorkspaceWithTargets(
    const base::Context& ctx, ContractChecksService* svc, std::string_view root,
    std::string_view workdir, const std::vector<std::string>& changed,
    const std::optional<std::set<std::string>>& baseline,
    const std::optional<std::set<std::string>>& preexisting_orphans,
    const core::TargetRuleFixBinding* targets, int limit, RuleRegressionReport* report);

}  // namespace tessivane::services
