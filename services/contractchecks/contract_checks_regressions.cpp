// Impacted-rule evaluation of a change, the regression report that separates new failures from
// old ones, and the baseline queries other services record before they change a project.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/verifywatch/verifywatch.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr size_t kReportListCap = 8;

void sortByID(std::vector<RuleFailure>& v) {
  std::stable_sort(v.begin(), v.end(),
                   [](const RuleFailure& a, const RuleFailure& b) { return a.ID < b.ID; });
}

std::unordered_set<std::string> idsWithStatuses(const data::ContractChecksRepo* repo,
                                                std::string_view root,
                                                const std::vector<std::string>& statuses) {
  std::unordered_set<std::string> out;
  if (!repo) return out;
  auto ids = repo->ListEnabledRuleIDsWithStatus(root, statuses);
  if (!ids) return out;
  for (auto& id : *ids) out.insert(std::move(id));
  return out;
}

}  // namespace

base::OrderedJson RuleRegressionReport::ToJSON() const {
  base::OrderedJson j;
  j["summary"] = Summary.ToJSON();
  auto list = [](const std::vector<RuleFailure>& v) {
    auto a = base::OrderedJson::array();
    for (const auto& f : v) a.push_back(f.ToJSON());
    return a;
  };
  j["newFailures"] = NewFailures.empty() ? base::OrderedJson(nullptr) : list(NewFailures);
  j["preexisting"] = Preexisting.empty() ? base::OrderedJson(nullptr) : list(Preexisting);
  return j;
}

std::vector<std::string> RuleRegressionReport::RepairedIn(
    const std::vector<std::string>& files) const {
  std::vector<std::string> out;
  if (repairedTargets.empty() && repairedBaseline.empty()) return out;
  std::unordered_set<std::string> set;
  for (const auto& f : files)
    if (!f.empty()) set.insert(normRel(f));
  out = repairedTargets;
  for (const auto& r : repairedBaseline)
    if (checkTouchesFiles(set, r)) out.push_back(r.ID);
  return out;
}

void appendWorkspaceRuleID(std::vector<std::string>& list, std::string_view id) {
  if (base::TrimSpace(id).empty()) return;
  if (std::find(list.begin(), list.end(), id) != list.end()) return;
  list.emplace_back(id);
}

void appendWorkspaceRuleCheckIDs(std::vector<std::string>& list,
                                 const std::vector<ContractCheck>& rules) {
  for (const auto& r : rules)
    if (!isExtractedIntentSpec(r)) appendWorkspaceRuleID(list, r.ID);
}

void appendWorkspaceContractError(RuleRegressionReport* report, std::string_view message) {
  if (!report) return;
  auto m = base::TrimSpace(message);
  if (m.empty() || report->Summary.ErrorDetails.size() >= kReportListCap) return;
  report->Summary.ErrorDetails.emplace_back(m);
}

void recordWorkspaceRuleOutcome(RuleRegressionReport* report, std::string_view status,
                                std::string_view detail,
                                const std::unordered_set<std::string>& baseline,
                                const ContractCheck& ruleIn) {
  if (!report) return;
  ContractCheck rule = ruleIn;
  rule.Status = std::string(status);
  rule.Detail = std::string(detail);
  auto& sum = report->Summary;
  if (isExtractedIntentSpec(rule)) {
    ++sum.RulesUnjudged;
    return;
  }
  if (status == "failing") {
    appendWorkspaceRuleID(report->EvaluatedRuleIDs, rule.ID);
    ++sum.RulesFailing;
    auto f = ruleFailureFromRow(rule);
    if (rule.Source != "lock" && baseline.count(rule.ID)) {
      report->Preexisting.push_back(std::move(f));
    } else {
      if (sum.Failures.size() < kReportListCap) sum.Failures.push_back(f);
      report->NewFailures.push_back(std::move(f));
    }
  } else if (status == "passing") {
    appendWorkspaceRuleID(report->EvaluatedRuleIDs, rule.ID);
    ++sum.RulesPassing;
    if (baseline.count(rule.ID)) report->repairedBaseline.push_back(rule);
  } else if (status == "warning") {
    appendWorkspaceRuleID(report->EvaluatedRuleIDs, rule.ID);
    ++sum.RulesWarnings;
  } else if (status == "error") {
    appendWorkspaceRuleID(report->IncompleteRuleIDs, rule.ID);
    ++sum.RulesError;
    std::string reason = base::TrimSpace(detail).empty() ? "rule evaluator did not return a verdict"
                                                         : std::string(detail);
    appendWorkspaceContractError(report, rule.ID + ": " + reason);
  } else {
    appendWorkspaceRuleID(report->IncompleteRuleIDs, rule.ID);
    ++sum.RulesError;
    appendWorkspaceContractError(report,
                                 rule.ID + ": unresolved rule status " + base::Quote(status));
  }
}

void recordWorkspaceTargetOutcome(RuleRegressionReport* report, const RuleFailure& failure,
                                  std::string_view status, std::string_view detailIn) {
  if (!report) return;
  std::string detail(base::TrimSpace(detailIn));
  RuleFailure f = failure;
  f.Detail = detail;
  auto& sum = report->Summary;
  if (status == "passing") {
    appendWorkspaceRuleID(report->EvaluatedRuleIDs, f.ID);
    ++sum.RulesTotal;
    ++sum.RulesPassing;
    appendWorkspaceRuleID(report->repairedTargets, f.ID);
  } else if (status == "failing" || status == "warning") {
    appendWorkspaceRuleID(report->EvaluatedRuleIDs, f.ID);
    ++sum.RulesTotal;
    if (status == "failing")
      ++sum.RulesFailing;
    else
      ++sum.RulesWarnings;
    report->TargetFailures.push_back(std::move(f));
  } else if (status == "error") {
    appendWorkspaceRuleID(report->IncompleteRuleIDs, f.ID);
    if (detail.empty()) f.Detail = "the rule evaluator did not return a verdict";
    report->TargetUnchecked.push_back(std::move(f));
  } else {
    appendWorkspaceRuleID(report->IncompleteRuleIDs, f.ID);
    f.Detail = "the evaluation ended without a verdict (status " + base::Quote(status) + ")";
    report->TargetUnchecked.push_back(std::move(f));
  }
}

