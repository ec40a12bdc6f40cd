// Evaluation holds: a rule whose evaluation ends in "error" is held back from later verification
// passes for a time that depends on how the evaluation failed and how often the same input
// failed under the same judge.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::mutex& clockMu() {
  static std::mutex mu;
  return mu;
}
std::function<base::Time()>& clockFn() {
  static std::function<base::Time()> fn;
  return fn;
}

}  // namespace

base::Time evalHoldClock() {
  std::lock_guard lk(clockMu());
  if (clockFn()) return clockFn()();
  return std::chrono::system_clock::now();
}

void setEvalHoldClock(std::function<base::Time()> clock) {
  std::lock_guard lk(clockMu());
  clockFn() = std::move(clock);
}

const std::vector<std::string>& verifyEvalCandidateStatuses() {
  static const std::vector<std::string> s = {"asserted", "not_run", "stale",  "running",
                                             "error",    "failing", "warning"};
  return s;
}

std::string classifyRuleEvalFailure(std::string_view detail) {
  if (base::Contains(detail, errContractEvidenceTooLarge().message()) ||
      base::Contains(detail, "ContextWindowExceededError") ||
      base::HasPrefix(
          detail, "Rule evaluation unavailable: the evaluator repeatedly inferred an HTTP method"))
    return "deterministic";
  if (base::Contains(detail, "could not parse validation result") ||
      detail == kNotConfirmedDetail || base::Contains(detail, "ambiguous verdict"))
    return "ambiguous";
  return "transient";
}

void ContractChecksService::noteRuleEvalOutcome(std::string_view prior, std::string_view status,
                                                std::string_view fingerprint,
                                                const ContractCheck& row) const {
  if (!repo_ || row.Kind != "rule") return;
  std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  auto log = base::Log("contract checks");
  if (status == "error") {
    auto res = repo_->RecordEvalHold(root, row.ID, fingerprint, ruleJudgeIdentity(),
                                     classifyRuleEvalFailure(row.Detail), evalHoldClock());
    if (!res)
      log.Warn("contract checks: record retry hold for " + row.ID + ": " + res.error().message());
    return;
  }
  if (prior == "error") {
    if (auto st = repo_->ClearEvalHold(root, row.ID); !st)
      log.Warn("contract checks: clear retry hold for " + row.ID + ": " + st.error().message());
  }
}

base::Result<std::vector<ContractCheck>> ContractChecksService::rulesNeedingVerifyEvalIn(
    std::string_view root, const std::unordered_set<std::string>* changed) const {
  if (!repo_) return std::vector<ContractCheck>{};
  ASSIGN_OR_RETURN(auto rows,
                   repo_->ListEnabledRulesWithStatus(root, verifyEvalCandidateStatuses()));
  std::vector<ContractCheck> out;
  if (changed) {
    for (auto& r : rows)
      if (checkTouchesFiles(*changed, r) && ruleNeedsVerifyEvalAfterChange(r))
        out.push_back(std::move(r));
    return out;
  }
  ASSIGN_OR_RETURN(auto held, repo_->HeldErrorIDs(root, ruleJudgeIdentity(), evalHoldClock()));
  for (auto& r : rows)
    if (ruleNeedsVerifyEval(r) && !held.count(r.ID)) out.push_back(std::move(r));
  return out;
}

}  // namespace tessivane::services
