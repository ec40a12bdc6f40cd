#include <gtest/gtest.h>

#include <thread>

#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_pass_test_support.h"

namespace tessivane::services {
namespace {

using testing::FakeContractChecks;
using testing::waitUntil;

// A contract checks service that judges nothing but reports through the installed observer.
class judgingChecks : public FakeContractChecks {
 public:
  using FakeContractChecks::FakeContractChecks;

  int64_t countRulesNeedingEval(std::string_view) const override { return needing; }
  int64_t countRulesNeedingEvalIn(std::string_view,
                                  const std::unordered_set<std::string>*) const override {
    return needing;
  }
  std::unordered_set<std::string> impactedFileSetForRoot(
      std::string_view, const std::vector<std::string>& files) const override {
    std::unordered_set<std::string> out(files.begin(), files.end());
    out.insert("importer.go");
    return out;
  }
  void setPersistedRuleEvalConcurrency(int w) override { width = w; }
  void setPersistedRuleEvalObserver(verifyRuleEvalObserver o) override {
    std::lock_guard lk(mu);
    observer = std::move(o);
  }
  void evaluatePersistedRulesIn(const base::Context& ctx, std::string_view,
                                const std::unordered_set<std::string>* files) override {
    verifyRuleEvalObserver o;
    {
      std::lock_guard lk(mu);
      o = observer;
      ++evaluations;
      lastFiles = files ? std::optional(*files) : std::nullopt;
    }
    if (o.OnAdmit) o.OnAdmit("a.go", "a.go", "a.go:F", 2);
    if (o.OnJudgeStart) o.OnJudgeStart();
    if (during) during();
    if (o.OnJudgeDone) o.OnJudgeDone();
    if (o.OnRulesDone) o.OnRulesDone("a.go", "a.go", "a.go:F", 2);
    if (blockUntilCancelled) ctx.Wait();
  }
  bool observerInstalled() {
    std::lock_guard lk(mu);
    return observer.OnAdmit || observer.OnJudgeStart || observer.OnJudgeDone ||
           observer.OnRulesDone;
  }

  std::atomic<int64_t> needing{0};
  std::atomic<int> width{0};
  std::atomic<bool> blockUntilCancelled{false};
  std::function<void()> during;
  std::mutex mu;
  verifyRuleEvalObserver observer;
  int evaluations = 0;
  std::optional<std::unordered_set<std::string>> lastFiles;
};

class countingMirror : public contractMirror {
 public:
  base::Status SyncProject(const base::Context&, std::string_view) override {
    ++calls;
    return base::Ok();
  }
  std::atomic<int> calls{0};
};

class ReplayTest : public testing::ScriptedOrchestratorFixture {
 protected:
  void SetUp() override {
    ScriptedOrchestratorFixture::SetUp();
    judging_ = std::make_shared<judgingChecks>(repo_);
  }
  std::shared_ptr<Orchestrator> make(bool withGuardian = false) {
    if (withGuardian) judging_->guardian = std::make_shared<guardian::Guardian>();
    return ScriptedOrchestratorFixture::make(collectingOptions(), judging_);
  }

  std::shared_ptr<judgingChecks> judging_;
};

parse::FileSource src(std::string path) {
  return {std::move(path), std::string("x")};
}

TEST_F(ReplayTest, ScopedEntriesReplayTogetherAndSavedFilesOneByOneInPathOrder) {
  auto o = make();
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  ASSERT_TRUE(o->runScopedSources(base::Context::Background(), root_, {src("c.ts")}));
  ASSERT_TRUE(o->ScheduleFile(root_, "b.ts", "saved"));
  ASSERT_TRUE(o->ScheduleFile(root_, "d.ts", "saved"));
  ASSERT_TRUE(o->runScopedSources(
      withVerifyCause(base::Context::Background(), ActivityCause{.Trigger = "files_changed"}),
      root_, {src("a.ts")}));
  pass_.release();
  t.join();
  waitUntil([&] { return !o->IsRunning(root_); });
  const auto calls = pass_.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].sources, (std::vector<std::string>{"a.ts", "c.ts"}));
  EXPECT_EQ(calls[1].file, "");
  EXPECT_EQ(calls[1].cause.Trigger, "files_changed");  // the first entry's cause
  EXPECT_FALSE(calls[1].mirrorAfter);
  EXPECT_EQ(calls[2].file, "b.ts");
  EXPECT_EQ(calls[3].file, "d.ts");
  EXPECT_FALSE(o->hasQueuedDispatch(root_));
  waitUntil([&] { return o->progressDetails(root_).first.phase == "complete"; });
}

