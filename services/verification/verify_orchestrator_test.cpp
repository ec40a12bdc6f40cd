#include "services/verification/verify_orchestrator.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "internal/base/files.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verification_test_support.h"
#include "services/verification/verifier_llm.h"

namespace tessivane::services {
namespace {

using std::chrono::milliseconds;
using testing::OrchestratorFixture;

// Sets an environment variable for the scope; nullopt unsets it.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(VerifyOracleSwitch, OffWordsDisableTheOracle) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"", true},       {" OFF ", false},  {"0", false},
      {"No", false},        {"false", false}, {"disabled", true}};
  for (const auto& [value, enabled] : cases) {
    EnvVar env("TESSIVANE_VERIFY_ORACLE", value);
    EXPECT_EQ(verifyOracleEnabled(), enabled) << value.value_or("<unset>");
  }
}

TEST(VerifyOracleConcurrency, VariableWinsWithinBounds) {
  const std::tuple<std::optional<std::string>, int, int> cases[] = {
      {"500", 0, 128},      {"0", 6, 6},
      {"-3", 0, 100},       {"abc", 400, 128},
      {" 12 ", 6, 12},      {std::nullopt, 0, 100},
      {std::nullopt, 6, 6}, {std::nullopt, 400, 128}};
  for (const auto& [value, fallback, want] : cases) {
    EnvVar env("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", value);
    EXPECT_EQ(resolveVerifyOracleConcurrency(fallback), want) << value.value_or("<unset>");
  }
}

TEST(VerifyExcludedTestFiles, FoldersAndNames) {
  const std::pair<const char*, bool> cases[] = {{"src/__tests__/a.js", true},
                                                {"Tests/b.py", true},
                                                {"src/testing/util.go", false},
                                                {"pkg/x_test.go", true},
                                                {"pkg/x.go", false},
                                                {"specs/x.go", true},
                                                {"a/test", false},
                                                {"web/app.spec.ts", true}};
  for (const auto& [path, excluded] : cases)
    EXPECT_EQ(isVerifyExcludedTestFile(path), excluded) << path;
}

using OrchestratorTest = OrchestratorFixture;

TEST_F(OrchestratorTest, ParallelismSetsTheGateWidthAndTheFleetLimit) {
  EnvVar env("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", std::nullopt);
  auto o = make();
  EXPECT_EQ(o->oracleConcurrency(), 100);
  auto par = std::make_shared<AppIntelligenceParallelism>();
  par->n = 400;
  o->SetParallelism(par);
  ASSERT_TRUE(svc_->gateWidth);
  EXPECT_EQ(svc_->gateWidth(), 128);
  par->n = 6;
  EXPECT_EQ(svc_->gateWidth(), 6);
  EXPECT_EQ(verifierFleetLimit(), 6);
  setVerifierFleetLimit(0);
}

TEST_F(OrchestratorTest, OracleFactoryFollowsTheConfiguredModel) {
  EnvVar env("TESSIVANE_VERIFY_ORACLE", std::nullopt);
  svc_->guardian = std::make_shared<guardian::Guardian>();
  svc_->setModel("  ");
  auto o = make();
  EXPECT_EQ(o->currentOracle().llm, nullptr);
  svc_->setModel("m1");
  auto first = o->currentOracle();
  ASSERT_NE(first.llm, nullptr);
  EXPECT_EQ(first.modelID, "m1");
  EXPECT_EQ(o->currentOracle().llm, first.llm);
  svc_->setModel("m2");
  auto second = o->currentOracle();
  EXPECT_EQ(second.modelID, "m2");
  EXPECT_NE(second.llm, first.llm);
  // Every client of one orchestrator goes through the same provider gate.
  auto firstClient = std::dynamic_pointer_cast<guardianVerifyLLM>(first.llm);
  auto secondClient = std::dynamic_pointer_cast<guardianVerifyLLM>(second.llm);
  ASSERT_TRUE(firstClient && secondClient);
  ASSERT_NE(firstClient->providerGate(), nullptr);
  EXPECT_EQ(firstClient->providerGate(), secondClient->providerGate());
  EXPECT_NE(make()->currentOracle().llm, nullptr);
  auto other = std::dynamic_pointer_cast<guardianVerifyLLM>(make()->currentOracle().llm);
  ASSERT_TRUE(other);
  EXPECT_NE(other->providerGate(), firstClient->providerGate());
  // A configured client makes the run's worker limit the oracle concurrency.
  ASSERT_TRUE(o->beginPersistedRun(root_));
  EXPECT_EQ(o->progressDetails(root_).first.workerLimit, o->oracleConcurrency());

  EnvVar off("TESSIVANE_VERIFY_ORACLE", "off");
  auto without = make();
  EXPECT_EQ(without->currentOracle().llm, nullptr);
}

