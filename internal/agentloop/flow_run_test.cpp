#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/agentloop/compact.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/llm/llm.h"

namespace tessivane::agentloop {
namespace {

using testing::Details;
using testing::EngineFixture;
using testing::kBg;

// Fails the first `fails` runs of each node with `error`, then passes.
class ScriptedStep : public Executor {
 public:
  ScriptedStep(int fails, std::string error) : fails_(fails), error_(std::move(error)) {}
  base::Status Execute(const base::Context&, ExecContext& ec) override {
    const int n = ++runs[ec.Node->ID];
    if (fails_ < 0 || n <= fails_) return base::Fail(error_);
    ec.Node->Status = StatusPassed;
    return base::Ok();
  }
  std::map<std::string, int> runs;

 private:
  int fails_;
  std::string error_;
};

struct Wire {
  std::string from, to, type = "dependency", cond;
  std::shared_ptr<RouteEvaluator> route = nullptr;
};

void Build(Graph& g, const std::vector<std::string>& nodes, const std::vector<Wire>& edges) {
  for (const auto& w : nodes) {
    auto colon = w.find(':');
    Node n{.ID = w.substr(0, colon), .Kind = w.substr(colon + 1), .Status = "pending"};
    if (n.Kind == "wait") n.Spec = {{"base_ms", 1}, {"max_ms", 2}};
    ASSERT_TRUE(g.AddNode(std::move(n)).has_value());
  }
  for (const auto& e : edges)
    g.Edges.push_back(
        Edge{.From = e.from, .To = e.to, .Type = e.type, .Condition = e.cond, .Route = e.route});
}

TEST(FlowRun, RetryableFailuresRouteByClassAndTheLedgerShowsTheRepeat) {
  EngineFixture f;
  auto coder = std::make_shared<ScriptedStep>(0, "");
  auto tests =
      std::make_shared<ScriptedStep>(2, "HTTP 503 Service Unavailable: upstream overloaded");
  f.executors->Register("action", coder);
  f.executors->Register("test", tests);
  auto e = *New(f.MakeConfig());
  Build(*e->Graph,
        {"start:start", "coder:action", "test:test", "triage:triage", "wait:wait", "done:end",
         "gave_up:fail", "broken:fail"},
        {{"start", "coder"},
         {"coder", "test"},
         {"coder", "broken", "on_failure"},
         {"test", "done"},
         {"test", "triage", "on_failure"},
         {"triage", "wait", "dependency", "class == transient && class_visits < 3"},
         {"triage", "gave_up", "dependency", "class == transient && class_visits >= 3"},
         {"triage", "broken", "dependency", "class != transient"},
         {"wait", "coder", "dependency", "visits < 5"},
         {"wait", "gave_up", "on_failure"}});
  ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
  auto st = e->RunFlow(kBg);
  ASSERT_TRUE(st.has_value()) << st.error().message();

  EXPECT_EQ(coder->runs["coder"], 3);
  EXPECT_EQ(tests->runs["test"], 3);
  const auto evs = e->EventLog();
  const auto taken = Details(evs, "flow_edge_taken");
  EXPECT_EQ(std::count(taken.begin(), taken.end(),
                       "triage -> wait [class == transient && class_visits < 3]"),
            2);
  EXPECT_EQ(
      Details(evs, "recovery_cycle"),
      (std::vector<std::string>{"flow recovery lap: back-edge wait -> coder (target visit 2)",
                                "flow recovery lap: back-edge wait -> coder (target visit 3)"}));
  EXPECT_EQ(Details(evs, "repeat_failure").size(), 1u);
  EXPECT_EQ(Details(evs, "run_done").size(), 1u);
  EXPECT_EQ(e->Graph->Node("triage")->ErrClass, "transient");

  const auto ledger = e->BlackboardValue("flow:failures").get<std::string>();
  const auto blocks = splitFailureLedgerBlocks(ledger);
  ASSERT_EQ(blocks.size(), 2u) << ledger;
  EXPECT_EQ(blocks[0],
            "--- attempt 1 · test ---\nHTTP 503 Service Unavailable: upstream overloaded");
  EXPECT_TRUE(blocks[1].starts_with("--- attempt 2 · test ---\nREPEAT FAILURE (seen 2×)"))
      << blocks[1];
  EXPECT_EQ(e->FlowPosition(), "");  // a finished walk leaves no position
}

TEST(FlowRun, ClassRoutingSendsOtherClassesElsewhere) {
  EngineFixture f;
  f.executors->Register("test",
                        std::make_shared<ScriptedStep>(-1, "assertion failed: want 3, got 2"));
  auto e = *New(f.MakeConfig());
  Build(*e->Graph,
        {"start:start", "test:test", "triage:triage", "wait:wait", "done:end", "gave_up:fail",
         "broken:fail"},
        {{"start", "test"},
         {"test", "done"},
         {"test", "triage", "on_failure"},
         {"triage", "wait", "dependency", "class == transient && class_visits < 3"},
         {"triage", "gave_up", "dependency", "class == transient && class_visits >= 3"},
         {"triage", "broken", "dependency", "class != transient"},
         {"wait", "test", "dependency", "visits < 5"},
         {"wait", "gave_up", "on_failure"}});
  ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
  auto st = e->RunFlow(kBg);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRunFailed()));
  EXPECT_EQ(Details(e->EventLog(), "run_failed"),
            (std::vector<std::string>{
                "flow reached failure terminal broken: assertion failed: want 3, got 2"}));
  EXPECT_EQ(e->LastFailedNode(), "test");
}