TEST_F(ReplayTest, OnlyWrappedCancellationsOfReplayedPassesArePrinted) {
  auto o = make();
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  pass_.failFor("x.go", base::ContextCanceled());
  pass_.failFor("y.go", base::Wrap(base::ContextCanceled(), "pass stopped"));
  ASSERT_TRUE(o->ScheduleFile(root_, "x.go", "1"));
  ASSERT_TRUE(o->ScheduleFile(root_, "y.go", "1"));
  pass_.release();
  t.join();
  waitUntil([&] { return o->backgroundTasks() == 0 && !o->IsRunning(root_); });
  EXPECT_EQ(pass_.calls().size(), 3u);
  EXPECT_EQ(out(), std::vector<std::string>{
                       "[verify] replay saved file y.go: pass stopped: context canceled\n"});
}

TEST_F(ReplayTest, SuspendingDuringTheReplayDiscardsTheQueueAndTheDeferredMirror) {
  auto o = make();
  auto mirror = std::make_shared<countingMirror>();
  o->SetMirror(mirror);
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  ASSERT_TRUE(o->ScheduleFile(root_, "a.go", "1"));
  ASSERT_TRUE(o->ScheduleFile(root_, "b.go", "1"));
  pass_.release();
  pass_.hold();
  t.join();
  pass_.waitEntered(2);  // a.go's replay is held
  auto resume = o->suspendRoot(base::Context::Background(), root_);
  ASSERT_TRUE(resume);
  waitUntil([&] { return o->backgroundTasks() == 0; });
  EXPECT_EQ(pass_.calls().size(), 2u);
  EXPECT_TRUE(o->queuedFilesOf(root_).empty());
  EXPECT_FALSE(o->hasQueuedDispatch(root_));
  EXPECT_EQ(mirror->calls.load(), 0);
  EXPECT_EQ(o->activeRuns(), 0u);
  (*resume)();
}

TEST_F(ReplayTest, TheDeferredMirrorRunsOnceTheQueueIsEmpty) {
  auto o = make();
  auto mirror = std::make_shared<countingMirror>();
  o->SetMirror(mirror);
  pass_.hold();
  std::thread t([&] { (void)o->Run(base::Context::Background(), root_); });
  pass_.waitEntered(1);
  ASSERT_TRUE(o->ScheduleFile(root_, "a.go", "1"));
  pass_.release();
  t.join();
  waitUntil([&] { return mirror->calls.load() == 1 && o->activeRuns() == 0; });
  EXPECT_EQ(pass_.calls().size(), 2u);
}

TEST_F(ReplayTest, PersistedRulesAreJudgedWithTheOracleWidthAndTheObserverIsRemoved) {
  struct widthCase {
    int64_t parallelism;
    int want;
  };
  for (const auto& c : {widthCase{16, 16}, widthCase{300, 128}}) {
    auto o = make(true);
    auto par = std::make_shared<AppIntelligenceParallelism>();
    par->n = c.parallelism;
    o->SetParallelism(par);
    judging_->needing = 3;
    judging_->during = [&, o] {
      auto [p, running] = o->progressDetails(root_);
      EXPECT_EQ(p.phase, "judging");
      EXPECT_EQ(p.passKind, "rules");
      EXPECT_EQ(p.workerLimit, c.want);
      EXPECT_EQ(p.judgmentTotal, 3);
      EXPECT_EQ(p.inFlight, 1);
      ASSERT_EQ(p.liveItems.size(), 1u);
      EXPECT_EQ(p.liveItems[0].State, "running");
      EXPECT_EQ(p.liveItems[0].Kind, "rule");
    };
    o->evaluatePersistedRules(base::Context::Background(), root_, {"a.go"});
    judging_->during = nullptr;
    EXPECT_EQ(judging_->width.load(), c.want);
    EXPECT_FALSE(judging_->observerInstalled());
    ASSERT_TRUE(judging_->lastFiles);
    EXPECT_EQ(*judging_->lastFiles, (std::unordered_set<std::string>{"a.go", "importer.go"}));
    auto p = o->progressDetails(root_).first;
    EXPECT_EQ(p.judgmentDone, 2);
    EXPECT_EQ(p.inFlight, 0);
    ASSERT_EQ(p.liveItems.size(), 1u);
    EXPECT_EQ(p.liveItems[0].State, "done");
  }
  // Without a model gateway nothing is judged.
  judging_->guardian = nullptr;
  const int before = judging_->evaluations;
  make()->evaluatePersistedRules(base::Context::Background(), root_, {});
  EXPECT_EQ(judging_->evaluations, before);
}