void sortWorkspaceReport(RuleRegressionReport* report) {
  if (!report) return;
  sortByID(report->NewFailures);
  sortByID(report->Preexisting);
  sortByID(report->TargetFailures);
  std::sort(report->EvaluatedRuleIDs.begin(), report->EvaluatedRuleIDs.end());
  std::sort(report->IncompleteRuleIDs.begin(), report->IncompleteRuleIDs.end());
  std::stable_sort(report->repairedBaseline.begin(), report->repairedBaseline.end(),
                   [](const ContractCheck& a, const ContractCheck& b) { return a.ID < b.ID; });
  if (!report->NewFailures.empty()) {
    size_t n = std::min(report->NewFailures.size(), kReportListCap);
    report->Summary.Failures.assign(report->NewFailures.begin(),
                                    report->NewFailures.begin() + static_cast<ptrdiff_t>(n));
  }
}

RuleEvalSummary ContractChecksService::EvaluateImpacted(
    const base::Context& ctx, const std::vector<std::string>& changedFiles) {
  if (!repo_ || !g_) return {};
  std::string root = projectRoot();
  auto impacted = impactedFileSetForRoot(root, changedFiles);
  auto rows = repo_->ListByProjectRoot(root);
  if (!rows) return {};
  std::vector<ContractCheck> kept;
  for (auto& r : *rows)
    if (r.Kind == "rule" && r.Enabled && checkTouchesFiles(impacted, r)) kept.push_back(r);
  emitScopedRuleBatch(root, kept, static_cast<int64_t>(impacted.size()), 0);
  return evaluateRuleChecks(ctx, kept);
}

RuleRegressionReport ContractChecksService::EvaluateImpactedRegressions(
    const base::Context& ctx, const std::vector<std::string>& changedFiles,
    const std::unordered_set<std::string>& baseline) {
  RuleRegressionReport report;
  if (!repo_ || !g_) return report;
  report.Summary = EvaluateImpacted(ctx, changedFiles);
  std::string root = projectRoot();
  auto impacted = impactedFileSetForRoot(root, changedFiles);
  auto failing = repo_->ListEnabledRulesWithStatus(root, {"failing"});
  if (!failing) return report;
  for (const auto& r : *failing) {
    if (!checkTouchesFiles(impacted, r)) continue;
    if (baseline.count(r.ID))
      report.Preexisting.push_back(ruleFailureFromRow(r));
    else
      report.NewFailures.push_back(ruleFailureFromRow(r));
  }
  return report;
}

std::unordered_set<std::string> ContractChecksService::FailingRuleIDs() const {
  return failingRuleIDsForRoot(projectRoot());
}
std::unordered_set<std::string> ContractChecksService::failingRuleIDsForRoot(
    std::string_view root) const {
  return idsWithStatuses(repo_.get(), root, {"failing"});
}
std::unordered_set<std::string> ContractChecksService::RegressionBaselineRuleIDs() const {
  return regressionBaselineRuleIDsForRoot(projectRoot());
}
std::unordered_set<std::string> ContractChecksService::regressionBaselineRuleIDsForRoot(
    std::string_view root) const {
  return idsWithStatuses(repo_.get(), root, {"failing", "error"});
}

std::unordered_set<std::string> ContractChecksService::preexistingOrphanedExtractedRuleIDsForRoot(
    const base::Context& ctx, std::string_view root) const {
  std::unordered_set<std::string> out;
  if (!repo_) return out;
  auto idx = indexerForRoot(root);
  if (!idx) return out;
  auto snap = idx->WaitForReady(ctx);
  if (!snap || !*snap) return out;
  auto rows = repo_->ListByProjectRoot(root);
  if (!rows) return out;
  for (const auto& r : *rows)
    if (r.Kind == "rule" && r.Enabled && r.Source == "extracted" && r.ScopeType == "symbol" &&
        !(*snap)->SymbolByID.count(r.ScopeID))
      out.insert(r.ID);
  return out;
}

void ContractChecksService::emitContractChecksUpdated(std::string_view root) const {
  emitCheckUpdated(root);
}

void ContractChecksService::emitScopedRuleBatch(std::string_view root,
                                                const std::vector<ContractCheck>& rules,
                                                int64_t impactedCount,
                                                int64_t unaffectedCount) const {
  int64_t fileRules = 0, dirRules = 0;
  for (const auto& r : rules) {
    if (r.ScopeType == "file") ++fileRules;
    if (r.ScopeType == "directory") ++dirRules;
  }
  verifywatch::Event e;
  e.Event = "verify.closure";
  e.Kind = "project";
  e.Root = std::string(root);
  e.Fields = base::Json{{"rules", static_cast<int64_t>(rules.size())},
                        {"fileRules", fileRules},
                        {"directoryRules", dirRules},
                        {"impacted", impactedCount},
                        {"unaffected", unaffectedCount}};
  verifywatch::Emit(std::move(e));
}

}  // namespace tessivane::services
