#include <gtest/gtest.h>

#include <mutex>

#include <future>
#include <thread>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/filepath.h"

namespace tessivane::agentloop {
namespace {

using testing::AddTask;
using testing::Details;
using testing::EngineFixture;
using testing::EventTypes;
using testing::FlakyValidator;
using testing::kBg;
using testing::TrackingExecutor;

// Reads events until one of the given type arrives; fails the test when the channel ends first.
Event WaitForEvent(Engine& e, const std::string& type) {
  for (;;) {
    auto ev = e.Events()->Recv(kBg);
    if (!ev) {
      ADD_FAILURE() << "event channel ended before " << type;
      return {};
    }
    if (ev->Type == type) return *ev;
  }
}

TEST(Run, BatchesKeepPlannedPathsApartAndHonourTheLimit) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> paths;  // planned paths per node a, b, c...
    int max_parallel;
    // node_started / node_passed order of the first two or three nodes
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"same path",
       {{"src/x.go"}, {"src/x.go"}},
       4,
       {"node_started a", "node_passed a", "node_started b", "node_passed b"}},
      {"different paths",
       {{"src/x.go"}, {"src/y.go"}},
       4,
       {"node_started a", "node_started b", "node_passed a", "node_passed b"}},
      {"limit two of three",
       {{}, {}, {}},
       2,
       {"node_started a", "node_started b", "node_passed a", "node_passed b", "node_started c",
        "node_passed c"}},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto cfg = fx.MakeConfig();
    cfg.MaxParallel = c.max_parallel;
    auto e = New(cfg);
    ASSERT_TRUE(e);
    fx.executors->Register("action", std::make_shared<TrackingExecutor>());
    for (size_t i = 0; i < c.paths.size(); ++i) {
      Node n{.ID = std::string(1, static_cast<char>('a' + i)), .Kind = "action"};
      for (const auto& p : c.paths[i]) n.FileMods.push_back({.Path = p, .Op = "edit"});
      ASSERT_TRUE((*e)->Graph->AddNode(std::move(n)));
    }
    ASSERT_TRUE((*e)->ConfirmPlan(kBg));
    ASSERT_TRUE((*e)->Run(kBg)) << c.name;
    std::vector<std::string> got;
    for (const auto& ev : (*e)->EventLog())
      if (ev.Type == "node_started" || ev.Type == "node_passed")
        got.push_back(ev.Type + " " + ev.NodeID);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Run, CheckpointRunsAlone) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  fx.executors->Register("action", std::make_shared<TrackingExecutor>());
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "a", .Kind = "checkpoint"}));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "b", .Kind = "action"}));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "c", .Kind = "action"}));
  auto [batch, rest] = pickDisjointBatch(e->Graph->NodesSorted(), 4);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0]->ID, "a");
  EXPECT_EQ(rest.size(), 2u);
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  ASSERT_TRUE(e->Run(kBg));
  auto key = fx.store->Get(kBg, "agentloop/run/r1/last_checkpoint");
  ASSERT_TRUE(key && *key);
  EXPECT_EQ(**key, "agentloop/run/r1/checkpoint/a");
  auto cp = e->Graph->Node("a");
  EXPECT_EQ(cp->OutputText("snapshot_key"), "agentloop/run/r1/checkpoint/a");
  EXPECT_FALSE(cp->OutputText("at").empty());
  EXPECT_TRUE(cp->Out("shadow_tree").is_null());  // no shadow folder
}

TEST(Run, CheckpointTakesAShadowSnapshotWhenConfigured) {
  for (bool fails : {false, true}) {
    EngineFixture fx;
    auto cfg = fx.MakeConfig();
    cfg.ShadowDir = fx.dir.Join("shadow");
    cfg.Workdir = fx.dir.Join("ws");
    auto e = *New(cfg);
    e->shadowSnapshot = [fails](const base::Context&, Engine&) -> base::Result<std::string> {
      if (fails) return base::Fail("git failed");
      return std::string("tree123");
    };
    auto cp = *e->Graph->AddNode(Node{.ID = "cp", .Kind = "checkpoint"});
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = cp;
    ASSERT_TRUE(execCheckpoint(kBg, ec));
    EXPECT_EQ(cp->Status, "passed");
    if (fails) {
      EXPECT_EQ(cp->OutputText("shadow_error"), "git failed");
    } else {
      EXPECT_EQ(cp->OutputText("shadow_tree"), "tree123");
      EXPECT_EQ(e->BlackboardValue("flow:shadow_tree:cp"), "tree123");
      EXPECT_EQ(e->BlackboardValue("flow:last_shadow_tree"), "tree123");
    }
  }
}

