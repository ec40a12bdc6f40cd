#include "services/contractchecks/contract_checks_persisted_eval.h"

#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

int64_t persistedRuleEvalForVerify::countRulesNeedingEval(std::string_view root) const {
  return checks_ ? checks_->countRulesNeedingEval(root) : 0;
}

int64_t persistedRuleEvalForVerify::countRulesNeedingEvalIn(
    std::string_view root, const std::unordered_set<std::string>* files) const {
  return checks_ ? checks_->countRulesNeedingEvalIn(root, files) : 0;
}

std::unordered_set<std::string> persistedRuleEvalForVerify::impactedFileSetForRoot(
    std::string_view root, const std::vector<std::string>& files) const {
  if (!checks_) return {files.begin(), files.end()};
  return checks_->impactedFileSetForRoot(root, files);
}

void persistedRuleEvalForVerify::setPersistedRuleEvalConcurrency(int width) {
  if (checks_) checks_->SetPersistedRuleEvalConcurrency(width);
}

void persistedRuleEvalForVerify::setPersistedRuleEvalObserver(verifyRuleEvalObserver observer) {
  if (checks_) checks_->SetPersistedRuleEvalObserver(std::move(observer));
}

void persistedRuleEvalForVerify::evaluatePersistedRulesIn(
    const base::Context& ctx, std::string_view root,
    const std::unordered_set<std::string>* files) {
  if (checks_) checks_->evaluatePersistedRulesIn(ctx, root, files);
}

}  // namespace tessivane::services
