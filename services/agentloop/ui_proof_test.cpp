#include "services/agentloop/ui_proof.h"

#include <gtest/gtest.h>

#include "internal/agentloop/contract_records.h"

namespace tessivane::services {
namespace {

using agentloop::Graph;
using agentloop::Node;

constexpr const char* kUIClause = "The home page shows a visible Sign in button";
constexpr const char* kPlainClause = "ParseConfig returns an error for an empty input";

void addNode(Graph& g, const std::string& id, const std::string& kind,
             nlohmann::json outputs = nullptr, nlohmann::json spec = nullptr) {
  Node n;
  n.ID = id;
  n.Kind = kind;
  n.Outputs = std::move(outputs);
  n.Spec = std::move(spec);
  ASSERT_TRUE(g.AddNode(std::move(n)));
}

void edge(Graph& g, const std::string& from, const std::string& to,
          const std::string& type = "dependency", const std::string& port = "",
          const std::string& cond = "") {
  ASSERT_TRUE(g.AddFlowEdge(from, to, type, port, "", cond, nullptr));
}

nlohmann::json stamp(const std::string& task, std::vector<std::string> contract,
                     nlohmann::json reqs = nullptr) {
  nlohmann::json o = {{"task.id", task}, {"task.contract", contract}};
  if (!reqs.is_null()) o["task.proof_requirements"] = reqs;
  return o;
}

TEST(UIProof, CompiledRequirementsFollowTheHostAndRefuseDivergentStamps) {
  const auto derived =
      agentloop::DeriveTaskProofRequirementsWithStaticClauses({kUIClause, kPlainClause}, {});
  nlohmann::json same = nlohmann::json::array();
  for (auto it = derived.rbegin(); it != derived.rend(); ++it) {
    nlohmann::json kinds = nlohmann::json::array();
    for (const auto& k : it->ProofKinds) kinds.push_back(" " + k + " ");
    same.push_back(
        {{"clause", " " + it->Clause}, {"category", it->Category}, {"proofKinds", kinds}});
  }
  same.push_back(same.front());  // a repeated entry
  {
    Graph g;
    addNode(g, "a", "action", stamp("t1", {kUIClause, kPlainClause}));
    addNode(g, "b", "action", stamp("t1", {kUIClause, kPlainClause}));
    auto reqs = compiledTaskProofRequirements(&g, " t1 ");
    ASSERT_TRUE(reqs) << reqs.error().message();
    EXPECT_TRUE(sameTaskProofRequirements(*reqs, derived));
    auto ui = compiledTaskUIProofClauses(&g, "t1");
    ASSERT_TRUE(ui);
    EXPECT_EQ(*ui, std::vector<std::string>{kUIClause});
  }
  {  // stamped in another order, with blanks and a repeat: still the host's list
    Graph g;
    addNode(g, "a", "action", stamp("t1", {kUIClause, kPlainClause}, same));
    addNode(g, "b", "action", stamp("t1", {kUIClause, kPlainClause}, same));
    EXPECT_TRUE(compiledTaskProofRequirements(&g, "t1"));
  }
  struct Case {
    const char* name;
    nlohmann::json b;
    std::string want;
    bool tampered;
  } cases[] = {
      {"one stamp carries requirements, the other not",
       stamp("t1", {kUIClause, kPlainClause}, same),
       "task \"t1\" has divergent immutable task proof stamps in the compiled visual graph", true},
      {"clauses in another order", stamp("t1", {kPlainClause, kUIClause}),
       "task \"t1\" has divergent immutable task proof stamps in the compiled visual graph", true},
      {"empty contract", stamp("t1", {}),
       "task \"t1\" is stamped without an immutable task.contract", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g;
    addNode(g, "a", "action", stamp("t1", {kUIClause, kPlainClause}));
    addNode(g, "b", "action", c.b);
    auto reqs = compiledTaskProofRequirements(&g, "t1");
    ASSERT_FALSE(reqs);
    EXPECT_NE(reqs.error().message().find(c.want), std::string::npos) << reqs.error().message();
    EXPECT_EQ(agentloop::ProofMapValidationDisposition(reqs.error()) == "tampered", c.tampered);
  }
  {  // stamped requirements that differ from the derivation
    nlohmann::json wrong = {
        {{"clause", kUIClause}, {"category", "behavior"}, {"proofKinds", {"unit_test"}}}};
    Graph g;
    addNode(g, "a", "action", stamp("t1", {kUIClause}, wrong));
    auto reqs = compiledTaskProofRequirements(&g, "t1");
    ASSERT_FALSE(reqs);
    EXPECT_EQ(agentloop::ProofMapValidationDisposition(reqs.error()), "tampered");
    EXPECT_NE(reqs.error().message().find("task.proof_requirements for task \"t1\" diverge from "
                                          "the host-derived task.contract policy"),
              std::string::npos);
  }
  Graph empty;
  EXPECT_EQ(compiledTaskProofRequirements(&empty, "t9").error().message(),
            "task \"t9\" has no immutable proof stamp in the compiled visual graph");
  EXPECT_EQ(compiledTaskProofRequirements(nullptr, " t9").error().message(),
            "task \" t9\" proof requirements need the compiled visual graph");
}

TEST(UIProof, ClauseListsAndScopes) {
  using R = agentloop::TaskProofRequirement;
  EXPECT_EQ(uiProofClauses({R{" a ", "ui", {" ui_test "}}, R{"b", "ui", {"ui_tests"}},
                            R{"a", "ui", {"ui_test"}}}),
            std::vector<std::string>{"a"});
  Graph g;
  addNode(g, "a1", "action", stamp("t1", {kUIClause}));
  addNode(g, "b1", "action", stamp("t2", {kUIClause, kPlainClause}));
  addNode(g, "blank", "action", {{"task.id", ""}});
  addNode(g, "other", "action", {{"task.id", 7}});
  addNode(g, "run", "action", {{"evidence", "x"}});
  auto all = compiledGraphUIProofClauses(&g);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(*all, std::vector<std::string>{kUIClause});
  EXPECT_EQ(compiledTaskIDs(&g), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(compiledNodeMatchesProofScope(g.Node("run").get(), ""));
  EXPECT_TRUE(compiledNodeMatchesProofScope(nullptr, " "));
  for (const char* id : {"blank", "other"}) {
    EXPECT_FALSE(compiledNodeMatchesProofScope(g.Node(id).get(), "")) << id;
    EXPECT_FALSE(compiledNodeMatchesProofScope(g.Node(id).get(), "t1")) << id;
  }
  EXPECT_TRUE(compiledNodeMatchesProofScope(g.Node("a1").get(), " t1 "));
  EXPECT_EQ(compiledTaskNodes(&g, "t2").size(), 1u);
  EXPECT_EQ(uiProofScopeDescription("task-t1", " t1 ", false), "task \"t1\"");
  EXPECT_EQ(uiProofScopeDescription("aggregate", "run-finalization", true), "aggregate scope");
}

TEST(UIProof, SuccessPathsSkipFailureEdgesAndTheNoUIBranch) {
  // start -> code -> decide -(match)-> ui -> done; decide -(default)-> done; code -fail-> fix
  Graph g;
  addNode(g, "start", "start");
  addNode(g, "code", "action", stamp("t1", {kUIClause}));
  addNode(g, "decide", "decision", nullptr, {{"When", "contract.ui_required"}});
  addNode(g, "ui", "test");
  addNode(g, "fix", "action");
  addNode(g, "done", "end");
  addNode(g, "__finalize.gate", "gate");
  edge(g, "start", "code");
  edge(g, "code", "decide");
  edge(g, "decide", "ui", "dependency", "", "decision == match");
  edge(g, "decide", "done", "dependency", "", "decision == default");
  edge(g, "ui", "done");
  edge(g, "code", "fix", "dependency", "fail");
  edge(g, "fix", "done", "on_failure");
  EXPECT_EQ(compiledCompletionGateIDs(&g), std::vector<std::string>{"done"});
  EXPECT_TRUE(compiledSuccessPathExistsAvoiding(&g, "code", "done", {}));
  // The default branch skips UI proof, so the UI card cannot be avoided.
  EXPECT_FALSE(compiledSuccessPathExistsAvoiding(&g, "code", "done", {"ui"}));
  EXPECT_FALSE(compiledSuccessPathExistsWithoutNode(&g, "code", "fix", ""));
  EXPECT_TRUE(compiledSuccessPathExistsWithoutNode(&g, "ui", "ui", " "));
  EXPECT_FALSE(compiledSuccessPathExistsWithoutNode(&g, "ui", "ui", "ui"));
  EXPECT_TRUE(compiledCardGatesCompletion(&g, {"start"}, {"done"}, "ui"));
  EXPECT_TRUE(compiledTaskGatesCompletion(&g, {"start"}, {"done"}, compiledTaskNodes(&g, "t1")));
  EXPECT_FALSE(compiledCardIsReachableOnSuccessPath(&g, "fix"));
  EXPECT_TRUE(compiledCardIsReachableOnSuccessPath(&g, "ui"));

  // Negated fact: the match branch is the one without UI proof.
  g.Node("decide")->Spec = {{"when", " !contract.ui_required "}};
  EXPECT_TRUE(compiledSuccessPathExistsAvoiding(&g, "code", "done", {"ui"}));
  EXPECT_FALSE(compiledSuccessPathExistsAvoiding(&g, "decide", "ui", {}));

  // A second path around the task: the task no longer gates completion.
  g.Node("decide")->Spec = {{"when", "contract.ui_required"}};
  edge(g, "start", "decide");
  EXPECT_TRUE(compiledTaskCanReachCompletion(&g, {"start"}, {"done"}, compiledTaskNodes(&g, "t1")));
  EXPECT_FALSE(compiledTaskGatesCompletion(&g, {"start"}, {"done"}, compiledTaskNodes(&g, "t1")));

  Graph bare;
  addNode(bare, "x", "action");
  addNode(bare, "__finalize.gate", "gate");
  edge(bare, "x", "__finalize.gate");
  EXPECT_EQ(compiledCompletionGateIDs(&bare), std::vector<std::string>{"__finalize.gate"});
  // No start cards: reaching a completion gate is enough.
  EXPECT_TRUE(compiledCardIsReachableOnSuccessPath(&bare, "x"));
  // Nothing connects a start to a completion: nothing gates.
  addNode(bare, "s", "start");
  EXPECT_FALSE(compiledCardGatesCompletion(&bare, {"s"}, {"__finalize.gate"}, "x"));
  EXPECT_FALSE(compiledTaskGatesCompletion(&bare, {"s"}, {"__finalize.gate"}, {bare.Node("x")}));
}

}  // namespace
}  // namespace tessivane::services
