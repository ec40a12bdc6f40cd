#include "internal/agentloop/guardrails.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

std::vector<std::string> EdgeList(const Graph& g) {
  std::vector<std::string> out;
  for (const auto& e : g.EdgesCopy()) out.push_back(e.From + ">" + e.To + ":" + e.Type);
  return out;
}

void AddTaskWith(Graph& g, std::vector<Node> children) {
  ASSERT_TRUE(g.AddNode(Node{.ID = "T", .Kind = "task", .Title = "Tee"}));
  for (auto& c : children) {
    c.ParentID = "T";
    ASSERT_TRUE(g.AddNode(std::move(c)));
  }
}

GuardrailConfig Config(std::vector<std::string> cmd = {"go", "test"}) {
  return GuardrailConfig{.TestCommand = std::move(cmd), .RulesValidator = "tessivane_rules"};
}

TEST(EnforceGuardrails, WiresGuardsGateAndCheckpoint) {
  struct Case {
    std::string name;
    std::vector<Node> children;
    GuardrailConfig cfg;
    std::vector<std::string> edges;
  } cases[] = {
      {"code and check",
       {Node{.ID = "code", .Kind = "action"}, Node{.ID = "check", .Kind = "test"}},
       Config(),
       {"check>T.gate:validates", "code>T.guard.unit_tests:dependency",
        "T.guard.unit_tests>T.gate:validates", "code>T.guard.rules:dependency",
        "T.guard.rules>T.gate:validates", "T.gate>T.checkpoint:dependency"}},
      {"no test command",
       {Node{.ID = "code", .Kind = "action"}},
       Config({}),
       {"code>T.guard.rules:dependency", "T.guard.rules>T.gate:validates",
        "T.gate>T.checkpoint:dependency"}},
      {"no executable children",
       {Node{.ID = "h", .Kind = "human_gate"}},
       Config({}),
       {"T.guard.rules>T.gate:validates", "T.gate>T.checkpoint:dependency"}},
      {"own gate kept",
       {Node{.ID = "judge", .Kind = "gate"}, Node{.ID = "code", .Kind = "triage"}},
       Config({}),
       {"code>T.guard.rules:dependency", "T.guard.rules>judge:validates",
        "judge>T.checkpoint:dependency"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    AddTaskWith(g, c.children);
    ASSERT_TRUE(EnforceGuardrails(g, c.cfg));
    EXPECT_EQ(EdgeList(g), c.edges);
    // A second pass adds nothing.
    auto nodes = g.NodesSorted().size();
    ASSERT_TRUE(EnforceGuardrails(g, c.cfg));
    EXPECT_EQ(g.NodesSorted().size(), nodes);
    EXPECT_EQ(EdgeList(g), c.edges);
  }
}

TEST(EnforceGuardrails, ValidatorAlreadyWiredElsewhereStaysThere) {
  Graph g;
  AddTaskWith(g, {Node{.ID = "check", .Kind = "test"}, Node{.ID = "other", .Kind = "gate"}});
  ASSERT_TRUE(g.AddNode(Node{.ID = "x", .Kind = "gate"}));
  ASSERT_TRUE(g.AddEdge("check", "x", "validates"));
  ASSERT_TRUE(EnforceGuardrails(g, Config({})));
  for (const auto& e : EdgeList(g)) EXPECT_NE(e, "check>other:validates");
}

TEST(EnforceGuardrails, GuardSpecs) {
  struct Case {
    int timeout;
    int want;
  } cases[] = {{0, 600}, {-5, 600}, {900, 900}};
  for (const auto& c : cases) {
    Graph g;
    AddTaskWith(g, {Node{.ID = "code", .Kind = "action"}});
    auto cfg = Config({"npm", "test", "--", "-x"});
    cfg.TestTimeoutS = c.timeout;
    ASSERT_TRUE(EnforceGuardrails(g, cfg));
    EXPECT_EQ(
        g.Node("T.guard.unit_tests")->Spec.dump(),
        R"({"validator":{"params":{"args":["test","--","-x"],"cmd":"npm","label":"unit_tests",)"
        R"("pass_exit":0,"timeout_s":)" +
            std::to_string(c.want) + R"(},"type":"command"}})");
    EXPECT_EQ(g.Node("T.guard.rules")->Spec.dump(), R"({"validator":{"type":"tessivane_rules"}})");
    EXPECT_EQ(g.Node("T.gate")->Title, "Tee gate");
    EXPECT_EQ(g.Node("T.checkpoint")->Title, "Tee checkpoint");
  }
  Graph g;
  auto st = EnforceGuardrails(g, GuardrailConfig{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentloop: guardrails require a rules validator");
}

}  // namespace
}  // namespace tessivane::agentloop
