#include "internal/agentloop/loop_compiler.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/loop_spec.h"

namespace tessivane::agentloop {
namespace {

LoopSpec Spec(const std::string& yaml) {
  auto s = ParseLoopSpec(yaml);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : LoopSpec{};
}

CompileOptions Opts(std::vector<PlannedTask> tasks = {}) {
  CompileOptions o;
  o.Goal = "the goal";
  o.Tasks = std::move(tasks);
  o.Guardrails.RulesValidator = kRulesValidator;
  return o;
}

std::vector<std::string> EdgesInto(const Graph& g, const std::string& to) {
  std::vector<std::string> out;
  for (const auto& e : g.EdgesCopy())
    if (e.To == to) out.push_back(e.From);
  return out;
}

TEST(CompileLoopSpec, Failures) {
  const std::string action = "    - id: a\n      kind: action\n      agent: coder\n";
  struct Case {
    std::string name;
    std::optional<LoopSpec> spec;
    CompileOptions opts;
    std::string err;
  } cases[] = {
      {"nil", std::nullopt, Opts(), "agentloop: nil loop spec"},
      {"no nodes", Spec("id: x\n"), Opts(), "agentloop: loop \"x\" has no nodes"},
      {"flow without start", Spec("id: x\nmode: flow\nnodes:\n" + action), Opts(),
       "agentloop: a flow must have exactly 1 start node, has 0"},
      {"single with a start compiles as a flow",
       Spec("id: x\nmode: single\nnodes:\n    - id: s\n      kind: start\n" + action), Opts(),
       "agentloop: a flow must have at least 1 end node"},
      {"no rules validator", Spec("id: x\nnodes:\n" + action), CompileOptions{},
       "agentloop: guardrails require a rules validator (non-optional)"},
      {"empty mode",
       [&] {
         auto s = Spec("id: x\nnodes:\n" + action);
         s.Mode.clear();
         return s;
       }(),
       Opts(), "agentloop: loop \"x\" has unknown mode \"\" (want per_task or single)"},
      {"per_task without tasks", Spec("id: x\nmode: per_task\nnodes:\n" + action), Opts(),
       "agentloop: per_task loop \"x\" requires a planned task list"},
      {"task in scaffold",
       Spec("id: x\nmode: per_task\nnodes:\n    - id: inner\n      kind: task\n" + action),
       Opts({PlannedTask{.ID = "t1"}}),
       "agentloop: per_task scaffold cannot contain task nodes (node \"inner\") — the planned "
       "task is the container"},
      {"blank task id", Spec("id: x\nmode: per_task\nnodes:\n" + action),
       Opts({PlannedTask{.ID = " "}}), "agentloop: planned task with empty id"},
      {"unknown dependency", Spec("id: x\nmode: per_task\nnodes:\n" + action),
       Opts({PlannedTask{.ID = "t1", .DependsOn = {"t0"}}}),
       "agentloop: task \"t1\" depends on unknown task \"t0\""},
      {"route outside a flow",
       Spec("id: x\nnodes:\n" + action +
            "    - id: b\n      kind: action\n      agent: coder\nedges:\n    - from: a\n"
            "      to: b\n      route:\n        kind: function\n        function: x\n"),
       Opts(),
       "agentloop: route on edge a -> b: route evaluators run only in flow graphs (a graph with "
       "Start and Done)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = CompileLoopSpec(c.spec ? &*c.spec : nullptr, c.opts);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.err);
  }
}

TEST(CompileLoopSpec, SingleMode) {
  // Two top-level tasks feed the finalize task in id order; a top-level action does not.
  auto spec = Spec(
      "id: x\nnodes:\n"
      "    - id: b\n      kind: task\n      title: Bee {{goal}}\n"
      "    - id: a\n      kind: task\n      title: '{{ goal }}|{{goal }}|{{  goal}}'\n"
      "    - id: loose\n      kind: action\n      agent: coder\n"
      "    - id: plan\n      kind: task_breakdown\n");
  auto g = CompileLoopSpec(&spec, Opts());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(EdgesInto(**g, "__finalize"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*g)->Node("b")->Title, "Bee the goal");
  EXPECT_EQ((*g)->Node("a")->Title, "the goal|{{goal }}|{{  goal}}");
  EXPECT_EQ((*g)->Node("plan")->Outputs, nlohmann::json({{"task_count", 0},
                                                         {"task_ids", nlohmann::json::array()},
                                                         {"plan_source", "preview-placeholder"}}));
  EXPECT_EQ((*g)->Node("__finalize.memory")->Spec["content"],
            "## Agent loop run summary\nGoal: {{goal}}\nOutcome: run completed; see run folder for "
            "full recording.");
  EXPECT_TRUE(CompiledProvenance(g->get()).empty());

  // Without tasks and without a name the implicit task is "Run".
  auto unnamed = Spec("id: y\nnodes:\n    - id: a\n      kind: action\n      agent: coder\n");
  g = CompileLoopSpec(&unnamed, Opts());
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ((*g)->Node("main")->Title, "Run");
  EXPECT_EQ((*g)->Node("main.gate")->Title, "Run gate");
  EXPECT_EQ((*g)->Node("a")->ParentID, "main");
}

TEST(CompileLoopSpec, FlowModeKeepsNodesAndRecordsOrigins) {
  auto spec = Spec(
      "id: fl\nnodes:\n"
      "    - id: s\n      kind: start\n"
      "    - id: w\n      kind: action\n      agent: coder\n      title: Work on {{run.goal}}\n"
      "    - id: e\n      kind: end\n"
      "edges:\n    - from: s\n      to: w\n    - from: w\n      to: e\n");
  auto r = CompileLoopSpecWithProvenance(&spec, CompileOptions{.Goal = "g"});
  ASSERT_TRUE(r) << r.error().message();
  auto& [g, prov] = *r;
  EXPECT_EQ(g->NodesSorted().size(), 3u);
  EXPECT_EQ(g->Node("w")->Title, "Work on g");
  ASSERT_EQ(prov.size(), 3u);
  EXPECT_EQ(prov["w"].at(0).FlowID, "fl");
  EXPECT_EQ(prov["w"].at(0).NodeID, "w");
  EXPECT_TRUE(spec.Nodes[1].compiledOrigin.empty());  // the loop spec itself is untouched
}

TEST(CompileLoopSpec, PerTaskExpansion) {
  auto spec = Spec(
      "id: pt\nmode: per_task\nnodes:\n"
      "    - id: code\n      kind: action\n      agent: coder\n"
      "    - id: plan\n      kind: action\n      agent: architect\n      parent: code\n"
      "      instructions: 'read {{out:code}} for {{task.id}}'\n"
      "      requires:\n        - from: code\n"
      "    - id: check\n      kind: test\n      title: '  Check  '\n"
      "      validator:\n        type: unit_test\n"
      "    - id: keep\n      kind: test\n      title: Already MUST PASS\n"
      "      validator:\n        type: unit_test\n"
      "edges:\n    - from: code\n      to: check\n");
  PlannedTask t1{.ID = "t1", .Title = "One", .Instructions = " do one ", .FilesToEdit = {"a.go"}};
  PlannedTask t2{.ID = "t2",
                 .Title = "Two",
                 .Instructions = "do two",
                 .DependsOn = {"t1", "t1.code"},
                 .TaskContract = {"must parse"},
                 .ValidationTests = {PlannedValidation{.RequireGreen = true}}};
  auto g = CompileLoopSpec(&spec, Opts({t1, t2}));
  ASSERT_TRUE(g) << g.error().message();
  const Graph& graph = **g;
  for (const char* id : {"t1", "t1.code", "t1.check", "t2", "t2.code", "t2.check"})
    EXPECT_TRUE(graph.Node(id)) << id;
  EXPECT_EQ(EdgesInto(graph, "t1.check"), (std::vector<std::string>{"t1.code"}));
  EXPECT_EQ(EdgesInto(graph, "t2"), (std::vector<std::string>{"t1", "t1.code"}));
  EXPECT_EQ(graph.Node("t1.code")->ParentID, "t1");
  EXPECT_EQ(graph.Node("t1.plan")->ParentID, "t1.code");
  EXPECT_EQ(graph.Node("t1.plan")->Spec["instructions"], "read {{out:t1.code}} for t1");
  EXPECT_EQ(graph.Node("t1.plan")->Requires.at(0).From, "t1.code");
  // An action without instructions runs with the task's execution instructions.
  EXPECT_EQ(graph.Node("t1.code")->Spec["instructions"], "do one");
  EXPECT_EQ(graph.Node("t2.code")->Spec["instructions"],
            graph.Node("t2")->Outputs["task.instructions"]);
  EXPECT_TRUE(graph.Node("t2")->Outputs["task.instructions"].get<std::string>().starts_with(
      "HOST-DERIVED EXECUTION GUIDANCE"));
  EXPECT_EQ(graph.Node("t2")->Outputs["task.advisory_instructions"], "do two");
  // Must-pass titles only where a validation requires green.
  EXPECT_EQ(graph.Node("t1.check")->Title, "  Check  ");
  EXPECT_EQ(graph.Node("t2.check")->Title, "Check (must pass)");
  EXPECT_EQ(graph.Node("t2.keep")->Title, "Already MUST PASS");
  EXPECT_EQ(graph.Node("t2.check")->Spec["validator"]["params"]["require_green"], true);
  // The stamp: absent lists are null.
  const auto& o1 = graph.Node("t1.check")->Outputs;
  EXPECT_EQ(o1["task.goal"], "the goal");
  EXPECT_EQ(o1["task.files"], nlohmann::json({"a.go"}));
  EXPECT_TRUE(o1["task.upstream_files"].is_null());
  EXPECT_TRUE(o1["task.depends_on"].is_null());
  EXPECT_EQ(o1["task.require_green"], false);
  EXPECT_EQ(graph.Node("t2")->Outputs["task.upstream_files"], nlohmann::json({"a.go"}));
}

TEST(PlannedTaskDependencyFiles, DeepestFirstWithoutRepeats) {
  std::map<std::string, PlannedTask> by{
      {"t1", PlannedTask{.ID = "t1", .FilesToEdit = {"a", "b"}}},
      {"t2", PlannedTask{.ID = "t2", .DependsOn = {"t1", "ghost"}, .FilesToEdit = {"b", "c", ""}}},
      {"t3", PlannedTask{.ID = "t3", .DependsOn = {"t2", "t1"}, .FilesToEdit = {"own"}}},
  };
  EXPECT_EQ(plannedTaskDependencyFiles(by, by["t3"]), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ApplySpecToEngine, AgentsRecoveryAndPipeline) {
  testing::EngineFixture fx;
  auto e = New(fx.MakeConfig());
  ASSERT_TRUE(e);
  auto spec = Spec(
      "id: x\nagents:\n    - role: critic\n      model: m1\n    - role: critic\n      model: m2\n"
      "recovery:\n    max_attempts: 4\npipeline:\n    - gates\n    - schedule_execute\n");
  ASSERT_TRUE(ApplySpecToEngine(**e, spec));
  auto defs = AgentDefs(*(*e)->Agents);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].Model, "m2");
  EXPECT_EQ((*e)->DefaultRecovery().MaxAttempts, 4);
  EXPECT_TRUE((*e)->DefaultRecovery().Rungs.empty());
  EXPECT_EQ((*e)->Phases(), (std::vector<std::string>{"gates", "schedule_execute"}));
  spec.Pipeline = {"nope"};
  EXPECT_FALSE(ApplySpecToEngine(**e, spec));
}

}  // namespace
}  // namespace tessivane::agentloop
