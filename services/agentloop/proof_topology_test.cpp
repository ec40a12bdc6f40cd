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
