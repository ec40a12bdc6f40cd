#include "services/verification/verify_wiring.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/base/timer.h"
#include "internal/data/test_util.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_events.h"

namespace tessivane::services {
namespace {

class VerifyWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    ASSERT_TRUE(pool_->For(root_));
    ServiceDeps deps;
    deps.Repo = std::make_shared<data::ContractChecksRepo>(pool_);
    deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    deps.Emit = [](const base::Json&) {};
    svc_ = std::make_shared<ContractChecksService>(deps);
    SetAppEvents(std::make_shared<FuncEventEmitter>(
        [this](std::string_view name, const std::vector<base::Json>& data) {
          std::lock_guard lk(mu_);
          if (!data.empty()) app_.emplace_back(std::string(name), data.front());
        }));
    unsubscribe_ = SubscribeVerificationEvents("wiring-test", [this](const VerificationEvent& e) {
      std::lock_guard lk(mu_);
      if (e.ProjectRoot == root_) hub_.push_back(e);
    });
  }
  void TearDown() override {
    unsubscribe_();
    SetAppEvents(nullptr);
    svc_.reset();
    pool_->CloseAll();
  }

  base::TempDir dir_;
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::shared_ptr<ContractChecksService> svc_;
  std::function<void()> unsubscribe_;
  std::mutex mu_;
  std::vector<std::pair<std::string, base::Json>> app_;
  std::vector<VerificationEvent> hub_;
};

TEST_F(VerifyWiringTest, OrchestratorServesTheContractChecksService) {
  OrchestratorOptions opts;
  opts.Clock = std::make_shared<base::ManualSteadyClock>();
  opts.Telemetry.log = [](std::string_view) {};
  auto o = NewVerifyOrchestrator(ContractChecksForVerifyOf(svc_), AppOrchestratorOptions(opts));

  // The rule gate's width follows the orchestrator's oracle concurrency.
  auto par = std::make_shared<AppIntelligenceParallelism>();
  par->n = 7;
  o->SetParallelism(par);
  EXPECT_EQ(svc_->workspaceGateWidth(), 7);
  par->n = 3;
  EXPECT_EQ(svc_->workspaceGateWidth(), 3);

  // A stats change the service announces reaches the application and the event hub.
  svc_->emitVerifyStatsChanged(root_);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(app_.size(), 1u);
    EXPECT_EQ(app_[0].first, "verify:updated");
    EXPECT_EQ(app_[0].second["projectRoot"], root_);
    ASSERT_EQ(hub_.size(), 1u);
    EXPECT_EQ(hub_[0].Phase, "idle");
  }
  o->Shutdown();
  setVerifierFleetLimit(0);
}

TEST(VerifyWiringOptions, FillsOnlyWhatIsMissing) {
  auto o = AppOrchestratorOptions();
  ASSERT_TRUE(o.Telemetry.rootKey);
  EXPECT_EQ(o.Telemetry.rootKey("/some/root"), projectKeyFor("/some/root"));
  EXPECT_EQ(o.Telemetry.rootKey("/some/root").size(), 16u);
  EXPECT_TRUE(o.EmitVerifyUpdated && o.PublishVerificationStats && o.SystemActivityStats);

  OrchestratorOptions given;
  given.Telemetry.rootKey = [](std::string_view) { return std::string("mine"); };
  EXPECT_EQ(AppOrchestratorOptions(given).Telemetry.rootKey("/x"), "mine");
}

}  // namespace
}  // namespace tessivane::services
