#include "services/verification/verify_progress.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "services/verification/orchestrator_test_support.h"

namespace tessivane::services {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::OrchestratorFixture;

using VerifyProgressTest = OrchestratorFixture;

TEST_F(VerifyProgressTest, NeverVerifiedRootReadsIdle) {
  auto o = make();
  auto [p, running] = o->progressDetails(root_);
  EXPECT_EQ(p.phase, "idle");
  EXPECT_FALSE(running);
  auto [cur, live] = o->currentProgress(root_);
  EXPECT_EQ(cur.phase, "idle");
  EXPECT_EQ(cur.status, "idle");
  EXPECT_FALSE(live);
  EXPECT_FALSE(o->IsRunning(root_));
  EXPECT_TRUE(o->isInitialIndex(root_));
}

TEST_F(VerifyProgressTest, FinishedPassRecordsItsMetricsOnFirstRead) {
  auto o = make();
  ASSERT_TRUE(o->beginPersistedRun(root_));
  EXPECT_EQ(o->currentRunID(root_), 1);
  o->setPhase(root_, "extracting");
  o->beginPass(root_, 5, 1);
  o->updatePassProgress(root_, 3, 1);
  clock_->Advance(seconds(2));
  o->setPhase(root_, "complete");
  auto [first, running] = o->currentProgress(root_);
  EXPECT_FALSE(running);
  EXPECT_EQ(first.status, "complete");
  EXPECT_EQ(first.lastRunDurationMs, 2000);
  EXPECT_DOUBLE_EQ(first.lastRunRate, 1.5);
  EXPECT_EQ(first.filesProcessed, 5);
  EXPECT_EQ(first.passKind, "");
  EXPECT_EQ(first.startedAt, base::Clock::time_point{});
  clock_->Advance(seconds(5));
  auto [second, _] = o->currentProgress(root_);
  EXPECT_EQ(second.lastRunDurationMs, 2000);
  EXPECT_EQ(second.status, "complete");
  // The next run gets the next stored run id and revision.
  ASSERT_TRUE(o->beginPersistedRun(root_));
  auto [next, live] = o->progressDetails(root_);
  EXPECT_EQ(next.runID, 2);
  EXPECT_EQ(next.phase, "queued");
  EXPECT_EQ(next.totalFiles, 0);
  auto stored = repo_->Snapshot(root_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(next.generation, stored->Run.Revision);
}

TEST(VerifyProgressRecord, JudgmentWindowsAccumulateIntoTheRun) {
  verifyProgress p;
  applyJudgmentProgress(p, 10, 4);
  EXPECT_EQ(p.runJudgmentTotal, 10);
  EXPECT_EQ(p.runJudgmentDone, 4);
  applyJudgmentProgress(p, 12, 4);
  EXPECT_EQ(p.runJudgmentTotal, 12);
  EXPECT_EQ(p.runJudgmentDone, 4);
  applyJudgmentProgress(p, 12, 20);
  EXPECT_EQ(p.judgmentDone, 12);
  EXPECT_EQ(p.runJudgmentDone, 12);

  verifyProgress c;
  advanceCommittedJudgments(c, 5, 3);
  advanceCommittedJudgments(c, 5, 9);
  EXPECT_EQ(c.judgmentDone, 5);
  EXPECT_EQ(c.runJudgmentTotal, 5);
  EXPECT_EQ(c.runJudgmentDone, 5);
}

TEST_F(VerifyProgressTest, PhasesStagesAndCallsInFlight) {
  auto o = make();
  o->adjustInFlight(root_, -1);
  EXPECT_EQ(o->phaseAndInFlight(root_).second, 0);
  o->adjustInFlight(root_, 2);
  EXPECT_EQ(o->phaseAndInFlight(root_).second, 2);

  o->setPhase(root_, "queued");
  clock_->Advance(milliseconds(1500));
  o->setPhase(root_, "extracting");
  o->setPhase(root_, "extracting");  // unchanged: nothing logged or tracked
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        "[verify] phase -> queued run=0",
                        "[verify] phase queued -> extracting (previous took 1.5s) run=0"}));
  auto events = tracked();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].first, "verify_phase_changed");
  EXPECT_EQ(events[1].second["previous_phase"], "queued");
  EXPECT_EQ(events[1].second["previous_phase_ms"], 1500);
  EXPECT_EQ(events[1].second["rules_total"], 0);
  auto [p, running] = o->progressDetails(root_);
  EXPECT_EQ(p.status, "running");
  EXPECT_EQ(p.passKind, "extracting");

  verify::pipeline::StageSample scan;
  scan.Stage = "scan";
  scan.FilesParsed = 9;
  o->noteStage(root_, scan);
  EXPECT_EQ(o->progressDetails(root_).first.lastStage, "");
  verify::pipeline::StageSample parse;
  parse.Stage = "parse";
  parse.FilesParsed = 9;
  parse.SymbolsTotal = 40;
  o->noteStage(root_, parse);
  o->noteStageName(root_, "judge");
  p = o->progressDetails(root_).first;
  EXPECT_EQ(p.lastStage, "judge");
  EXPECT_EQ(p.filesParsed, 9);
  EXPECT_EQ(p.symbolsTotal, 40);
}

