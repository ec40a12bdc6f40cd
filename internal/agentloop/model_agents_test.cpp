#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/agentloop/architect_planner.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/watchdog.h"

namespace tessivane::agentloop {
namespace {

const base::Context kCtx = base::Context::Background();

// A model that records its requests and answers with a fixed text, or blocks until its call's
// context ends.
class RecordingLLM : public LLM {
 public:
  std::string answer = "ok";
  bool block = false;
  std::atomic<bool> sawCancel{false};
  std::vector<CompletionRequest> requests;

  base::Result<CompletionResponse> Complete(const base::Context& ctx,
                                            const CompletionRequest& req) override {
    requests.push_back(req);
    if (block) {
      ctx.Wait();
      sawCancel = true;
      return std::unexpected(*ctx.Err());
    }
    CompletionResponse r;
    r.Text = answer;
    r.Meta = {{"llm_seq", 7.9}};
    return r;
  }
  std::string Name() const override { return "rec"; }
};

TEST(Watchdog, StalledCallIsCancelledThroughItsContext) {
  auto inner = std::make_shared<RecordingLLM>();
  inner->block = true;
  WatchdogLLM w;
  w.Inner = inner;
  w.Timeout = std::chrono::milliseconds(20);
  auto r = w.Complete(kCtx, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: stream idle: no response within 20ms (watchdog)");
  EXPECT_TRUE(inner->sawCancel);  // the call itself ended; nothing keeps running

  auto [ctx, cancel] = base::Context::WithCancel(kCtx);
  cancel();
  auto c = w.Complete(ctx, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "context canceled");
}

TEST(Watchdog, ReasoningModelNames) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"o1-mini", true}, {"DeepSeek-R1", true}, {"claude-opus-4", true}, {"qwq-32b", true},
      {"gpt-4o", false}, {"", false},           {"llama-3", false}};
  for (const auto& [m, want] : cases) EXPECT_EQ(looksLikeReasoningModel(m), want) << m;
}

TEST(RoleAgents, RequestAnnotationsModelAndPrompt) {
  auto llm = std::make_shared<RecordingLLM>();
  StaticRouter router;
  router.Default = llm;
  auto reg = DefaultAgents(router);
  EXPECT_EQ(reg->Agents.size(), 9u);
  auto coder = reg->Lookup("coder");
  ASSERT_TRUE(coder);

  auto task = std::make_shared<Node>(Node{.ID = "t1", .Kind = "task", .Title = "Parser"});
  auto node = std::make_shared<Node>(
      Node{.ID = "t1.code", .Kind = "action", .Title = "Code", .ParentID = "t1", .Agent = "coder"});
  node->FileMods = {{.Path = "a.go", .Op = "create", .Spec = "func A()"},
                    {.Path = "b.go", .Op = "edit"}};
  node->Spec = {{"instructions", "Write A."}};
  AgentInput in;
  in.RunID = "r1";
  in.Attempt = 2;
  in.MaxAttempts = 3;
  in.Goal = "ship";
  in.Node = node;
  in.Task = task;
  in.Hint = "try harder";
  in.Evidence = {std::string(900, 'x')};
  in.Blackboard = {{"flow:model_override:coder", "m-coder"}, {"flow:model_override:", "m-all"}};
  in.SharedContext = " shared";
  auto out = coder->Run(kCtx, in);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(llm->requests.size(), 1u);
  const auto& req = llm->requests[0];
  EXPECT_EQ(req.Model, "m-coder");
  EXPECT_EQ(req.MaxTokens, 131072);
  EXPECT_TRUE(req.System.ends_with("prose. shared"));
  EXPECT_EQ(
      req.Meta.dump(),
      R"({"action_attempt":2,"action_max_attempts":3,"file_scope":"a.go,b.go","kind":"action","node":"t1.code","role":"coder","run":"r1","task":"t1"})");
  ASSERT_EQ(req.Messages.size(), 1u);
  const std::string& p = req.Messages[0].Content;
  EXPECT_TRUE(
      p.starts_with("Overall goal: ship\n\nCurrent task: t1 — Parser\nNode: t1.code (action) — "
                    "Code\nInstructions: Write A.\nPlanned file modifications (you must stay "
                    "within this scope):\n  - create a.go func A()\n  - edit b.go \n"))
      << p;
  EXPECT_NE(p.find("\nRecovery strategy hint: try harder\n"), std::string::npos);
  EXPECT_NE(p.find("  - " + std::string(800, 'x') + "…\n"), std::string::npos);
  EXPECT_EQ(out->LLMSeq, std::vector<int>{7});
  ASSERT_EQ(out->Memories.size(), 1u);
  EXPECT_EQ(out->Memories[0].TaskID, "t1");
  EXPECT_EQ(out->Memories[0].Tags, (std::vector<std::string>{"coder", "output"}));

  // A reviewer without file modifications gets the read-only paragraph.
  auto reviewer = reg->Lookup("reviewer");
  auto rnode =
      std::make_shared<Node>(Node{.ID = "t1.review", .Kind = "action", .Agent = "reviewer"});
  in.Node = rnode;
  ASSERT_TRUE(reviewer->Run(kCtx, in));
  EXPECT_NE(llm->requests[1].Messages[0].Content.find("\nREAD-ONLY OUTPUT CONTRACT:"),
            std::string::npos);
  EXPECT_EQ(llm->requests[1].Model, "m-all");
  EXPECT_EQ(llm->requests[1].MaxTokens, 8192);
}

