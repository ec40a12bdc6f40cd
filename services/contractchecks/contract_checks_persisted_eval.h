// The persisted-rule evaluation of the contract checks service as the verification orchestrator
// reaches it: the count of rules needing a verdict, the impacted file set, the evaluation width,
// the progress observer and the evaluation itself. The start-up adapter that hands the service to
// the orchestrator derives from this and adds the rest of the orchestrator's view.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {

class ContractChecksService;

class persistedRuleEvalForVerify : public ContractChecksForVerify {
 public:
  explicit persistedRuleEvalForVerify(std::shared_ptr<ContractChecksService> svc)
      : checks_(std::move(svc)) {}

  int64_t countRulesNeedingEval(std::string_view root) const override;
  int64_t countRulesNeedingEvalIn(std::string_view root,
                                  const std::unordered_set<std::string>* files) const override;
  std::unordered_set<std::string> impactedFileSetForRoot(
      std::string_view root, const std::vector<std::string>& files) const override;
  void setPersistedRuleEvalConcurrency(int width) override;
  void setPersistedRuleEvalObserver(verifyRuleEvalObserver observer) override;
  void evaluatePersistedRulesIn(const base::Context& ctx, std::string_view root,
                                const std::unordered_set<std::string>* files) override;

 protected:
  const std::shared_ptr<ContractChecksService> checks_;
};

}  // namespace tessivane::services
