#include "services/agentloop/proof_topology.h"

#include <gtest/gtest.h>

#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/base/strings.h"

namespace tessivane::services {
namespace {

using agentloop::PlannedTask;

constexpr const char* kUIClause = "The home page shows a visible Sign in button";
constexpr const char* kPlainClause = "ParseConfig returns an error for an empty input";

std::vector<PlannedTask> approvedTasks() {
  return {PlannedTask{.ID = "task-1", .Title = "Sign in", .TaskContract = {kUIClause}},
          PlannedTask{.ID = "task-2", .Title = "Parse", .TaskContract = {kPlainClause}}};
}

agentloop::GraphPtr compileCodingTasks(const std::vector<PlannedTask>& tasks) {
  for (auto& spec : agentloop::BuiltinLoopSpecs()) {
    if (spec.ID != "coding-tasks") continue;
    agentloop::CompileOptions opts;
    opts.Goal = "ship sign in";
    opts.Tasks = tasks;
    auto g = agentloop::CompileLoopSpec(&spec, opts);
    EXPECT_TRUE(g) << g.error().message();
    return g ? *g : nullptr;
  }
  return nullptr;
}

TEST(ProofTopology, BuiltinCodingLoopCarriesTheUIProofOfItsTasks) {
  const auto tasks = approvedTasks();
  auto g = compileCodingTasks(tasks);
  ASSERT_TRUE(g);
  auto st = validateSelectedLoopProofTopology("coding-tasks", g.get(), tasks);
  EXPECT_TRUE(st) << st.error().message();
  auto ui = resolveVisibleUIEvidenceCard(g.get(), "task-task-1", "task-1", false);
  ASSERT_TRUE(ui) << ui.error().message();
  EXPECT_EQ((*ui)->ID, "t1.browser-check");
  EXPECT_TRUE(validateSelectedLoopProofTopology("coding-tasks", g.get(), {}));
}

TEST(ProofTopology, CoderAfterTheUICardFailsNamingTheWriter) {
  const auto tasks = approvedTasks();
  auto g = compileCodingTasks(tasks);
  ASSERT_TRUE(g);
  // A coder card between the browser check and the task's certification card.
  agentloop::Node fix = *g->Node("t1.code");
  fix.ID = "t1.late-fix";
  ASSERT_TRUE(g->AddNode(std::move(fix)));
  ASSERT_TRUE(g->AddFlowEdge("t1.browser-check", "t1.late-fix", "dependency", "", "", "", nullptr));
  ASSERT_TRUE(g->AddFlowEdge("t1.late-fix", "t1.verify", "dependency", "", "", "", nullptr));
  auto st = validateSelectedLoopProofTopology("coding-tasks", g.get(), tasks);
  ASSERT_FALSE(st);
  const std::string msg = st.error().message();
  EXPECT_TRUE(
      msg.starts_with("agentloop: selected loop \"coding-tasks\" cannot honor required "
                      "ui_test proof for task \"task-1\" (host clauses [\"" +
                      std::string(kUIClause) + "\"])"))
      << msg;
  EXPECT_NE(msg.find("writer \"t1.late-fix\" can reach proof completion without a fresh UI pass"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(
      msg.ends_with("Select \"coding-tasks\", whose UI decision routes to a browser check "
                    "when the sealed contract asks for one, or a loop with that visible "
                    "ui_test card"));

  // A read-only reviewer in the same place is no writer.
  g->Node("t1.late-fix")->Agent = "reviewer";
  g->Node("t1.late-fix")->Permission = "";
  auto reviewed = validateSelectedLoopProofTopology("coding-tasks", g.get(), tasks);
  EXPECT_TRUE(reviewed) << reviewed.error().message();
}

TEST(ProofTopology, PhaseModeGraphCannotCarryUIProof) {
  auto spec = agentloop::ParseLoopSpec(
      "id: phases\nmode: per_task\nnodes:\n    - id: code\n      kind: action\n      agent: "
      "coder\n");
  ASSERT_TRUE(spec) << spec.error().message();
  agentloop::CompileOptions opts;
  opts.Goal = "ship";
  opts.Tasks = approvedTasks();
  opts.Guardrails.RulesValidator = agentloop::kRulesValidator;
  auto g = agentloop::CompileLoopSpec(&*spec, opts);
  ASSERT_TRUE(g) << g.error().message();
  auto st = validateSelectedLoopProofTopology("phases", g->get(), opts.Tasks);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find(
                "(compiler-owned graph loops do not provide the required rules-first proof path)"),
            std::string::npos)
      << st.error().message();
  // Without a UI clause the same graph passes.
  EXPECT_TRUE(validateSelectedLoopProofTopology("phases", g->get(), {opts.Tasks[1]}));
}

TEST(ProofTopology, PreflightRefusals) {
  const auto tasks = approvedTasks();
  auto g = compileCodingTasks(tasks);
  ASSERT_TRUE(g);
  auto dup = tasks;
  dup.push_back(PlannedTask{.ID = " task-1 "});
  auto missing = tasks;
  missing.push_back(PlannedTask{.ID = "task-9"});
  auto divergent = tasks;
  divergent[1].TaskContract.push_back("A second clause the graph never saw");
  struct Case {
    const char* name;
    const agentloop::Graph* graph;
    std::vector<PlannedTask> tasks;
    std::string want;
  } cases[] = {
      {"no graph", nullptr, tasks,
       "agentloop: selected loop \"L\" did not produce a compiled graph for proof preflight"},
      {"duplicate", g.get(), dup,
       "agentloop: selected loop \"L\" has duplicate approved planned task \"task-1\""},
      {"absent", g.get(), missing,
       "agentloop: selected loop \"L\" omitted approved planned task \"task-9\": the task is "
       "absent from the compiled graph"},
      {"divergent", g.get(), divergent,
       "agentloop: selected loop \"L\" compiled divergent task.proof_requirements for task "
       "\"task-2\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateSelectedLoopProofTopology("L", c.graph, c.tasks);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// start -> seal -> code -> ui -> carrier -> end, every card stamped with task t1.
struct handGraph {
  agentloop::Graph g;
  void card(const std::string& id, const std::string& kind, const std::string& type,
            const std::string& agent = "", nlohmann::json params = nullptr) {
    agentloop::Node n;
    n.ID = id;
    n.Kind = kind;
    n.Agent = agent;
    n.Outputs = {{"task.id", "t1"}, {"task.contract", {kUIClause}}};
    if (!type.empty()) {
      n.Spec = {{"validator", {{"type", type}}}};
      if (!params.is_null()) n.Spec["validator"]["params"] = params;
    }
    EXPECT_TRUE(g.AddNode(std::move(n)));
  }
  void edge(const std::string& from, const std::string& to) {
    EXPECT_TRUE(g.AddFlowEdge(from, to, "dependency", "", "", "", nullptr));
  }
  handGraph(const std::string& carrier_type) {
    EXPECT_TRUE(g.AddNode(agentloop::Node{.ID = "start", .Kind = "start"}));
    EXPECT_TRUE(g.AddNode(agentloop::Node{.ID = "end", .Kind = "end"}));
    card("seal", "rule", "seal_task_contract");
    card("code", "action", "", "coder");
    card("ui", "test", "ui_test");
    card("carrier", "verify", carrier_type);
    for (auto [a, b] : {std::pair{"start", "seal"},
                        {"seal", "code"},
                        {"code", "ui"},
                        {"ui", "carrier"},
                        {"carrier", "end"}})
      edge(a, b);
  }
};

TEST(ProofTopology, CardClassification) {
  {
    handGraph h("verify");
    // A judged-off verify card is never the carrier.
    h.card("carrier-off", "verify", "verify", "", {{"judged", {{"mode", "off"}}}});
    auto carrier = resolveCompiledScopedProofCarrier(&h.g, "t1");
    ASSERT_TRUE(carrier) << carrier.error().message();
    EXPECT_EQ((*carrier)->ID, "carrier");
    // An action card of type ui_test is never a candidate nor listed as one.
    h.card("ui-action", "action", "ui_test");
    h.edge("code", "ui-action");
    h.edge("ui-action", "carrier");
    auto ui = resolveVisibleUIEvidenceCard(&h.g, "task-t1", "t1", false);
    ASSERT_TRUE(ui) << ui.error().message();
    EXPECT_EQ((*ui)->ID, "ui");
    // A static_rule requirement with a verify carrier goes on without a refresh card.
    auto reqs = plannedTaskProofRequirements(PlannedTask{.ID = "t1", .TaskContract = {kUIClause}});
    ASSERT_TRUE(reqs);
    auto path = validateCompiledTaskProofPath(&h.g, {"start"}, {"end"}, "t1", *reqs);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_FALSE(path->refresh);
    // A second path around the seal.
    h.edge("start", "code");
    path = validateCompiledTaskProofPath(&h.g, {"start"}, {"end"}, "t1", *reqs);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "a start-to-completion success path can bypass required seal_task_contract card "
              "\"seal\"");
  }
  {
    handGraph h("record_dynamic_evidence");
    auto reqs = plannedTaskProofRequirements(PlannedTask{.ID = "t1", .TaskContract = {kUIClause}});
    ASSERT_TRUE(reqs);
    auto path = validateCompiledTaskProofPath(&h.g, {"start"}, {"end"}, "t1", *reqs);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(),
              "required refresh_contract_rules card is absent from proof scope \"t1\"");
  }
  {
    // A UI card that reaches only the aggregate certification card still counts.
    handGraph h("verify");
    h.g.Node("carrier")->Outputs = nullptr;
    auto ui = resolveVisibleUIEvidenceCard(&h.g, "task-t1", "t1", false);
    ASSERT_TRUE(ui) << ui.error().message();
    EXPECT_EQ((*ui)->ID, "ui");
    auto absent = resolveVisibleUIEvidenceCard(&h.g, "task-t2", "t2", false);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(),
              "visible ui_test evidence for task \"t2\" is absent: no scoped ui_test validator "
              "exists");
  }
}

TEST(ProofTopology, RetiredLoopResolvesToItsReplacement) {
  for (const char* id : {"coding-task-ui-testing", " coding-task-ui-testing "}) {
    auto [got, notice] = resolveSelectedLoopID(id);
    EXPECT_EQ(got, "coding-tasks");
    EXPECT_EQ(notice, "loop " + base::Quote(id) +
                          " was retired; using \"coding-tasks\", which decides UI testing from "
                          "the sealed contract");
  }
  auto [same, none] = resolveSelectedLoopID("coding-tasks");
  EXPECT_EQ(same, "coding-tasks");
  EXPECT_EQ(none, "");
}

}  // namespace
}  // namespace tessivane::services
