#include "internal/swarmstats/stats.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/base/time.h"
#include "internal/data/store.h"

namespace tessivane::swarmstats {
namespace {

Time T(int64_t ms) {
  return Time{std::chrono::milliseconds(1772373600000 + ms)};
}

agentloop::Event Ev(std::string type, std::string node, int64_t ms, std::string detail = "") {
  agentloop::Event e;
  e.Type = std::move(type);
  e.NodeID = std::move(node);
  e.At = ms < 0 ? Time{} : T(ms);
  e.Detail = std::move(detail);
  return e;
}

TEST(CaptureTest, PhasesFailuresTasks) {
  std::vector<agentloop::Event> events = {
      Ev("node_started", "t2.code", 0),
      Ev("node_failed", "t2.code", 1999, "exit 1"),
      Ev("node_started", "t1.code", 2000),
      Ev("node_failed", "t1.code", 2500, "The coder produced no file changes"),
      Ev("node_started", "t1.test", 3000),
      Ev("node_passed", "t1.test", 3100),
      Ev("node_started", "t1.diagnose", 3200),
      Ev("node_started", "t1.diagnose", 3300),
      Ev("node_passed", "t1.diagnose", 3400),
      Ev("node_started", "t1.end", 3500),
      Ev("node_passed", "t1.end", 9000),
      Ev("node_passed", "plan", 9500),  // never started: no time
      Ev("node_started", "t3x", -1),
      Ev("node_failed", "t3x", 9600),  // zero start: no time, still a failure
  };
  auto c = Capture(events);
  EXPECT_EQ(c.PhaseMs, (std::map<std::string, int64_t>{
                           {"code", 1999 + 500}, {"test", 100}, {"diagnose", 100}}));
  EXPECT_EQ(c.FailureCount, 3);
  EXPECT_EQ(c.FailureTypes, (std::map<std::string, int>{
                                {"code_failure", 1}, {"coder_no_write", 1}, {"t3x_failure", 1}}));
  EXPECT_EQ(c.TaskCount, 2);
  EXPECT_EQ(c.RecoveryCycles, 2);
  EXPECT_EQ(c.Span, std::chrono::milliseconds(9600));

  EXPECT_EQ(Capture({}).Span, std::chrono::nanoseconds(0));
}

TEST(CaptureTest, TimesCenturiesApartSaturate) {
  // Recorded times may lie further apart than a duration can hold (years 1700 and 2250).
  const Time early = base::ParseRFC3339("1700-01-01T00:00:00Z").value();
  const Time late = base::ParseRFC3339("2250-01-01T00:00:00Z").value();
  std::vector<agentloop::Event> events;
  for (int i = 0; i < 3; ++i) {
    agentloop::Event start, end;
    start.Type = "node_started";
    start.NodeID = end.NodeID = "t1.code";
    start.At = early;
    end.Type = "node_passed";
    end.At = late;
    events.push_back(start);
    events.push_back(end);
  }
  auto c = Capture(events);
  EXPECT_EQ(c.Span, std::chrono::nanoseconds::max());
  EXPECT_EQ(c.PhaseMs["code"], 3 * std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::nanoseconds::max())
                                       .count());
}

TEST(CaptureTest, ClassifyFailure) {
  struct {
    const char* node;
    const char* detail;
    const char* want;
  } cases[] = {
      {"t1.review", "Produced no file", "coder_no_write"},
      {"t1.code", "node visits >= 5", "recovery_exhausted"},
      {"t1.code", "Token BUDGET spent", "recovery_exhausted"},
      {"t1.diagnose", "", "recovery_exhausted"},
      {"t1.test", "compile error", "test_failure"},
      {"t1.rules", "", "rules_violation"},
      {"t1.review", "", "review_blocker"},
      {"t1.code", "build failed", "code_failure"},
      {"t1.build", "exit 2", "build_failure"},
      {"t1.end", "does not compile", "compile_error"},
      {"t1.start", "", "other"},
      {"", "", "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::classifyFailure(c.node, c.detail), c.want) << c.node;
  EXPECT_EQ(PhaseOf("t12.spec-check"), "spec-check");
  EXPECT_EQ(PhaseOf("t1.tasks"), "");
  EXPECT_EQ(PhaseOf("breakdown"), "");
  EXPECT_EQ(PhaseOf("tx.code"), "tx.code");
}

struct Db {
  base::TempDir tmp;
  data::Store store;
  Db() {
    auto s = data::Open(tmp.Join("tessivane.db"));
    EXPECT_TRUE(s) << s.error().message();
    if (s) store = *s;
  }
  ~Db() { (void)store.Close(); }
};

TEST(RepoTest, RecordListUpsert) {
  Db db;
  Repo repo = NewRepo(db.store.DB);
  for (int i = 1; i <= 8; ++i) {
    RunStat s;
    s.ID = "run" + std::to_string(i);
    s.Outcome = "completed";
    s.CreatedAt = T(i * 1000);
    s.LoopVersion = i % 3;
    ASSERT_TRUE(repo.Record(s));
  }
  auto newest = repo.List(5);
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 5u);
  EXPECT_EQ(newest->front().ID, "run4");
  EXPECT_EQ(newest->back().ID, "run8");
  EXPECT_EQ(repo.List(0)->size(), 8u);
  EXPECT_EQ(*repo.MaxLoopVersion(), 2);

  // The same id again keeps the first created_at and takes everything else.
  RunStat again;
  again.ID = "run1";
  again.Goal = "second";
  again.Outcome = "failed";
  again.StartedAt = T(50);
  again.EndedAt = T(99000);  // also the creation time when none is given
  again.ByModel = {{"swarm-coder", {.Input = 10, .Output = 5, .CostUsd = 0.5}}};
  again.PhaseMs = {{"code", 12}};
  again.FailureTypes = {{"other", 1}};
  again.RecoveryCycles = 4;
  ASSERT_TRUE(repo.Record(again));
  auto all = repo.List(0);
  ASSERT_TRUE(all);
  const RunStat& first = all->front();
  EXPECT_EQ(first.ID, "run1");
  EXPECT_EQ(first.Goal, "second");
  EXPECT_EQ(first.CreatedAt, T(1000));
  EXPECT_EQ(first.StartedAt, T(50));
  EXPECT_EQ(first.ByModel.at("swarm-coder").Output, 5);
  EXPECT_EQ(first.PhaseMs.at("code"), 12);
  EXPECT_EQ(first.RecoveryCycles, 0);  // not stored

  auto row = db.store.DB->QueryRow(
      "SELECT by_model, phase_ms, failure_types, started_at FROM swarm_run_stats WHERE id = ?",
      "run2");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "{}");
  EXPECT_EQ(row->Text(1), "{}");
  EXPECT_EQ(row->Text(2), "{}");
  EXPECT_EQ(row->Text(3), "");  // zero time

  // Bad stored values read back as zero times and empty maps.
  ASSERT_TRUE(db.store.DB->Exec(
      "UPDATE swarm_run_stats SET started_at = 'yesterday', phase_ms = '[1]' WHERE id = 'run3'"));
  auto bad = repo.List(0);
  ASSERT_TRUE(bad);
  for (const auto& s : *bad) {
    if (s.ID != "run3") continue;
    EXPECT_TRUE(agentloop::IsZero(s.StartedAt));
    EXPECT_TRUE(s.PhaseMs.empty());
  }

  PriceTable table;
  table.Prices["qwen/qwen3.6-35b-a3b"] = {0.000001, 0.000002, 0, 0};
  ModelPricing pricing = DefaultModelPricing();
  auto n = repo.RepriceAll(&table, &pricing);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  auto repriced = repo.List(0);
  EXPECT_DOUBLE_EQ(repriced->front().CostUsd, 10 * 0.000001 + 5 * 0.000002);
  EXPECT_EQ(repriced->front().ByModel.at("swarm-coder").PricedAs, "qwen/qwen3.6-35b-a3b");
}

TEST(RepoTest, WithoutDatabase) {
  Repo repo(nullptr);
  EXPECT_TRUE(repo.Record(RunStat{.ID = "x"}));
  EXPECT_TRUE(repo.List(3)->empty());
  EXPECT_EQ(*repo.MaxLoopVersion(), 0);
}

TEST(RunStatTest, JSONForSync) {
  RunStat s;
  s.ID = "r";
  s.StartedAt = T(0);
  s.ByModel = {{"m", {.Input = 1, .Output = 2, .CostUsd = 0.25, .PricedAs = "p"}}};
  auto text = base::Marshal(ToJSON(s));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"r","goal":"","loopId":"","outcome":"","startedAt":"2026-03-01T14:00:00Z",)"
            R"("endedAt":"0001-01-01T00:00:00Z","durationMs":0,"totalInput":0,"totalOutput":0,)"
            R"("costUsd":0,"byModel":{"m":{"input":1,"output":2,"costUsd":0.25,"pricedAs":"p"}},)"
            R"("phaseMs":null,"failureCount":0,"failureTypes":null,"taskCount":0,)"
            R"("recoveryCycles":0,"loopVersion":0,"createdAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tessivane::swarmstats