TEST(FlowRun, HaltsAndStrands) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<Wire> edges;
    int fails;
    std::string run_failed;
  };
  const Case cases[] = {
      // A failing node that its guards keep re-entering halts on its 21st entry.
      {{"start:start", "a:action", "b:action", "done:end", "bad:fail"},
       {{"start", "a"},
        {"a", "done"},
        {"a", "b", "on_failure"},
        {"b", "a", "dependency", "visits < 30"},
        {"b", "bad", "dependency", "visits >= 30"}},
       -1,
       "flow visit cap exceeded at a"},
      // A failed node whose edges all require success.
      {{"start:start", "a:action", "done:end"},
       {{"start", "a"}, {"a", "done"}},
       -1,
       "flow halted at failed node a"},
      // A passed node without a matching edge.
      {{"start:start", "a:action", "done:end", "bad:fail"},
       {{"start", "a"},
        {"a", "done", "dependency", "passed && visits > 1"},
        {"a", "bad", "on_failure"}},
       0,
       "flow stranded at a (no matching edge; end never reached)"},
  };
  for (const auto& c : cases) {
    EngineFixture f;
    f.executors->Register("action", std::make_shared<ScriptedStep>(c.fails, "boom"));
    auto e = *New(f.MakeConfig());
    Build(*e->Graph, c.nodes, c.edges);
    ASSERT_TRUE(e->ConfirmFlow(kBg).has_value())
        << c.run_failed << ": " << e->Graph->CheckFlow().error().message();
    auto st = e->RunFlow(kBg);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrRunFailed()));
    EXPECT_EQ(Details(e->EventLog(), "run_failed"), std::vector<std::string>{c.run_failed});
  }
}

