#include "internal/agentloop/builtin_loops.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "internal/agentloop/builtin_flows.h"
#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/agentloop/loop_validate.h"
#include "internal/agentloop/topology_check.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/test_data.h"

namespace tessivane::agentloop {
namespace {

LoopSpec builtinLoop(const std::string& id) {
  for (auto& l : BuiltinLoopSpecs())
    if (l.ID == id) return l;
  ADD_FAILURE() << "no built-in loop " << id;
  return {};
}

std::string edgeLine(const Edge& e) {
  std::string s = e.From + " -> " + e.To + " | " + e.Type;
  s += " | " + e.FromPort + " | " + e.ToPort + " | " + e.Condition;
  return s;
}

TEST(BuiltinLoops, CodingTasksWithThreeTasksCompilesToTheGoldenEdges) {
  auto spec = builtinLoop("coding-tasks");
  CompileOptions opts;
  opts.Goal = "ship it";
  for (int i = 1; i <= 3; ++i) {
    PlannedTask t;
    t.ID = "task-" + std::to_string(i);
    t.Title = "Task number " + std::to_string(i);
    t.Instructions = "do part " + std::to_string(i);
    opts.Tasks.push_back(t);
  }
  auto g = CompileLoopSpec(&spec, opts);
  ASSERT_TRUE(g) << g.error().message();
  std::string got;
  for (const auto& e : (*g)->EdgesCopy()) got += edgeLine(e) + "\n";
  const std::string golden = base::testing::TestDataDir() + "/golden/coding-tasks-3.edges";
  auto want = base::ReadFile(golden);
  ASSERT_TRUE(want) << want.error().message();
  if (got != *want) {
    std::ofstream(::testing::TempDir() + "/coding-tasks-3.edges") << got;
    ADD_FAILURE() << "edges differ; got written to " << ::testing::TempDir();
  }
  EXPECT_TRUE((*g)->CheckFlow());
  // References to body cards name the copy of the same task; outer cards keep their names.
  auto review = (*g)->Node("t2.review");
  ASSERT_TRUE(review);
  const std::string text = review->Spec.value("instructions", "");
  EXPECT_NE(text.find("{{out:t2.code}}"), std::string::npos);
  EXPECT_NE(text.find("{{out:figma-design}}"), std::string::npos);
  auto code = (*g)->Node("t3.code");
  ASSERT_TRUE(code);
  EXPECT_NE(code->Spec.value("instructions", "").find("{{out:research}}"), std::string::npos);
  EXPECT_EQ(code->OutputText("task.id"), "task-3");
  EXPECT_FALSE((*g)->Node("tasks"));
  EXPECT_FALSE((*g)->Node("code-single-task"));
}

TEST(BuiltinLoops, ListValidatesAndRoundTrips) {
  auto loops = BuiltinLoopSpecs();
  std::vector<std::string> ids;
  for (const auto& l : loops) ids.push_back(l.ID);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"chat", "coding-tasks", "target-rule-fix", "web-automation",
                                      "code-ui-browser-test", "tessivane-graph-v1"}));
  const std::map<std::string, std::string> breakdown = {{"coding-tasks", "breakdown"},
                                                        {"code-ui-browser-test", "breakdown"},
                                                        {"target-rule-fix", "breakdown"}};
  for (const auto& l : loops) {
    SCOPED_TRACE(l.ID);
    EXPECT_TRUE(l.Builtin);
    EXPECT_EQ(l.Mode, "flow");
    auto st = ValidateLoopSpecStrict(&l, StrictValidation{});
    EXPECT_TRUE(st) << st.error().message();
    auto where = ValidateTaskBreakdownPreflightTopology(&l, nullptr);
    ASSERT_TRUE(where) << where.error().message();
    if (breakdown.count(l.ID)) {
      ASSERT_TRUE(where->has_value());
      EXPECT_EQ((*where)->FlowID, l.ID);
      EXPECT_EQ((*where)->NodeID, "breakdown");
    } else {
      EXPECT_FALSE(where->has_value());
    }
    // Saved and loaded back, the loop is the same document.
    base::TempDir tmp("builtin-loop-");
    const std::string path = tmp.Join(l.ID + ".yaml");
    ASSERT_TRUE(SaveLoopSpec(l, path));
    auto back = LoadLoopSpec(path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(LoopSpecJSON(*back).dump(), LoopSpecJSON(l).dump());
    EXPECT_EQ(MarshalLoopSpecYAML(*back), MarshalLoopSpecYAML(l));
  }
  // Fresh values on every call.
  loops[1].Nodes[4].Instructions = "changed";
  EXPECT_NE(BuiltinLoopSpecs()[1].Nodes[4].Instructions, "changed");
}

