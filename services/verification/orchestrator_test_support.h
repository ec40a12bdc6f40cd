// Test support: the contract checks service as the orchestrator reaches it, over a real
// project database in a temporary folder, a collector of "verify:updated" payloads, and a
// fixture whose orchestrators run the scripted pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/base/timer.h"
#include "internal/data/test_util.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_pass_test_support.h"

namespace tessivane::services::testing {

class FakeContractChecks : public ContractChecksForVerify {
 public:
  explicit FakeContractChecks(std::shared_ptr<data::VerifyFunctionsRepo> repo)
      : repo_(std::move(repo)) {}

  std::shared_ptr<guardian::Guardian> verifyGuardian() const override { return guardian; }
  std::string modelID() const override {
    std::lock_guard lk(mu);
    return model;
  }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override { return repo_; }
  std::shared_ptr<data::ContractChecksRepo> contractChecksRepo() const override { return rules; }
  indexer::SnapshotPtr indexSnapshot() const override { return snapshot; }
  void setVerifyStatsChanged(std::function<void(std::string_view)> fn) override {
    statsChanged = std::move(fn);
  }
  void setVerifySnapshotCommitted(
      std::function<void(std::string_view, const data::VerifySnapshot&)> fn) override {
    snapshotCommitted = std::move(fn);
  }
  void setGateWidth(std::function<int()> fn) override { gateWidth = std::move(fn); }

  void setModel(std::string m) {
    std::lock_guard lk(mu);
    model = std::move(m);
  }

  std::shared_ptr<guardian::Guardian> guardian;
  // The rule repository; none unless a test sets it.
  std::shared_ptr<data::ContractChecksRepo> rules;
  indexer::SnapshotPtr snapshot;
  std::function<void(std::string_view)> statsChanged;
  std::function<void(std::string_view, const data::VerifySnapshot&)> snapshotCommitted;
  std::function<int()> gateWidth;

 private:
  std::shared_ptr<data::VerifyFunctionsRepo> repo_;
  mutable std::mutex mu;
  std::string model;
};

// A project database in a temporary folder, a manual clock and the payloads emitted.
class OrchestratorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    ASSERT_TRUE(pool_->For(root_));
    repo_ = std::make_shared<data::VerifyFunctionsRepo>(pool_);
    svc_ = std::make_shared<FakeContractChecks>(repo_);
    clock_ = std::make_shared<base::ManualSteadyClock>();
  }
  void TearDown() override { pool_->CloseAll(); }

  OrchestratorOptions options() {
    OrchestratorOptions o;
    o.Clock = clock_;
    o.EmitVerifyUpdated = [this](const base::Json& payload) {
      std::lock_guard lk(mu_);
      events_.push_back(payload);
    };
    o.Telemetry.log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.emplace_back(line);
    };
    o.Telemetry.track = [this](std::string_view event, const base::Json& props) {
      std::lock_guard lk(mu_);
      tracked_.emplace_back(std::string(event), props);
    };
    return o;
  }
  std::shared_ptr<Orchestrator> make() { return NewVerifyOrchestrator(svc_, options()); }

  std::vector<base::Json> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }
  std::vector<std::pair<std::string, base::Json>> tracked() {
    std::lock_guard lk(mu_);
    return tracked_;
  }

  base::TempDir dir_;
  data::ProjectPoolPtr pool_;
  std::string root_;
  std::shared_ptr<data::VerifyFunctionsRepo> repo_;
  std::shared_ptr<FakeContractChecks> svc_;
  std::shared_ptr<base::ManualSteadyClock> clock_;
  std::mutex mu_;
  std::vector<base::Json> events_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, base::Json>> tracked_;
};

// Waits for a condition other tasks make true; fails the test after a generous bound.
template <typename Pred>
void waitUntil(Pred pred) {
  for (int i = 0; i < 4000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(pred());
}

// Orchestrators that run the scripted pass; each one made is drained of its background tasks
// and shut down before the database closes.
class ScriptedOrchestratorFixture : public OrchestratorFixture {
 protected:
  void TearDown() override {
    for (const auto& o : made_) {
      waitUntil([&] { return o->backgroundTasks() == 0; });
      o->Shutdown();  // stops the stats throttles, whose timers never fire on the manual clock
    }
    OrchestratorFixture::TearDown();
  }
  // An orchestrator over `checks` (the fake service by default) with the scripted pass.
  std::shared_ptr<Orchestrator> make(OrchestratorOptions opts,
                                     std::shared_ptr<ContractChecksForVerify> checks = nullptr) {
    auto o = NewVerifyOrchestrator(checks ? std::move(checks) : svc_, std::move(opts));
    made_.push_back(o);
    pass_.install(o);
    return o;
  }
  std::shared_ptr<Orchestrator> make() { return make(options()); }
  // The options with standard output collected into out().
  OrchestratorOptions collectingOptions() {
    auto opts = options();
    opts.Stdout = [this](std::string_view line) {
      std::lock_guard lk(outMu_);
      out_.emplace_back(line);
    };
    return opts;
  }
  std::vector<std::string> out() {
    std::lock_guard lk(outMu_);
    return out_;
  }
  // The run state stored for the root.
  data::VerifyRunState stored() {
    auto s = repo_->Snapshot(root_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->Run : data::VerifyRunState{};
  }

  scriptedPass pass_;
  std::vector<std::shared_ptr<Orchestrator>> made_;
  std::mutex outMu_;
  std::vector<std::string> out_;
};

}  // namespace tessivane::services::testing