TEST(FlowRun, TieBreakRetryStepAndResumeOfAVanishedNode) {
  {
    // Both guards hold: the lower target id wins, and a fail node with no recorded failure says so.
    EngineFixture f;
    f.executors->Register("action", std::make_shared<ScriptedStep>(0, ""));
    auto e = *New(f.MakeConfig());
    Build(*e->Graph, {"start:start", "a:action", "done:end", "bad:fail"},
          {{"start", "a"}, {"a", "done"}, {"a", "bad", "dependency", "passed"}});
    ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
    ASSERT_FALSE(e->RunFlow(kBg).has_value());
    EXPECT_EQ(Details(e->EventLog(), "run_failed"),
              std::vector<std::string>{"flow reached failure terminal bad"});
    EXPECT_EQ(e->Graph->Node("bad")->LastErr, "flow reached a failure terminal");
  }
  {
    // The retry step jumps back to the failed step of its task without consulting its edges.
    EngineFixture f;
    auto step = std::make_shared<ScriptedStep>(1, "compile error");
    f.executors->Register("action", step);
    f.executors->Register("retry", std::make_shared<ScriptedStep>(0, ""));
    auto e = *New(f.MakeConfig());
    Build(*e->Graph,
          {"start:start", "t1.build:action", "t1.retry-failed-step:retry", "done:end", "bad:fail"},
          {{"start", "t1.build"},
           {"t1.build", "done"},
           {"t1.build", "t1.retry-failed-step", "on_failure"},
           {"t1.retry-failed-step", "bad"}});
    {
      auto cst = e->ConfirmFlow(kBg);
      ASSERT_TRUE(cst.has_value()) << cst.error().message();
    }
    auto st = e->RunFlow(kBg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(step->runs["t1.build"], 2);
    const auto taken = Details(e->EventLog(), "flow_edge_taken");
    EXPECT_NE(std::find(taken.begin(), taken.end(),
                        "t1.retry-failed-step -> t1.build [retry the failed step]"),
              taken.end());
    EXPECT_TRUE(Details(e->EventLog(), "recovery_cycle").empty());
  }
  {
    // A saved position on a node that no longer exists starts over.
    EngineFixture f;
    f.executors->Register("action", std::make_shared<ScriptedStep>(0, ""));
    auto e = *New(f.MakeConfig());
    Build(*e->Graph, {"start:start", "a:action", "done:end", "bad:fail"},
          {{"start", "a"}, {"a", "done"}, {"a", "bad", "on_failure"}});
    FlowContext fc;
    fc.Visits["gone"] = 4;
    e->storeFlowState("gone", fc);
    ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
    ASSERT_TRUE(e->RunFlow(kBg).has_value());
    EXPECT_EQ(Details(e->EventLog(), "flow_resumed"),
              std::vector<std::string>{
                  "saved resume node \"gone\" no longer exists; restarting from start"});
    EXPECT_EQ(Details(e->EventLog(), "run_done").size(), 1u);
  }
}

// A node refused by policy waits for a person; an answer enters it again, giving up fails the run.
TEST(FlowRun, PolicyRefusalWaitsForAPerson) {
  for (bool give_up : {false, true}) {
    EngineFixture f;
    std::atomic<int> runs{0};
    f.executors->Register("action", std::make_shared<FuncExecutor>(
                                        [&](const base::Context&, ExecContext& ec) -> base::Status {
                                          if (runs.fetch_add(1) == 0) {
                                            llm::PolicyConflictError pc;
                                            pc.Rule = "no-network";
                                            pc.Reason = "curl is blocked";
                                            return base::Fail(pc.ToError());
                                          }
                                          ec.Node->Status = StatusPassed;
                                          return base::Ok();
                                        }));
    auto cfg = f.MakeConfig();
    cfg.GuidanceOnExhaustion = true;
    auto e = *New(std::move(cfg));
    Build(*e->Graph, {"start:start", "a:action", "done:end", "bad:fail"},
          {{"start", "a"}, {"a", "done"}, {"a", "bad", "on_failure"}});
    ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
    base::Status result;
    std::thread walk([&] { result = e->RunFlow(kBg); });
    auto [wait, cancel] = base::Context::WithTimeout(kBg, std::chrono::seconds(60));
    while (true) {
      auto ev = e->Events()->Recv(wait);
      if (!ev) {
        (void)e->Pause(kBg);
        walk.join();
        FAIL() << "the walk never waited for a person";
      }
      if (ev->Type == "awaiting_policy_decision") {
        EXPECT_EQ(ev->Detail, "policy conflict: blocked by no-network: curl is blocked");
        break;
      }
    }
    cancel();
    const bool answered =
        give_up ? e->GiveUp().has_value() : e->ProvideGuidance("use the mirror").has_value();
    walk.join();
    ASSERT_TRUE(answered);
    if (give_up) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(base::Is(result.error(), ErrRunFailed()));
      EXPECT_EQ(runs.load(), 1);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(runs.load(), 2);
      EXPECT_EQ(e->FlowContextCopy(), std::nullopt);
      EXPECT_EQ(Details(e->EventLog(), "run_done").size(), 1u);
    }
  }
}

