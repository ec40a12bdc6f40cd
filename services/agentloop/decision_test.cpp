#include "services/agentloop/decision.h"

#include <gtest/gtest.h>

#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Node;
using testing::NodeFixture;

TEST(Decision, FactsNegationAndEvidence) {
  const struct {
    std::string when;
    nlohmann::json board;  // object of key -> value
    std::string parent;
    std::string decision, evidence;
  } cases[] = {
      {"!memory.recalled",
       {{"agentloop/recalled-memory", "prior"}},
       "",
       "default",
       "!memory.recalled: 5 characters of prior project memory \u2192 default"},
      {"!memory.recalled", nlohmann::json::object(), "", "match",
       "!memory.recalled: no prior project memory was recalled \u2192 match"},
      {"  verify.clean ", nlohmann::json::object(), "", "default",
       "verify.clean: no certification receipt in this scope yet \u2192 default"},
      {"verify.clean",
       {{"verify:report:t3", R"({"passed":true})"}},
       "t3",
       "match",
       "verify.clean: the scope's certification passed \u2192 match"},
      {"verify.clean",
       {{"verify:report:run", R"({"passed":false})"}},
       "",
       "default",
       "verify.clean: the scope's certification did not pass \u2192 default"},
      {"verify.clean",
       {{"verify:report:run", "not json"}},
       "",
       "default",
       "verify.clean: the certification receipt could not be read \u2192 default"},
      {"agent.rule_disputed",
       {{"touched:t1.code", {"a.go", "b.go", "a.go"}}},
       "",
       "default",
       "agent.rule_disputed: the workspace has 2 changed file(s) to certify \u2192 default"},
      {"contract.ui_required", nlohmann::json::object(), "", "default",
       "contract.ui_required: no sealed UI clause in this scope \u2192 default"},
  };
  int i = 0;
  for (const auto& c : cases) {
    NodeFixture f;
    for (auto it = c.board.begin(); it != c.board.end(); ++it)
      f.engine->SetBlackboard(it.key(), *it);
    decisionExecutor ex;
    ASSERT_TRUE(f.Run(ex, Node{.ID = "d" + std::to_string(i++),
                               .Kind = "decision",
                               .ParentID = c.parent,
                               .Spec = {{"when", c.when}}}))
        << c.when;
    EXPECT_EQ(f.last->Status, agentloop::StatusPassed);
    EXPECT_EQ(f.last->OutputText("decision"), c.decision) << c.when;
    EXPECT_EQ(f.last->OutputText("evidence"), c.evidence);
  }
}

TEST(Decision, DisputesUIClausesAndUnknownFacts) {
  NodeFixture f;
  decisionExecutor ex;
  ex.ruleDispute = [](agentloop::Engine&) { return std::pair{std::string("t2.pi"), true}; };
  std::vector<std::string> asked;
  ex.uiProofClauses = [&](agentloop::Engine&, const std::string& task) -> base::Result<int> {
    asked.push_back(task);
    return task.empty() ? 3 : 0;
  };
  ASSERT_TRUE(
      f.Run(ex, Node{.ID = "d1", .Kind = "decision", .Spec = {{"when", "agent.rule_disputed"}}}));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "agent.rule_disputed: t2.pi reported that the rule is wrong and nothing in the "
            "workspace changed \u2192 match");
  // Without a task the whole run's clauses count.
  ASSERT_TRUE(
      f.Run(ex, Node{.ID = "d2", .Kind = "decision", .Spec = {{"when", "contract.ui_required"}}}));
  EXPECT_EQ(f.last->OutputText("evidence"),
            "contract.ui_required: 3 sealed UI clause(s) in this run \u2192 match");
  Node scoped{.ID = "d3", .Kind = "decision", .Spec = {{"when", "contract.ui_required"}}};
  scoped.SetOutput("task.id", " t4 ");
  ASSERT_TRUE(f.Run(ex, scoped));
  EXPECT_EQ(f.last->OutputText("decision"), "default");
  EXPECT_EQ(asked, (std::vector<std::string>{"", "t4"}));

  for (const char* when : {"! verify.clean", "weather.sunny"}) {
    auto st = f.Run(
        ex, Node{.ID = std::string("x") + when, .Kind = "decision", .Spec = {{"when", when}}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "decision node x" + std::string(when) + " branches on \"" +
                                        when + "\", which nothing produces");
  }
}

}  // namespace
}  // namespace tessivane::services
