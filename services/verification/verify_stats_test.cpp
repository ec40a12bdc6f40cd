#include "services/verification/verify_stats.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "services/app_intel.h"
#include "services/verification/orchestrator_test_support.h"

namespace tessivane::services {
namespace {

using std::chrono::milliseconds;
using testing::OrchestratorFixture;

TEST(StatsThrottle, BurstGivesOneLeadingAndOneTrailingEmissionPerKey) {
  auto clock = std::make_shared<base::ManualSteadyClock>();
  std::vector<std::string> emitted;
  auto t = std::make_shared<statsThrottle>(
      milliseconds(100), [&](const std::string& k) { emitted.push_back(k); }, clock);
  for (int i = 0; i < 10; ++i) {
    t->request("a");
    clock->Advance(milliseconds(3));
  }
  t->request("b");  // another key is never delayed by the first
  EXPECT_EQ(emitted, (std::vector<std::string>{"a", "b"}));
  clock->Advance(milliseconds(69));  // 99 ms after the first emission
  EXPECT_EQ(emitted.size(), 2u);
  clock->Advance(milliseconds(1));
  EXPECT_EQ(emitted, (std::vector<std::string>{"a", "b", "a"}));
  // 100 ms after the trailing emission a request emits at once.
  clock->Advance(milliseconds(100));
  t->request("a");
  EXPECT_EQ(emitted.size(), 4u);
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(StatsThrottle, NothingAfterStop) {
  auto clock = std::make_shared<base::ManualSteadyClock>();
  int emitted = 0;
  auto t = std::make_shared<statsThrottle>(
      milliseconds(100), [&](const std::string&) { ++emitted; }, clock);
  t->request("a");
  t->request("a");  // a trailing emission is pending
  t->stop();
  clock->Advance(milliseconds(500));
  t->request("b");
  EXPECT_EQ(emitted, 1);
}

TEST(StatsJSON, OmitsEmptyFieldsAndLabelsPhases) {
  Stats s;
  s.ProjectRoot = "/p";
  s.Phase = "interrupted";
  s.PhaseLabel = verifyPhaseLabel(s.Phase);
  s.LiveItems = {{"a.go", "a.go", "", "running", "symbol"}};
  EXPECT_EQ(base::Marshal(s.ToJSON()).value_or(""),
            R"({"projectRoot":"/p","runId":0,"revision":0,"phase":"interrupted",)"
            R"("phaseLabel":"Previous verification was interrupted","pendingExtraction":0,)"
            R"("pendingEval":0,"clean":0,"warning":0,"failed":0,"unknown":0,"total":0,)"
            R"("running":false,"security":0,"generation":0,)"
            R"("liveItems":[{"name":"a.go","file":"a.go","state":"running","kind":"symbol"}]})");
  const std::pair<const char*, const char*> labels[] = {{"queued", "Starting verification"},
                                                        {"extracting", "Analyzing code"},
                                                        {"judging", "Checking rules"},
                                                        {"complete", "Verification complete"},
                                                        {"failed", "Verification needs attention"},
                                                        {"idle", "Verification idle"},
                                                        {"", "Verification idle"},
                                                        {"other", "Verification idle"}};
  for (const auto& [phase, label] : labels) EXPECT_EQ(verifyPhaseLabel(phase), label) << phase;
}

TEST(StatsBuilders, LiveDetailAndOverlay) {
  verifyProgress p;
  p.passKind = "extracting";
  p.totalFiles = 7;
  p.completedFiles = 3;
  p.judgmentTotal = 9;
  p.lastStage = "scan";  // not a stage shown to the user
  p.runJudgmentDone = 4;
  const auto now = base::Clock::time_point{} + std::chrono::hours(2);
  // Stats from the progress record carry no rule counts and no lastValidatedAt.
  data::VerifyStatsCounts counts;
  counts.RulesTotal = 5;
  counts.Total = 2;
  Stats s = statsFromProgress("/p", true, p, counts, now);
  EXPECT_EQ(s.Total, 2);
  EXPECT_EQ(s.RulesTotal, 0);
  EXPECT_EQ(s.LastValidatedAt, "");
  EXPECT_EQ(s.PassTotal, 7);
  EXPECT_EQ(s.PassDone, 3);
  EXPECT_EQ(s.Stage, "");
  EXPECT_EQ(s.FilesProcessed, 0);  // running: no fallback to the file total
  p.lastStage = "oracle";
  p.lastStageAt = now - milliseconds(1500);
  s = statsFromProgress("/p", true, p, counts, now);
  EXPECT_EQ(s.Stage, "oracle");
  EXPECT_EQ(s.StageSinceMs, 1500);
  // A finished root without a recorded last run shows the file total as processed.
  s = statsFromProgress("/p", false, p, counts, now);
  EXPECT_EQ(s.FilesProcessed, 7);
  EXPECT_EQ(s.Stage, "");

  // A live pass whose stored phase is "complete" and whose record has no phase reads as judging.
  data::VerifySnapshot stored;
  stored.Run.Phase = "complete";
  stored.Run.Status = "complete";
  stored.Run.CompletedAt = "2026-01-01T00:00:00Z";
  verifyProgress none;
  auto live = overlayLiveVerifyRun(true, stored, none);
  EXPECT_EQ(live.Run.Phase, "judging");
  EXPECT_EQ(live.Run.Status, "running");
  EXPECT_TRUE(live.Run.Running);
  EXPECT_EQ(live.Run.CompletedAt, "");
  EXPECT_EQ(overlayLiveVerifyRun(false, stored, none), stored);
  stored.Run.Phase = "failed";
  EXPECT_EQ(overlayLiveVerifyRun(true, stored, none).Run.Phase, "failed");
  none.phase = "extracting";
  EXPECT_EQ(overlayLiveVerifyRun(true, stored, none).Run.Phase, "extracting");
}

using VerifyStatsTest = OrchestratorFixture;

TEST_F(VerifyStatsTest, TenCoalescedRequestsWithin30msGiveTwoEvents) {
  auto o = make();
  for (int i = 0; i < 10; ++i) {
    o->emitStatsCoalesced(root_);
    clock_->Advance(milliseconds(3));
  }
  EXPECT_EQ(events().size(), 1u);
  clock_->Advance(milliseconds(200));
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["projectRoot"], root_);
  // Each publication writes the stored run state and raises its revision.
  EXPECT_EQ(got[1]["revision"].get<int64_t>(), got[0]["revision"].get<int64_t>() + 1);
  EXPECT_EQ(got[1]["generation"], got[1]["revision"]);
  EXPECT_EQ(got[1]["status"], "idle");
  EXPECT_EQ(got[1]["phase"], "idle");
  EXPECT_FALSE(got[1]["running"].get<bool>());
  o->Shutdown();
}

TEST_F(VerifyStatsTest, RunLeftRunningByAnEarlierProcessReadsInterrupted) {
  data::VerifyRunState begun;
  begun.Status = "running";
  begun.Phase = "extracting";
  ASSERT_TRUE(repo_->BeginRun(root_, begun));
  auto o = make();
  auto stats = o->SnapshotResult(root_);
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->Status, "interrupted");
  EXPECT_EQ(stats->Phase, "interrupted");
  EXPECT_EQ(stats->PhaseLabel, "Previous verification was interrupted");
  EXPECT_FALSE(stats->Running);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["status"], "interrupted");
  EXPECT_FALSE(AppIntelBusy("verify", root_));
  // The store keeps it: the next reader sees the same without publishing again.
  auto again = o->SnapshotResult(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "interrupted");
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(VerifyStatsTest, CommittedSnapshotOlderThanPublishedIsDropped) {
  auto o = make();
  ASSERT_TRUE(o->beginPersistedRun(root_));
  o->emitStats(root_);
  auto published = events();
  ASSERT_EQ(published.size(), 1u);
  const int64_t revision = published[0]["revision"].get<int64_t>();
  auto snap = repo_->Snapshot(root_);
  ASSERT_TRUE(snap);
  data::VerifySnapshot old = *snap;
  old.Run.Revision = revision - 1;
  svc_->snapshotCommitted(root_, old);  // the callback installed into the service
  EXPECT_EQ(events().size(), 1u);
  data::VerifySnapshot fresh = *snap;
  fresh.Run.Revision = revision + 5;
  svc_->snapshotCommitted("", fresh);  // the root comes from the snapshot
  auto got = events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["revision"], revision + 5);
  EXPECT_EQ(o->progressDetails(root_).first.generation, revision + 5);
}