TEST(ArchitectPlanner, ExtractsJSONObjects) {
  struct Case {
    std::string in, want, err;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"a\":{\"b\":\"}\"}}\n```", R"({"a":{"b":"}"}})", ""},
      {"noise {\"x\":\"\\\"{\"} tail {", R"({"x":"\"{"})", ""},
      {"none here", "", "no JSON object found in output"},
      {"{\"a\":{", "", "unbalanced JSON object in output"},
  };
  for (const auto& c : cases) {
    auto r = ExtractJSONObject(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

constexpr std::string_view kPlan = R"({"tasks":[{"id":"T1","title":"one","actions":[
  {"id":"A1","title":"a1","instructions":"do","file_mods":[{"path":"a.txt","op":"create"}]},
  {"id":"A2","title":"a2","agent":"tester","depends_on":["A1"]}],
  "tests":[{"id":"V1","title":"v1","validator":{"type":"command","params":{"cmd":"true"}}},
           {"id":"V2","title":"v2","kind":"rule","validator":{"type":"diff_scope"},"after":["V1"]}]},
  {"id":"T2","title":"two","depends_on":["T1"],"actions":[{"id":"B1"}],"tests":[{"id":"W1"}]}]})";

TEST(ArchitectPlanner, BuildsTheTaskGraph) {
  auto doc = parsePlan(kPlan);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(summarizePlan(*doc), "T1(2 actions,2 tests), T2(1 actions,1 tests)");
  Graph g;
  ASSERT_TRUE(buildGraph(g, &*doc, ""));
  ASSERT_TRUE(g.CheckDAG());
  EXPECT_EQ(g.Node("A1")->Agent, "coder");
  EXPECT_EQ(g.Node("A2")->Agent, "tester");
  EXPECT_EQ(g.Node("V2")->Kind, "rule");
  EXPECT_EQ(g.Node("V1")->Spec.dump(),
            R"({"validator":{"params":{"cmd":"true"},"type":"command"}})");
  EXPECT_EQ(g.Node("V2")->Spec.dump(), R"({"validator":{"type":"diff_scope"}})");
  EXPECT_EQ(g.Node("CK-T1")->Kind, "checkpoint");
  std::vector<std::string> edges;
  for (const auto& e : g.EdgesCopy()) edges.push_back(e.From + ">" + e.To + ":" + e.Type);
  std::sort(edges.begin(), edges.end());
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "A1>A2:dependency", "A1>V1:dependency", "A2>V1:dependency",
                       "B1>W1:dependency", "G-T1>CK-T1:dependency", "G-T2>CK-T2:dependency",
                       "T1>T2:dependency", "V1>G-T1:validates", "V1>V2:dependency",
                       "V2>G-T1:validates", "W1>G-T2:validates"}));
}

TEST(ArchitectPlanner, FailedReplanLeavesTheGraphAsItWas) {
  auto doc = parsePlan(kPlan);
  ASSERT_TRUE(doc);
  Graph g;
  ASSERT_TRUE(buildGraph(g, &*doc, ""));
  const auto before = g.ToJSONValue().dump();
  const auto task = g.Node("T1");
  struct Case {
    std::string name, replan, err;
  };
  const std::vector<Case> cases = {
      {"two tasks", R"({"tasks":[{"id":"x"},{"id":"y"}]})",
       "agentloop: replan must return exactly 1 task, got 2"},
      {"no tests", R"({"tasks":[{"id":"x","actions":[{"id":"N1"}]}]})",
       "task T1 has no tests — every task must be validated"},
      {"dangling dependency",
       R"({"tasks":[{"id":"x","actions":[{"id":"N1","depends_on":["ghost"]}],"tests":[{"id":"N2"}]}]})",
       ""},
  };
  for (const auto& c : cases) {
    auto d = parsePlan(c.replan);
    ASSERT_TRUE(d) << c.name;
    auto st = ApplyReplanDoc(g, task, *d);
    ASSERT_FALSE(st) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
    EXPECT_EQ(g.ToJSONValue().dump(), before) << c.name;
  }
  auto good = parsePlan(
      R"({"tasks":[{"id":"x","title":"again","actions":[{"id":"N1"}],"tests":[{"id":"N2"}]}]})");
  ASSERT_TRUE(good);
  ASSERT_TRUE(ApplyReplanDoc(g, task, *good));
  EXPECT_FALSE(g.Node("A1"));
  EXPECT_EQ(g.Node("N1")->ParentID, "T1");
  EXPECT_EQ(task->Title, "again");
  EXPECT_TRUE(g.Node("T2"));
}

}  // namespace
}  // namespace tessivane::agentloop
