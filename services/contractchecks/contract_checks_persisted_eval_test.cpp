#include "services/contractchecks/contract_checks_persisted_eval.h"

#include <gtest/gtest.h>

#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

// The orchestrator's view needs the rest of the adapter; the evaluation part is under test.
class evalOnly : public persistedRuleEvalForVerify {
 public:
  using persistedRuleEvalForVerify::persistedRuleEvalForVerify;
  std::shared_ptr<guardian::Guardian> verifyGuardian() const override { return nullptr; }
  std::string modelID() const override { return ""; }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override {
    return nullptr;
  }
  indexer::SnapshotPtr indexSnapshot() const override { return nullptr; }
  void setVerifyStatsChanged(std::function<void(std::string_view)>) override {}
  void setVerifySnapshotCommitted(
      std::function<void(std::string_view, const data::VerifySnapshot&)>) override {}
  void setGateWidth(std::function<int()>) override {}
};

TEST(PersistedRuleEval, WidthOutsideOneTo128IsTheFullWidth) {
  auto svc = std::make_shared<ContractChecksService>(ServiceDeps{});
  evalOnly view(svc);
  EXPECT_EQ(svc->persistedRuleEvalWidth(), 128);
  for (auto [set, want] : std::vector<std::pair<int, int>>{
           {0, 128}, {-3, 128}, {500, 128}, {129, 128}, {1, 1}, {16, 16}, {128, 128}}) {
    view.setPersistedRuleEvalConcurrency(set);
    EXPECT_EQ(svc->persistedRuleEvalWidth(), want) << set;
  }
}

TEST(PersistedRuleEval, TheOrchestratorsObserverIsInstalledAndCleared) {
  auto svc = std::make_shared<ContractChecksService>(ServiceDeps{});
  evalOnly view(svc);
  int admitted = 0, started = 0, finished = 0, done = 0;
  verifyRuleEvalObserver o;
  o.OnAdmit = [&](const std::string&, const std::string&, const std::string&, int n) {
    admitted += n;
  };
  o.OnJudgeStart = [&] { ++started; };
  o.OnJudgeDone = [&] { ++finished; };
  o.OnRulesDone = [&](const std::string&, const std::string&, const std::string&, int n) {
    done += n;
  };
  view.setPersistedRuleEvalObserver(o);
  auto hooks = svc->persistedRuleEvalHooks();
  ASSERT_TRUE(hooks.OnAdmit && hooks.OnJudgeStart && hooks.OnJudgeDone && hooks.OnRulesDone);
  hooks.OnAdmit("a.go", "a.go", "a.go:F", 3);
  hooks.OnJudgeStart();
  hooks.OnJudgeDone();
  hooks.OnRulesDone("a.go", "a.go", "a.go:F", 2);
  EXPECT_EQ(admitted, 3);
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(done, 2);
  view.setPersistedRuleEvalObserver({});
  hooks = svc->persistedRuleEvalHooks();
  EXPECT_FALSE(hooks.OnAdmit || hooks.OnJudgeStart || hooks.OnJudgeDone || hooks.OnRulesDone);
  // Without rule storage nothing needs a verdict and evaluating does nothing.
  EXPECT_EQ(view.countRulesNeedingEval("/r"), 0);
  view.evaluatePersistedRulesIn(base::Context::Background(), "/r", nullptr);
}

}  // namespace
}  // namespace tessivane::services