TEST_F(VerifyStatsTest, StatsChangedCallbackPublishesAndWritesTheProgress) {
  auto o = make();
  ASSERT_TRUE(o->beginPersistedRun(root_));
  o->setPhase(root_, "extracting");
  o->beginPass(root_, 4, 2);
  o->updatePassProgress(root_, 1, 1);
  svc_->statsChanged(root_);
  auto snap = repo_->Snapshot(root_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->Run.Phase, "extracting");
  EXPECT_EQ(snap->Run.TotalFiles, 4);
  EXPECT_EQ(snap->Run.CompletedFiles, 1);
  EXPECT_EQ(snap->Run.RunID, 1);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  // No pass of this process runs the root: the derived status is settled.
  EXPECT_EQ(got[0]["status"], "idle");
  EXPECT_EQ(got[0]["phase"], "extracting");
}

TEST(VerifyStatsNoStore, CountsGenerationsInMemory) {
  auto o = NewVerifyOrchestrator(nullptr, {.Clock = std::make_shared<base::ManualSteadyClock>()});
  auto a = o->nextStatsSnapshotResult("/p");
  auto b = o->nextStatsSnapshotResult("/p");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Revision, 1);
  EXPECT_EQ(b->Revision, 2);
  EXPECT_EQ(b->Phase, "idle");
  EXPECT_EQ(b->PhaseLabel, "Verification idle");
  auto s = o->Snapshot("/p");
  EXPECT_EQ(s.Status, "idle");
  EXPECT_FALSE(s.Running);
}

}  // namespace
}  // namespace tessivane::services