TEST(Run, GateFailingThreeTimesClimbsRetryRepairRepairAndCompletes) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto work = std::make_shared<TrackingExecutor>();
  auto check = std::make_shared<FlakyValidator>(3);
  fx.executors->Register("action", work);
  fx.executors->Register("test", check);
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  auto st = e->Run(kBg);
  ASSERT_TRUE(st) << st.error().message();
  auto log = e->EventLog();
  EXPECT_EQ(Details(log, "recovery_attempt"),
            (std::vector<std::string>{"strategy=retry agent= attempt=1/8 cycle=0",
                                      "strategy=repair agent=coder attempt=2/8 cycle=0",
                                      "strategy=repair agent=coder attempt=3/8 cycle=0"}));
  EXPECT_EQ(EventTypes(log, {"gate_failed", "gate_passed", "task_passed", "run_done"}),
            (std::vector<std::string>{"gate_failed", "gate_failed", "gate_failed", "gate_passed",
                                      "task_passed", "run_done"}));
  EXPECT_EQ(check->Runs("t.check"), 4);
  // "retry" keeps the passed action; each "repair" runs it again.
  EXPECT_EQ(work->order.size(), 3u);
  EXPECT_EQ(e->Graph->Node("t")->Status, "passed");
}

TEST(Run, FailedNodeWithNoWayForwardEndsTheRun) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  fx.executors->Register("action",
                         std::make_shared<FuncExecutor>([](const base::Context&, ExecContext&) {
                           return base::Status(base::Fail("compile error"));
                         }));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "lonely", .Kind = "action"}));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "after", .Kind = "action"}));
  ASSERT_TRUE(e->Graph->AddEdge("lonely", "after", "dependency"));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  auto st = e->Run(kBg);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRunFailed()));
  auto failed = Details(e->EventLog(), "run_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "no node can make progress: \"after\" (pending), \"lonely\" (failed)");
  EXPECT_EQ(e->Graph->Node("lonely")->Attempts, 1);
}

TEST(Run, FailureHandlerRunsBeforeTheLadderAndGuidesTheRetry) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  std::atomic<int> code_runs{0};
  fx.executors->Register("action",
                         std::make_shared<FuncExecutor>([&](const base::Context&, ExecContext& ec) {
                           if (ec.Node->ID == "t.code" && ++code_runs == 1)
                             return base::Status(base::Fail("build broke"));
                           ec.Node->SetOutput("text", "use the v2 API");
                           ec.Node->Status = StatusPassed;
                           return base::Ok();
                         }));
  fx.executors->Register("test", std::make_shared<FlakyValidator>(0));
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "t.fix", .Kind = "action", .ParentID = "t"}));
  ASSERT_TRUE(e->Graph->AddEdge("t.code", "t.fix", "on_failure"));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "odd", .Kind = "mystery"}));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "odd.fix", .Kind = "action"}));
  ASSERT_TRUE(e->Graph->AddEdge("odd", "odd.fix", "on_failure"));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  auto st = e->Run(kBg);
  ASSERT_FALSE(st);  // "odd" has no executor and nothing recovers it
  std::vector<std::string> got;
  for (const auto& ev : e->EventLog())
    if (ev.Type == "node_failed" || ev.Type == "recovery_attempt" ||
        (ev.Type == "node_passed" && ev.NodeID == "t.fix") || ev.Type == "task_passed")
      got.push_back(ev.Type + " " + ev.NodeID);
  EXPECT_EQ(got,
            (std::vector<std::string>{"node_failed odd", "node_failed t.code", "node_passed t.fix",
                                      "recovery_attempt ", "task_passed "}));
  EXPECT_EQ(e->BlackboardValue("recovery_guidance:t"), "use the v2 API");
  EXPECT_EQ(e->Graph->Node("t.fix")->Status, "skipped");
  auto odd = e->Graph->Node("odd");
  EXPECT_EQ(odd->LastErr, "no executor registered for kind \"mystery\"");
  EXPECT_EQ(odd->ErrClass, "deterministic");
}