TEST_F(OrchestratorTest, ForceComputeIsConsumedOnce) {
  auto o = make();
  o->ArmForceCompute("");
  EXPECT_FALSE(o->isForceComputeArmed(""));
  o->ArmForceCompute(root_);
  EXPECT_TRUE(o->isForceComputeArmed(root_));
  EXPECT_TRUE(o->consumeForceCompute(root_));
  EXPECT_FALSE(o->consumeForceCompute(root_));
  EXPECT_FALSE(o->isForceComputeArmed(root_));
}

class blockingMirror : public contractMirror {
 public:
  base::Status SyncProject(const base::Context& ctx, std::string_view) override {
    if (fail) return base::Fail("memory service down");
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  bool fail = false;
};

TEST_F(OrchestratorTest, ShutdownCancelsRunsAndMirrorsOnce) {
  auto o = make();
  auto [run, ctx] = o->registerRun(base::Context::Background(), root_);
  auto [mirrorRun, mirrorCtx] = o->registerRun(base::Context::Background(), root_);
  o->startDetachedMirror(root_, mirrorRun, mirrorCtx, std::make_shared<blockingMirror>());
  EXPECT_EQ(o->activeRuns(), 2u);
  o->emitStatsCoalesced(root_);
  o->emitStatsCoalesced(root_);  // a trailing emission is pending
  o->Shutdown();
  EXPECT_TRUE(ctx.Done());
  // The mirror sees its context end and finishes its run.
  ASSERT_TRUE(mirrorRun->done.wait(std::chrono::seconds(30)));
  EXPECT_FALSE(run->done.closed());  // the pass finishes its own run
  o->Shutdown();                     // a second call does nothing
  clock_->Advance(milliseconds(500));
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(o->isStopped());
  // Later runs are refused: finished at once.
  auto [late, lateCtx] = o->registerRun(base::Context::Background(), root_);
  EXPECT_TRUE(late->done.closed());
  EXPECT_TRUE(lateCtx.Done());
  finishRun(run);
  EXPECT_TRUE(run->done.closed());
}

TEST_F(OrchestratorTest, FailedMirrorIsReportedAndItsRunFinished) {
  auto o = make();
  auto [run, ctx] = o->registerRun(base::Context::Background(), root_);
  auto m = std::make_shared<blockingMirror>();
  m->fail = true;
  ::testing::internal::CaptureStdout();
  o->startDetachedMirror(root_, run, ctx, m);
  ASSERT_TRUE(run->done.wait(std::chrono::seconds(30)));
  // The run leaves `active` before `done` closes.
  EXPECT_EQ(o->activeRuns(), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[verify] recollo mirror " + root_ + ": memory service down\n");
}

class gatedMirror : public contractMirror {
 public:
  base::Status SyncProject(const base::Context&, std::string_view) override {
    entered.close();
    release.wait(std::chrono::seconds(30));
    return base::Ok();
  }
  oneShot entered;
  oneShot release;
};

TEST_F(OrchestratorTest, DetachedTasksOutliveTheLastOutsideReference) {
  auto o = make();
  auto [run, ctx] = o->registerRun(base::Context::Background(), root_);
  auto m = std::make_shared<gatedMirror>();
  o->startDetachedMirror(root_, run, ctx, m);
  ASSERT_TRUE(m->entered.wait(std::chrono::seconds(30)));
  o->emitStatsCoalesced(root_);
  o->emitStatsCoalesced(root_);  // a trailing emission is pending
  std::weak_ptr<Orchestrator> weak = o;
  o.reset();
  // The mirror's task still holds the orchestrator and finishes its run through it.
  EXPECT_FALSE(weak.expired());
  m->release.close();
  ASSERT_TRUE(run->done.wait(std::chrono::seconds(30)));
  // The task lets go of the orchestrator just after it finished the run.
  for (int i = 0; i < 3000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(weak.expired());
  // A trailing emission of a gone orchestrator does nothing.
  clock_->Advance(milliseconds(200));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(OrchestratorTest, SnapshotsFromThePoolSurviveAFailedIncrementalIndex) {
  auto o = make();
  // Without a pool: the service's single indexer, or an empty snapshot.
  auto none = o->snapshotForFile(base::Context::Background(), root_, "a.ts");
  ASSERT_TRUE(none && *none);
  EXPECT_TRUE((*none)->Symbols.empty());

  base::TempDir project("orch-index-");
  ASSERT_TRUE(base::WriteFile(project.Join("a.ts"), "export function a() {\n  return 1;\n}\n"));
  auto pool = std::make_shared<indexer::Pool>();
  o->SetIndexerPool(pool);
  auto snap = o->snapshotForRoot(base::Context::Background(), project.path());
  ASSERT_TRUE(snap) << snap.error().message();
  ASSERT_EQ((*snap)->IndexedPaths, std::vector<std::string>{"a.ts"});
  EXPECT_EQ(pool->ForRoot(project.path()), pool->ForRoot(project.path()));

  ASSERT_TRUE(base::WriteFile(project.Join("b.ts"), "export function b() {}\n"));
  auto grown = o->snapshotForPaths(base::Context::Background(), project.path(), {"b.ts"});
  ASSERT_TRUE(grown);
  EXPECT_EQ((*grown)->IndexedPaths, (std::vector<std::string>{"a.ts", "b.ts"}));

  // The re-index fails once the folder is gone: the current snapshot is answered all the same.
  ASSERT_TRUE(base::RemoveAll(project.path()));
  ::testing::internal::CaptureStdout();
  auto after = o->snapshotForFile(base::Context::Background(), project.path(), "a.ts");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ((*after)->IndexedPaths, (std::vector<std::string>{"a.ts", "b.ts"}));
  EXPECT_TRUE(out.starts_with("[verify] incremental index a.ts: ")) << out;
  // The failed indexer now answers its error.
  auto failed = o->snapshotForRoot(base::Context::Background(), project.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("indexer is not ready: "))
      << failed.error().message();
}

TEST(VerifyLaneSettling, SettlesOnlyForASignedInUserWithoutAResolvableModel) {
  testing::VerifierFixture f;
  auto svc = std::make_shared<testing::FakeContractChecks>(nullptr);
  std::string token;
  auto settling = VerifyLaneSettling(f.g, svc, [&] { return token; });
  svc->setModel("no-such-model");
  EXPECT_FALSE(settling());  // signed out
  token = "t";
  EXPECT_TRUE(settling());
  svc->setModel(std::string(testing::kVerifierModel));
  EXPECT_FALSE(settling());
  EXPECT_FALSE(VerifyLaneSettling(nullptr, svc, [&] { return token; })());
  EXPECT_FALSE(VerifyLaneSettling(f.g, svc, nullptr)());
}

}  // namespace
}  // namespace tessivane::services