TEST(FlowRun, RefusesWithoutConfirmationOrWithAnInvalidGraph) {
  EngineFixture f;
  auto e = *New(f.MakeConfig());
  Build(*e->Graph, {"start:start", "done:end"}, {{"start", "done"}});
  EXPECT_EQ(e->RunFlow(kBg).error().message(),
            "agentloop: ConfirmFlow must be called before RunFlow (autonomy boundary)");
  EXPECT_FALSE(e->EditGraph([](Graph& g) {
                  g.Edges.push_back(Edge{.From = "done", .To = "start", .Type = "dependency"});
                  return base::Ok();
                }).has_value());
}

// A script route whose runner waits until its run is cancelled the first time, then says yes.
TEST(FlowRun, PauseWhileRoutingResumesTheRouteWithoutRunningTheNodeAgain) {
  EngineFixture f;
  auto step = std::make_shared<ScriptedStep>(0, "");
  f.executors->Register("action", step);
  std::atomic<int> calls{0};
  auto entered = std::make_shared<base::Channel<bool>>(1);
  auto cfg = f.MakeConfig();
  RouteScriptFunc runner = [&](const base::Context& ctx, Engine&, const RouteScriptRequest& req)
      -> std::pair<RouteScriptResult, std::optional<base::Error>> {
    EXPECT_NE(req.Context.find("\"step\":\"a\""), std::string::npos);
    if (calls.fetch_add(1) == 0) {
      entered->TrySend(true);
      ctx.Wait();
      return {RouteScriptResult{.ExitCode = -1}, *ctx.Err()};
    }
    return {RouteScriptResult{.ExitCode = 0, .Stdout = "yes"}, std::nullopt};
  };
  cfg.RouteScript = runner;
  auto e = *New(std::move(cfg));
  auto route = std::make_shared<RouteEvaluator>(
      RouteEvaluator{.Kind = "script",
                     .Script = std::make_shared<RouteScriptSpec>(RouteScriptSpec{.Cmd = "check"})});
  Build(*e->Graph, {"start:start", "a:action", "hi:action", "done:end", "bad:fail"},
        {{"start", "a"},
         {"a", "hi", "dependency", "", route},
         {"a", "done"},
         {"a", "bad", "on_failure"},
         {"hi", "done"},
         {"hi", "bad", "on_failure"}});
  ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());

  base::Status first;
  std::thread walk([&] { first = e->RunFlow(kBg); });
  ASSERT_TRUE(entered->Recv(kBg).has_value());
  ASSERT_TRUE(e->Pause(kBg).has_value());
  walk.join();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(e->FlowPosition(), "a");
  ASSERT_TRUE(e->FlowContextCopy().has_value());
  EXPECT_TRUE(e->FlowContextCopy()->RoutePending);
  EXPECT_TRUE(Details(e->EventLog(), "flow_route_evaluated").empty());

  // Through the snapshot, as a restarted program would.
  auto deps = f.MakeDeps();
  deps.RouteScript = runner;
  auto loaded = Load(kBg, "r1", deps);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  e = std::move(*loaded);
  ASSERT_TRUE(e->RunFlow(kBg).has_value());
  EXPECT_EQ(step->runs["a"], 1);
  EXPECT_EQ(step->runs["hi"], 1);
  const auto evs = e->EventLog();
  EXPECT_EQ(Details(evs, "flow_resumed"),
            std::vector<std::string>{"resuming route evaluation at a (visit 1, 2 total steps)"});
  ASSERT_EQ(Details(evs, "flow_route_evaluated"),
            std::vector<std::string>{"a -> hi [passed] script route: true"});
  for (const auto& ev : evs)
    if (ev.Type == "flow_route_evaluated") {
      ASSERT_TRUE(ev.Route.has_value());
      EXPECT_EQ(ev.Route->ExitCode, 0);
      EXPECT_EQ(ev.Route->Stdout, "yes");
      EXPECT_EQ(ev.Route->SourceSHA256.size(), 64u);
    }
  EXPECT_EQ(Details(evs, "run_done").size(), 1u);
}