TEST(Run, NodeWaitingForAPersonWaitsInsteadOfSpinning) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  fx.executors->Register("human_gate",
                         std::make_shared<FuncExecutor>([](const base::Context&, ExecContext& ec) {
                           ec.Node->Status = StatusWaitingHuman;
                           return base::Ok();
                         }));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "approve", .Kind = "human_gate"}));
  std::atomic<int> passes{0};
  ASSERT_TRUE(e->InsertPhase(
      "count",
      [&](const base::Context&, Engine&) {
        ++passes;
        return base::Ok();
      },
      "persist", true));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  // The run waits for the person until its context ends; a spinning loop would run pass after
  // pass meanwhile. The time is generous so that both passes finish on a loaded machine.
  auto [ctx, cancel] = base::Context::WithTimeout(kBg, std::chrono::milliseconds(1500));
  auto st = e->Run(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextDeadlineExceeded()));
  EXPECT_EQ(passes.load(), 2);  // the pass that parked the node, and one that changed nothing
  EXPECT_EQ(e->Graph->Node("approve")->Status, "waiting_human");
}

TEST(Run, RepeatedPhaseErrorBacksOff) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "a", .Kind = "action"}));
  std::atomic<int> passes{0};
  ASSERT_TRUE(e->ReplacePhase("schedule_execute", [&](const base::Context&, Engine&) {
    ++passes;
    return base::Status(base::Fail("store unavailable"));
  }));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  auto [ctx, cancel] = base::Context::WithTimeout(kBg, std::chrono::milliseconds(250));
  auto st = e->Run(ctx);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ContextDeadlineExceeded()));
  // 100 ms and then 200 ms between passes: at most three fit; a busy loop would run thousands.
  EXPECT_GE(passes.load(), 1);
  EXPECT_LE(passes.load(), 3);
  auto errors = Details(e->EventLog(), "engine_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "phase schedule_execute: store unavailable");
}

TEST(Run, GuidanceOnExhaustionWaitsTakesGuidanceAndGiveUpFailsTheRun) {
  EngineFixture fx;
  auto cfg = fx.MakeConfig();
  cfg.GuidanceOnExhaustion = true;
  auto e = *New(cfg);
  e->SetDefaultRecoveryMaxAttempts(2);
  fx.executors->Register("action", std::make_shared<TrackingExecutor>());
  fx.executors->Register("test", std::make_shared<FlakyValidator>(-1));
  AddTask(*e->Graph, "t", {"t.code"});
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  std::future<base::Status> done = std::async(std::launch::async, [&] { return e->Run(kBg); });

  auto wait = WaitForEvent(*e, "awaiting_guidance");
  EXPECT_EQ(wait.TaskID, "t");
  EXPECT_EQ(e->AwaitingGuidance(), "t");
  EXPECT_EQ(e->Graph->Node("t")->Status, "awaiting_guidance");
  ASSERT_TRUE(e->ProvideGuidance("  try the other parser  "));
  auto provided = WaitForEvent(*e, "guidance_provided");
  EXPECT_EQ(provided.Detail, "  try the other parser  ");
  // A fresh budget: the ladder starts over from retry.
  EXPECT_EQ(WaitForEvent(*e, "recovery_attempt").Detail,
            "strategy=retry agent= attempt=1/2 cycle=0");
  WaitForEvent(*e, "awaiting_guidance");
  EXPECT_EQ(e->BlackboardValue("recovery_guidance:t"), "try the other parser");
  ASSERT_TRUE(e->GiveUp());
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRunFailed()));
  auto failed = Details(e->EventLog(), "run_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "task \"t\": given up by human after recovery exhaustion");
  EXPECT_EQ(e->Graph->Node("t")->Status, "given_up");
  EXPECT_EQ(e->ProvideGuidance("late").error().message(),
            "agentloop: no task is awaiting guidance");
}

TEST(Run, EventsReachTheRunFolderThroughTheRecorder) {
  base::TempDir base_dir("agentloop-runs-");
  auto rec = NewRecorder(base_dir.path(), "rec1");
  ASSERT_TRUE(rec);
  auto store = (*rec)->Store();
  ASSERT_TRUE(store);
  auto memory = NewNaiveMemory(kBg, *store, MemoryKey("rec1"));
  ASSERT_TRUE(memory);
  auto executors = NewExecutorRegistry();
  executors->Register("action", std::make_shared<TrackingExecutor>());
  executors->Register("test", std::make_shared<FlakyValidator>(1));
  Config cfg;
  cfg.RunID = "rec1";
  cfg.LLM = std::make_shared<testing::ScriptedLLM>("m");
  cfg.Store = *store;
  cfg.Memory = *memory;
  cfg.Executors = executors;
  auto e = *New(cfg);
  AddTask(*e->Graph, "t", {"t.code"});
  auto stop = (*rec)->Attach(e->Events());
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  ASSERT_TRUE(e->Run(kBg));
  stop();
  auto events = ReadEvents((*rec)->Dir());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), e->EventLog().size());
  EXPECT_EQ(events->front().Type, "plan_confirmed");
  EXPECT_EQ(events->back().Type, "run_done");
  for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].Seq, int64_t(i + 1));
  auto graph = loadLatestSnapshotGraph((*rec)->Dir());
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->Nodes.at("t").Status, "passed");
}