TEST_F(ReplayTest, AnUpToDateRootWithRulesNeedingAVerdictJudgesThemWithoutAPass) {
  auto o = make(true);
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  judging_->needing = 5;
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 1u);
  EXPECT_EQ(judging_->evaluations, 1);
  EXPECT_FALSE(judging_->lastFiles);  // all files
  auto p = o->progressDetails(root_).first;
  EXPECT_EQ(p.phase, "complete");
  EXPECT_EQ(p.status, "complete");
  EXPECT_TRUE(p.liveItems.empty());

  // Cancelling leftover judging ends it; the root reads complete.
  judging_->blockUntilCancelled = true;
  base::Status result = base::Ok();
  std::thread t([&] { result = o->Ensure(base::Context::Background(), root_); });
  waitUntil([&] { return o->IsRunning(root_); });
  o->CancelRoot(root_);
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(base::ContextCanceled()));
  EXPECT_EQ(o->progressDetails(root_).first.phase, "complete");
  EXPECT_FALSE(o->IsRunning(root_));
}

TEST_F(ReplayTest, PendingEvaluationsLeadToAFullPassRatherThanLeftoverJudging) {
  auto o = make(true);
  ASSERT_TRUE(o->Run(base::Context::Background(), root_));
  for (int i = 0; i < 3; ++i) {
    data::VerifyFunction fn;
    fn.SymbolID = "a.go:F" + std::to_string(i);
    fn.FilePath = "a.go";
    fn.Name = "F" + std::to_string(i);
    fn.State = "pending_eval";
    ASSERT_TRUE(repo_->Upsert(root_, fn));
  }
  judging_->needing = 5;
  ASSERT_TRUE(o->Ensure(base::Context::Background(), root_));
  EXPECT_EQ(pass_.calls().size(), 2u);
  EXPECT_EQ(judging_->evaluations, 0);
}

TEST_F(ReplayTest, RuleJudgmentsAdvanceWithinTheWindow) {
  auto o = make();
  o->replaceJudgmentWindow(root_, 10);
  o->advanceRuleJudgments(root_, 9);
  o->advanceRuleJudgments(root_, 5);
  EXPECT_EQ(o->progressDetails(root_).first.judgmentDone, 10);
  o->replaceJudgmentWindow(root_, -3);
  EXPECT_EQ(o->progressDetails(root_).first.judgmentTotal, 0);
  o->advanceRuleJudgments(root_, 9);
  o->advanceRuleJudgments(root_, 5);
  o->advanceRuleJudgments(root_, 0);
  o->advanceRuleJudgments(root_, -2);
  EXPECT_EQ(o->progressDetails(root_).first.judgmentDone, 14);
  o->setWorkerLimit(root_, -1);
  EXPECT_EQ(o->progressDetails(root_).first.workerLimit, 0);
}

TEST_F(ReplayTest, LiveWorkItems) {
  auto o = make();
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& i : o->progressDetails(root_).first.liveItems)
      out.push_back(i.Name + ":" + i.State);
    return out;
  };
  o->noteLiveWork(root_, {"a", "a.go", "", "running", "rule"});
  o->noteLiveWork(root_, {"b", "b.go", "", "running", "rule"});
  o->noteLiveWork(root_, {"", "", "", "running", "rule"});  // no name: nothing
  o->noteLiveWork(root_, {"", "", "", "done", "rule"});     // the first running item only
  EXPECT_EQ(names(), (std::vector<std::string>{"a:done", "b:running"}));
  o->noteLiveWork(root_, {"z", "z.go", "", "done", "rule"});  // matches nothing: appended
  EXPECT_EQ(names(), (std::vector<std::string>{"a:done", "b:running", "z:done"}));
  o->noteLiveWork(root_, {"b", "b.go", "", "running", "rule"});
  o->noteLiveWork(root_, {"b", "b.go", "", "done", "rule"});  // every running "b"
  EXPECT_EQ(names(), (std::vector<std::string>{"a:done", "b:done", "z:done", "b:done"}));
  for (int i = 0; i < 9; ++i)
    o->noteLiveWork(root_, {"n" + std::to_string(i), "", "", "running", "symbol"});
  EXPECT_EQ(names().size(), 12u);
  EXPECT_EQ(names().front(), "b:done");  // the 13th pushed out the oldest
}

}  // namespace
}  // namespace tessivane::services