TEST(FlowRun, TypeScriptRouteFunctionChoosesTheEdge) {
  for (double score : {0.7, 0.3}) {
    EngineFixture f;
    f.executors->Register(
        "action", std::make_shared<FuncExecutor>([score](const base::Context&, ExecContext& ec) {
          ec.Engine->SetBlackboard("pub:" + ec.Node->ID,
                                   "{\"score\": " + std::to_string(score) + "}");
          ec.Node->Status = StatusPassed;
          return base::Ok();
        }));
    auto e = *New(f.MakeConfig());
    auto route = std::make_shared<RouteEvaluator>(
        RouteEvaluator{.Kind = "function", .Function = "(ctx: any) => ctx.outputs.score > 0.5"});
    Build(*e->Graph,
          {"start:start", "a:action", "high:action", "low:action", "done:end", "bad:fail"},
          {{"start", "a"},
           {"a", "high", "dependency", "", route},
           {"a", "low"},
           {"a", "bad", "on_failure"},
           {"high", "done"},
           {"low", "done"},
           {"high", "bad", "on_failure"},
           {"low", "bad", "on_failure"}});
    ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
    auto st = e->RunFlow(kBg);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const auto passed = Details(e->EventLog(), "flow_route_evaluated");
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(e->Graph->Node("high")->Status, score > 0.5 ? "passed" : "pending") << score;
    EXPECT_EQ(e->Graph->Node("low")->Status, score > 0.5 ? "pending" : "passed") << score;
  }
}

TEST(FlowRun, ConfirmRefusesALookaheadPattern) {
  EngineFixture f;
  auto e = *New(f.MakeConfig());
  auto route = std::make_shared<RouteEvaluator>(
      RouteEvaluator{.Kind = "function", .Function = "(ctx) => /foo(?=bar)/.test(ctx.text)"});
  Build(*e->Graph, {"start:start", "a:action", "b:action", "done:end", "bad:fail"},
        {{"start", "a"},
         {"a", "b", "dependency", "", route},
         {"a", "done"},
         {"a", "bad", "on_failure"},
         {"b", "done"},
         {"b", "bad", "on_failure"}});
  auto st = e->ConfirmFlow(kBg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(
      st.error().message(),
      "agentloop: route on edge a -> b: route function: regular expression /foo(?=bar)/ needs a "
      "backtracking engine (lookahead); route functions run RE2 regular expressions only — no "
      "lookaround, backreferences or Unicode property escapes");
  EXPECT_FALSE(e->Confirmed());
}

TEST(FlowRun, AGreenStepLiftsItsRolesModelOverride) {
  EngineFixture f;
  f.executors->Register("action", std::make_shared<ScriptedStep>(0, ""));
  auto e = *New(f.MakeConfig());
  Build(*e->Graph, {"start:start", "a:action", "done:end"}, {{"start", "a"}, {"a", "done"}});
  e->Graph->Node("a")->Agent = "coder";
  e->SetBlackboard("flow:model_override:coder", "big");
  e->SetBlackboard("flow:model_override_restore:coder", "action_pass");
  ASSERT_TRUE(e->ConfirmFlow(kBg).has_value());
  ASSERT_TRUE(e->RunFlow(kBg).has_value());
  const auto bb = e->BlackboardCopy();
  EXPECT_EQ(bb.value("flow:model_override:coder", ""), "");
}

}  // namespace
}  // namespace tessivane::agentloop
