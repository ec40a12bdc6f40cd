#include "services/contractchecks/contract_regressions.h"

#include <unordered_set>

namespace tessivane::services {

std::set<std::string> failingRuleIDsForRoot(const ContractChecksService* svc,
                                            std::string_view root) {
  if (!svc) return {};
  const auto ids = svc->failingRuleIDsForRoot(root);
  return {ids.begin(), ids.end()};
}

void evaluateImpactedRegressionsInWorkspaceWithTargets(
    const base::Context& ctx, ContractChecksService* svc, std::string_view root,
    std::string_view workdir, const std::vector<std::string>& changed,
    const std::optional<std::set<std::string>>& baseline,
    const std::optional<std::set<std::string>>& preexisting_orphans,
    const core::TargetRuleFixBinding* targets, int limit, RuleRegressionReport* report) {
  if (!report) return;
  if (!svc) {
    report->Summary.RulesError++;
    report->Summary.ErrorDetails.push_back("contract checks service is unavailable");
    return;
  }
  std::unordered_set<std::string> known;
  if (baseline) known.insert(baseline->begin(), baseline->end());
  std::unordered_set<std::string> orphans;
  if (preexisting_orphans) orphans.insert(preexisting_orphans->begin(), preexisting_orphans->end());
  *report = svc->evaluateImpactedRegressionsInWorkspaceWithTargets(
      ctx, root, workdir, changed, known, preexisting_orphans ? &orphans : nullptr, targets,
      limit);
}

}  // namespace tessivane::services