TEST(Run, AllSkippedIsDoneAtOnce) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "a", .Kind = "action", .Status = "skipped"}));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  ASSERT_TRUE(e->Run(kBg));
  EXPECT_EQ(EventTypes(e->EventLog()), (std::vector<std::string>{"plan_confirmed", "run_done"}));
}

TEST(Run, RefusalsAndPause) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  EXPECT_EQ(e->Run(kBg).error().message(),
            "agentloop: ConfirmPlan must be called before Run (autonomy boundary)");
  std::promise<void> started;
  std::atomic<bool> saw_cancel{false};
  fx.executors->Register(
      "action", std::make_shared<FuncExecutor>([&](const base::Context& ctx, ExecContext&) {
        started.set_value();
        ctx.Wait();
        saw_cancel = true;
        return base::Status(base::Fail("interrupted"));
      }));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "slow", .Kind = "action"}));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  std::future<base::Status> done = std::async(std::launch::async, [&] { return e->Run(kBg); });
  started.get_future().wait();
  EXPECT_EQ(e->Run(kBg).error().message(), "agentloop: already running");
  EXPECT_EQ(e->EditGraph([](Graph&) { return base::Ok(); }).error().message(),
            "agentloop: pause the run before editing the graph");
  ASSERT_TRUE(e->Pause(kBg));
  EXPECT_TRUE(done.get());
  EXPECT_TRUE(saw_cancel);
  EXPECT_EQ(e->Graph->Node("slow")->Status, "pending");
  EXPECT_TRUE(e->EditGraph([](Graph&) { return base::Ok(); }));
  // Still paused: Run returns at once and runs nothing.
  EXPECT_TRUE(e->Run(kBg));
  EXPECT_EQ(e->Graph->Node("slow")->Attempts, 1);
}

}  // namespace
}  // namespace tessivane::agentloop

namespace tessivane::agentloop {
namespace {

TEST(Run, StepVisitsCheckInputsAndPublishJSONOutputs) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  std::mutex ranMu;  // nodes of one batch run in parallel
  std::vector<std::string> ran;
  fx.executors->Register(
      "action", std::make_shared<FuncExecutor>([&](const base::Context&, ExecContext& ec) {
        {
          std::lock_guard lock(ranMu);
          ran.push_back(ec.Node->ID);
        }
        ec.Engine->setCanonicalOutput(ec.Node->ID,
                                      ec.Node->ID == "bad" ? "not json" : R"({ "b": 2, "a": 1 })");
        ec.Node->Status = StatusPassed;
        return base::Ok();
      }));
  OutputContract json{.Format = "json"};
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "producer", .Kind = "action", .Output = json}));
  ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "bad", .Kind = "action", .Output = json}));
  Node consumer{.ID = "consumer", .Kind = "action"};
  consumer.Requires = {{.From = "producer", .Key = "a"}, {.From = "ghost"}};
  ASSERT_TRUE(e->Graph->AddNode(std::move(consumer)));
  ASSERT_TRUE(e->Graph->AddEdge("producer", "consumer", "data"));
  ASSERT_TRUE(e->ConfirmPlan(kBg));
  EXPECT_FALSE(e->Run(kBg));
  // The published object keeps the producer's member order, white space removed.
  EXPECT_EQ(e->BlackboardValue("pub:producer"), R"({"b":2,"a":1})");
  auto bad = e->Graph->Node("bad");
  EXPECT_EQ(bad->Status, "failed");
  EXPECT_EQ(bad->ErrClass, "output_protocol");
  EXPECT_TRUE(bad->LastErr.starts_with("OUTPUT CONTRACT: "));
  auto c = e->Graph->Node("consumer");
  EXPECT_EQ(c->Status, "failed");
  EXPECT_EQ(c->ErrClass, "deterministic");
  EXPECT_EQ(c->LastErr, "INPUT CONTRACT: consumer requires ghost (text): not_run");
  EXPECT_EQ(std::count(ran.begin(), ran.end(), "consumer"), 0);
}

}  // namespace
}  // namespace tessivane::agentloop