TEST(BuiltinLoops, CodingLoopVariantsAndGuards) {
  auto browser = builtinLoop("code-ui-browser-test");
  EXPECT_EQ(browser.Nodes.size(), 16u);
  EXPECT_EQ(browser.Nodes[10].ID, "browser-verified-task");
  EXPECT_EQ(browser.Nodes[10].Title, "Implement and Browser-Verify Task");
  EXPECT_EQ(browser.Nodes[11].ID, "final-browser-verification");
  EXPECT_EQ(browser.Nodes[11].Title, "Final Browser Verification");
  auto plain = builtinLoop("coding-tasks");
  EXPECT_EQ(plain.Nodes[10].Title, "Implement and Verify Task");
  EXPECT_EQ(plain.Edges.size(), 26u);
  EXPECT_EQ(plain.Edges[13].From, "final-recovery");
  EXPECT_EQ(plain.Edges[13].To, "final-verification");

  auto graph = builtinLoop("tessivane-graph-v1");
  ASSERT_EQ(graph.Edges.size(), 29u);
  EXPECT_EQ(graph.Edges[15].Condition,
            "class == stale_index && class_visits < 3 || class == unsupported_language && "
            "class_visits < 3 || class == verification_unavailable && class_visits < 3 || class "
            "== oracle_error && class_visits < 3 || class == transient && class_visits < 3 || "
            "class == overflow && class_visits < 3");
  EXPECT_EQ(graph.Edges[17].Condition,
            "class == stale_index && class_visits >= 3 || class == unsupported_language && "
            "class_visits >= 3 || class == verification_unavailable && class_visits >= 3 || class "
            "== oracle_error && class_visits >= 3 || class == transient && class_visits >= 3 || "
            "class == overflow && class_visits >= 3 || class == environment || class == "
            "out_of_credits || class == invalid_attestation || class != stale_index && class != "
            "unsupported_language && class != verification_unavailable && class != oracle_error "
            "&& class != transient && class != overflow && class != environment && class != "
            "out_of_credits && class != invalid_attestation && class_visits >= 4");

  // A second passing refinement ends at Failed instead of stranding the run.
  auto web = builtinLoop("web-automation");
  bool toFail = false;
  for (const auto& e : web.Edges)
    if (e.From == "refine" && e.To == "fail")
      toFail = e.Condition == "failed || passed && visits >= 2";
  EXPECT_TRUE(toFail);
}

TEST(BuiltinLoops, InstructionTexts) {
  auto texts = BuiltinInstructionTexts();
  std::set<std::string> unique(texts.begin(), texts.end());
  EXPECT_EQ(unique.size(), texts.size());
  auto graph = builtinLoop("tessivane-graph-v1");
  auto at = [&](const std::string& t) {
    return std::find(texts.begin(), texts.end(), t) - texts.begin();
  };
  auto implement = graph.Nodes[3].Extra["prompt"].get<std::string>();
  EXPECT_LT(at(implement), static_cast<long>(texts.size()));
  EXPECT_LT(at(graph.Nodes[9].Extra["prompt"].get<std::string>()), static_cast<long>(texts.size()));
  for (const auto& t : texts) EXPECT_FALSE(base::TrimSpace(t).empty());
  // The flows' texts follow the loops'.
  auto flows = BuiltinFlowSpecs();
  EXPECT_LT(at(implement), at(flows[0].Nodes[1].Instructions));
}

TEST(BuiltinFlows, ShapesAndValidation) {
  struct Want {
    std::string id;
    size_t nodes, edges;
  };
  const std::vector<Want> wants = {
      {"code-single-task", 23, 59},  {"browser-verified-task", 22, 56},
      {"repair-target-rule", 9, 15}, {"validate-contract-rules", 9, 13},
      {"final-verification", 7, 10}, {"final-recovery", 12, 29},
      {"browser-ui-check", 4, 3},    {"final-browser-verification", 6, 7}};
  auto flows = BuiltinFlowSpecs();
  ASSERT_EQ(flows.size(), wants.size());
  for (size_t i = 0; i < flows.size(); ++i) {
    SCOPED_TRACE(wants[i].id);
    EXPECT_EQ(flows[i].ID, wants[i].id);
    EXPECT_EQ(flows[i].Nodes.size(), wants[i].nodes);
    EXPECT_EQ(flows[i].Edges.size(), wants[i].edges);
    EXPECT_TRUE(flows[i].Builtin);
    auto st = ValidateFlowSpecWithResolver(&flows[i], nullptr);
    EXPECT_TRUE(st) << st.error().message();
  }
  // The recovery block of both task flows is the same, in the same order.
  for (size_t i = 0; i < 44; ++i) {
    EXPECT_EQ(edgeLine(flows[0].Edges[12 + i]), edgeLine(flows[1].Edges[10 + i]));
  }
}

TEST(BuiltinFlows, ContractProbeGuidance) {
  PlannedTask none;
  EXPECT_EQ(taskContractProbeGuidance(none), "");
  PlannedTask t;
  t.TaskContract = {"Concurrent callers must not race on the shared cache.",
                    "Concurrent callers must not race on the shared cache."};
  auto once = taskContractProbeGuidance(t);
  t.TaskContract.pop_back();
  EXPECT_EQ(taskContractProbeGuidance(t), once);
  if (!once.empty()) {
    EXPECT_TRUE(
        once.starts_with("\n\nLOCKED CONTRACT PROBE REQUIREMENTS (host-derived "
                         "falsification cases, not a second plan):\n- "));
    EXPECT_FALSE(once.ends_with("\n"));
  }
}

}  // namespace
}  // namespace tessivane::agentloop