TEST_F(VerifyProgressTest, DurableJudgmentWindowStoresAndPublishes) {
  auto o = make();
  ASSERT_TRUE(o->beginPersistedRun(root_));
  ASSERT_TRUE(o->beginDurableJudgmentWindow(root_, 7));
  auto stored = repo_->Snapshot(root_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Run.JudgmentTotal, 7);
  EXPECT_EQ(stored->Run.RunJudgmentTotal, 7);
  EXPECT_EQ(o->progressDetails(root_).first.passKind, "functions");
  ASSERT_EQ(this->events().size(), 1u);
  EXPECT_EQ(this->events()[0]["revision"], stored->Run.Revision);
}

TEST(PhaseTimer, FinishLogsTheOpenPhase) {
  auto clock = std::make_shared<base::ManualSteadyClock>();
  std::vector<std::string> lines;
  std::vector<base::Json> props;
  verifyTelemetrySink sink;
  sink.clock = clock;
  sink.log = [&](std::string_view l) { lines.emplace_back(l); };
  sink.track = [&](std::string_view, const base::Json& p) { props.push_back(p); };
  sink.rootKey = [](std::string_view) { return std::string("key16"); };
  phaseTimer t(sink);
  t.Finish("/p", base::Json::object());  // no mark: nothing
  t.Enter("/p", "judging", 3, base::Json::object());
  clock->Advance(milliseconds(123250));
  t.Finish("/p", base::Json{{"symbols_total", 4}});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[verify] phase judging finished in 2m3.25s run=3");
  EXPECT_EQ(props[1]["phase_ms"], 123250);
  EXPECT_EQ(props[1]["root_key"], "key16");
  EXPECT_EQ(props[1]["symbols_total"], 4);
}

TEST(StageTelemetry, HeartbeatEveryThirtySecondsUntilStopped) {
  auto clock = std::make_shared<base::ManualSteadyClock>();
  std::vector<std::string> lines;
  verifyTelemetrySink sink;
  sink.clock = clock;
  sink.log = [&](std::string_view l) { lines.emplace_back(l); };
  sink.track = [](std::string_view, const base::Json&) {};
  auto t = std::make_shared<stageTelemetry>("/p", 4, sink);
  verify::pipeline::StageSample s;
  s.Stage = "parse";
  s.StageMs = 850;
  s.ElapsedMs = 1500;
  s.FilesParsed = 2;
  s.SymbolsTotal = 11;
  t->Observe(s);
  EXPECT_EQ(lines.back(),
            "[verify] stage parse took 850ms (elapsed 1.5s, 2 files, 11 symbols) run=4");
  auto stop =
      t->startHeartbeat([] { return std::make_pair(std::string("extracting"), int64_t{3}); });
  clock->Advance(seconds(29));
  EXPECT_EQ(lines.size(), 1u);
  clock->Advance(seconds(1));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "[verify] heartbeat phase=extracting last_stage=parse since=30s elapsed=30s "
            "in_flight=3 files=2 symbols=11 run=4");
  clock->Advance(seconds(30));
  EXPECT_EQ(lines.size(), 3u);
  stop();
  stop();
  clock->Advance(seconds(90));
  EXPECT_EQ(lines.size(), 3u);
}

TEST(SlowWrites, LoggedFrom250ms) {
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  noteSlowWriteTo(log, "commit", "batch 2", milliseconds(249));
  EXPECT_TRUE(lines.empty());
  noteSlowWriteTo(log, "commit", "batch 2", milliseconds(250));
  EXPECT_EQ(lines, std::vector<std::string>{"[verify] slow commit for batch 2: 250ms (writers "
                                            "serialise on the project write lock)"});
}

class countingLLM : public verify::LLMClient {
 public:
  base::Result<verify::LLMResponse> Complete(const base::Context&,
                                             const verify::LLMRequest&) override {
    verify::LLMResponse r;
    r.Text = "ok";
    return r;
  }
};

TEST(ProgressVerifyLLM, CountsAroundEveryCall) {
  int started = 0, done = 0;
  progressVerifyLLM none(nullptr, nullptr, nullptr);
  auto err = none.Complete(base::Context::Background(), {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "verify progress LLM is unavailable");
  progressVerifyLLM w(
      std::make_shared<countingLLM>(), [&] { ++started; }, [&] { ++done; });
  auto r = w.Complete(base::Context::Background(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text, "ok");
  EXPECT_EQ(started, 1);
  EXPECT_EQ(done, 1);
}

TEST(VerifyJobActivity, IdleOnlyWithoutCallsInFlight) {
  base::FakeClock wall(base::Time{} + std::chrono::hours(10));
  auto a = std::make_shared<verifyJobActivity>([&] { return wall.Now(); });
  auto ctx = withVerifyActivity(base::Context::Background(), a);
  a->CallStarted();
  wall.Advance(std::chrono::minutes(10));
  EXPECT_EQ(a->idleFor(), std::chrono::nanoseconds(0));
  a->CallFinished();
  wall.Advance(seconds(7));
  EXPECT_EQ(a->idleFor(), seconds(7));
  noteVerifyRuleProgress(ctx, 3, 8);
  EXPECT_EQ(a->done.load(), 3);
  EXPECT_EQ(a->total.load(), 8);
  EXPECT_EQ(a->idleFor(), std::chrono::nanoseconds(0));
  EXPECT_EQ(a->started.load(), 1);
}

}  // namespace
}  // namespace tessivane::services
