// The development graph "bounded-retry" (work, a check that always fails, triage, and a back edge
// guarded by visit count and error class) run end to end with stub executors: the event sequence
// is pinned by a golden file, the step records count on across a resume, and the work is retried
// exactly once before the run fails.
#include <gtest/gtest.h>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/step_io.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/test_data.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

// The graph as the development loop declares it.
void BuildBoundedRetry(Graph& g) {
  auto add = [&](Node n) { ASSERT_TRUE(g.AddNode(std::move(n)).has_value()); };
  add(Node{.ID = "start", .Kind = "start", .Title = "Start"});
  add(Node{
      .ID = "work",
      .Kind = "action",
      .Title = "Do the work",
      .Spec = {{"prompt", "Do the work for: {{goal}}"}},
      .Output = OutputContract{.Format = "json", .Keys = {{.Name = "summary", .Type = "string"}}}});
  Node check{.ID = "check",
             .Kind = "test",
             .Title = "Check (always fails)",
             .Spec = {{"command", "false"}, {"about", "checks {{out:work#summary}}"}}};
  check.Requires = {{.From = "work", .Key = "summary", .Type = "string"}};
  add(std::move(check));
  add(Node{.ID = "triage", .Kind = "triage", .Title = "Triage"});
  add(Node{.ID = "done", .Kind = "end", .Title = "Done"});
  add(Node{.ID = "failed", .Kind = "fail", .Title = "Failed"});
  auto edge = [&](std::string from, std::string to, std::string type, std::string cond = "") {
    g.Edges.push_back(Edge{.From = from, .To = to, .Type = type, .Condition = cond});
  };
  edge("start", "work", "dependency");
  edge("work", "check", "dependency");
  edge("work", "failed", "on_failure");
  edge("check", "done", "dependency");
  edge("check", "triage", "on_failure");
  edge("triage", "work", "dependency", "class == default && class_visits < 2");
  edge("triage", "failed", "dependency",
       "class == default && class_visits >= 2 || class != default");
}

// Work publishes its summary; the check fails every time, and on its very first run it stands
// for the program being stopped: it cancels the run before it returns.
struct Stubs {
  int work_runs = 0, check_runs = 0;
  base::CancelFunc stop;
  void Register(ExecutorRegistry& r) {
    r.Register("action",
               std::make_shared<FuncExecutor>([this](const base::Context&, ExecContext& ec) {
                 ++work_runs;
                 ec.Engine->setCanonicalOutput(
                     ec.Node->ID, R"({"summary":"attempt )" + std::to_string(work_runs) + R"("})");
                 ec.Node->Status = StatusPassed;
                 return base::Ok();
               }));
    r.Register("test",
               std::make_shared<FuncExecutor>([this](const base::Context&, ExecContext& ec) {
                 if (++check_runs == 1 && stop) stop();
                 ec.Node->SetOutput("evidence", "check failed: the answer is not 42");
                 return base::Fail("check failed: the answer is not 42");
               }));
  }
};

// A clock that moves one millisecond every time it is read.
std::function<Time()> TickingClock() {
  auto t = std::make_shared<Time>(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2});
  return [t] { return *t += std::chrono::milliseconds(1); };
}

std::string Render(const std::vector<Event>& evs) {
  std::string out;
  for (const auto& e : evs) {
    out += e.Type;
    if (!e.NodeID.empty()) out += " " + e.NodeID;
    if (!e.Detail.empty()) out += " | " + e.Detail;
    if (e.IO) {
      out += " | visit " + std::to_string(e.IO->Visit) + (e.IO->OK ? " ok" : " not ok");
      if (!e.IO->Status.empty()) out += " " + e.IO->Status;
      for (const auto& en : e.IO->Entries) {
        out += " [" + en.Name + "=" + en.Preview;
        if (!en.Reason.empty()) out += " (" + en.Reason + ")";
        out += "]";
      }
    }
    out += "\n";
  }
  return out;
}

TEST(BoundedRetry, RetriesOnceThenFailsWithRecordsCountingOnAcrossAResume) {
  EngineFixture fx;
  const std::string run_dir = fx.dir.Join("run");
  Stubs stubs;
  stubs.Register(*fx.executors);
  auto cfg = fx.MakeConfig();
  cfg.RunDir = run_dir;
  auto e = *New(std::move(cfg));
  e->clock = TickingClock();
  BuildBoundedRetry(*e->Graph);
  auto confirmed = e->ConfirmFlow(kBg);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();

  // The first run stops while the check runs.
  auto [ctx, cancel] = base::Context::WithCancel(kBg);
  stubs.stop = cancel;
  auto first = e->RunFlow(ctx);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), base::ContextCanceled())) << first.error().message();
  std::string events = Render(e->EventLog());

  // The resumed run, from the saved snapshot, in a new engine.
  stubs.stop = nullptr;
  auto deps = fx.MakeDeps();
  deps.RunDir = run_dir;
  auto loaded = Load(kBg, "r1", deps);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  e = std::move(*loaded);
  e->clock = TickingClock();
  const int64_t resumed_at = e->EventSeq();
  auto second = e->RunFlow(kBg);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), ErrRunFailed())) << second.error().message();
  std::vector<Event> later;
  for (const auto& ev : e->EventLog()) {
    if (ev.Seq > resumed_at) later.push_back(ev);
  }
  events += "--- resumed ---\n" + Render(later);

  // One retry: the work ran twice, the check three times (the stopped run included).
  EXPECT_EQ(stubs.work_runs, 2);
  EXPECT_EQ(stubs.check_runs, 3);

  const std::string golden =
      base::filepath::Join(base::testing::TestDataDir(), "golden", "bounded-retry.events");
  if (std::getenv("TESSIVANE_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFile(golden, events));
  }
  EXPECT_EQ(events, base::ReadFile(golden).value_or("<missing golden file>"));

  // Step records: the stopped visit of the check has only its input record, and the resumed run
  // numbers on from it.
  auto names = [&](const std::string& id) {
    std::vector<std::string> out;
    auto entries = base::ReadDir(stepIODir(run_dir, id));
    if (entries)
      for (const auto& d : *entries) out.push_back(d.name);
    return out;
  };
  EXPECT_EQ(names("check"),
            (std::vector<std::string>{"0001-in.json", "0002-in.json", "0002-out.json",
                                      "0003-in.json", "0003-out.json"}));
  EXPECT_EQ(names("work"), (std::vector<std::string>{"0001-in.json", "0001-out.json",
                                                     "0002-in.json", "0002-out.json"}));
  auto work = *ReadStepIO(run_dir, "work");
  ASSERT_EQ(work.size(), 2u);
  EXPECT_EQ(work[1].Out->Published, R"({"summary":"attempt 2"})");
  auto check = *ReadStepIO(run_dir, "check");
  ASSERT_EQ(check.size(), 3u);
  EXPECT_FALSE(check[0].Out.has_value());
  ASSERT_TRUE(check[2].In && check[2].Out);
  EXPECT_EQ(check[2].In->Inputs[0].Name, "out:work#summary");
  EXPECT_EQ(check[2].In->Inputs[0].Value, R"("attempt 2")");
  EXPECT_EQ(check[2].Out->Status, "failed");
  EXPECT_EQ(check[2].Out->Error, "check failed: the answer is not 42");
  EXPECT_EQ(check[2].Out->DurationMS, 1);
}

}  // namespace
}  // namespace tessivane::agentloop
