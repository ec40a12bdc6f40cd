#include "internal/agentloop/flow_graph.h"

#include <gtest/gtest.h>

#include "internal/agentloop/flow_guards.h"
#include "internal/agentloop/flow_run.h"

namespace tessivane::agentloop {
namespace {

struct EdgeSpec {
  std::string from, to, type, cond;
};

GraphPtr Build(const std::vector<std::pair<std::string, std::string>>& nodes,
               const std::vector<EdgeSpec>& edges) {
  auto g = std::make_shared<Graph>();
  for (const auto& [id, kind] : nodes) EXPECT_TRUE(g->AddNode(Node{.ID = id, .Kind = kind}));
  for (const auto& e : edges)
    EXPECT_TRUE(g->AddEdgeCond(e.from, e.to, e.type.empty() ? "dependency" : e.type, e.cond));
  return g;
}

TEST(FlowSnapshot, AdjacencyOrderAndBackEdges) {
  auto g = Build(
      {{"s", "start"}, {"a", "action"}, {"b", "action"}, {"c", "action"}, {"e", "end"}},
      {{"s", "a"}, {"a", "c"}, {"a", "b", "on_failure"}, {"b", "a", "", "visits < 2"}, {"c", "e"}});
  auto snap = buildFlowSnapshot(*g);
  ASSERT_EQ(snap.adj["a"].size(), 2u);
  EXPECT_EQ(snap.adj["a"][0].To, "b");  // the target decides before the type
  EXPECT_EQ(snap.backEdges, (std::set<std::pair<std::string, std::string>>{{"b", "a"}}));
}

TEST(CheckFlow, Traversals) {
  const std::vector<std::pair<std::string, std::string>> nodes = {
      {"s", "start"}, {"check", "action"}, {"work", "action"}, {"e", "end"}, {"x", "fail"}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> nodes;
    std::vector<EdgeSpec> edges;
    std::string err;
  } cases[] = {
      {"bounded retry",
       nodes,
       {{"s", "work"},
        {"work", "check"},
        {"check", "e"},
        {"check", "work", "on_failure", "failed && visits < 2"},
        {"check", "x", "on_failure", "failed && visits >= 2"},
        {"work", "x", "on_failure"}},
       ""},
      {"unbounded retry",
       nodes,
       {{"s", "work"},
        {"work", "check"},
        {"check", "e"},
        {"check", "work", "on_failure", "failed && visits > 1"},
        {"work", "x", "on_failure"}},
       "agentloop: back-edge check->work closes a cycle but its guard \"failed && visits > 1\" is "
       "not count-bounded (add `visits < N`, or `class_visits < N` on triage)"},
      {"failure edge back without a condition",
       nodes,
       {{"s", "work"},
        {"work", "check"},
        {"check", "e"},
        {"check", "work", "on_failure"},
        {"work", "x", "on_failure"}},
       "agentloop: back-edge check->work closes a cycle but its guard \"failed\" is not "
       "count-bounded (add `visits < N`, or `class_visits < N` on triage)"},
      {"bounded edges beside escapes",
       nodes,
       {{"s", "work"},
        {"work", "check"},
        {"check", "e"},
        {"check", "work", "on_failure", "failed && visits < 3"},
        {"work", "x", "on_failure"},
        {"work", "e", "", "passed && visits < 1"}},
       ""},
      {"stuck behind a count",
       {{"s", "start"}, {"a", "action"}, {"b", "action"}, {"e", "end"}},
       {{"s", "a"}, {"a", "e"}, {"a", "b", "on_failure"}, {"b", "a", "", "visits < 3"}},
       "agentloop: node \"b\" can exhaust its retry budget and get stuck — add an exhausted-case "
       "edge to a terminal (e.g. `visits >= N` to a Failed node) so every path is guaranteed to "
       "terminate"},
      {"two unreachable",
       {{"s", "start"}, {"z", "action"}, {"m", "action"}, {"e", "end"}},
       {{"s", "e"}},
       "agentloop: node \"m\" is unreachable from start — connect it into the flow or remove it"},
      {"end unreachable",
       {{"s", "start"}, {"a", "action"}, {"e", "end"}},
       {{"s", "a"}},
       "agentloop: no end node is reachable from start \"s\""},
      {"two starts",
       {{"s", "start"}, {"t", "start"}, {"e", "end"}},
       {{"s", "e"}, {"t", "e"}},
       "agentloop: a flow must have exactly 1 start node, has 2"},
      {"failure into done",
       {{"s", "start"}, {"a", "action"}, {"e", "end"}},
       {{"s", "a"}, {"a", "e", "on_failure"}},
       "agentloop: failure edge a->e targets Done — route failures to recovery or the Failed "
       "terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Build(c.nodes, c.edges)->CheckFlow();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(CheckClassGuards, TriageRoutesCoverEveryCount) {
  auto triage = [](std::vector<EdgeSpec> out) {
    std::vector<EdgeSpec> edges = {{"s", "w"}, {"w", "e"}, {"w", "t", "on_failure"}};
    edges.insert(edges.end(), out.begin(), out.end());
    return Build({{"s", "start"},
                  {"w", "action"},
                  {"t", "triage"},
                  {"e", "end"},
                  {"x", "fail"},
                  {"y", "fail"}},
                 edges);
  };
  struct Case {
    std::string name;
    std::vector<EdgeSpec> out;
    std::string err;
  } cases[] = {
      {"exhaustive and disjoint",
       {{"t", "w", "", "class == transient && class_visits < 3"},
        {"t", "x", "", "class == transient && class_visits >= 3"},
        {"t", "y", "", "class != transient"}},
       ""},
      {"no route after the retries",
       {{"t", "w", "", "class == transient && class_visits < 3"},
        {"t", "y", "", "class != transient"}},
       "agentloop: node \"t\": `class == transient` has no route for class_visits > 2 — add an "
       "unbounded edge for the exhausted case"},
      {"overlap",
       {{"t", "w", "", "class == transient && class_visits <= 3"},
        {"t", "x", "", "class == transient && class_visits >= 3"},
        {"t", "y", "", "class != transient"}},
       "agentloop: node \"t\": `class == transient` routes overlap at class_visits == 3 — class "
       "routes must be mutually exclusive (first-match order is sorted, not authored)"},
      {"contradiction",
       {{"t", "w", "", "class == transient && class == overflow"}, {"t", "y", "", "class != x"}},
       "agentloop: edge t->y: agentloop: guard \"class != x\": unknown error class \"x\" (want "
       "one of: coverage_gap, default, deterministic, environment, invalid_attestation, "
       "oracle_error, out_of_credits, output_protocol, overflow, rule_violation, stale_index, "
       "transient, unsupported_language, verification_unavailable)"},
      {"accepts no class",
       {{"t", "w", "", "class == transient && class == overflow"},
        {"t", "y", "", "class != transient"}},
       "agentloop: edge t->w: guard \"class == transient && class == overflow\" accepts no class "
       "at all (its class clauses contradict)"},
      {"unsatisfiable",
       {{"t", "w", "", "class != transient && visits < 1"}, {"t", "y", "", "class == transient"}},
       "agentloop: edge t->w: guard \"class != transient && visits < 1\" is unsatisfiable (its "
       "visits clauses exclude every count)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkClassGuards(buildFlowSnapshot(*triage(c.out)));
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  // A class guard outside a triage node.
  auto g = Build({{"s", "start"}, {"w", "action"}, {"e", "end"}},
                 {{"s", "w"}, {"w", "e", "", "class == transient"}});
  auto st = checkClassGuards(buildFlowSnapshot(*g));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().message().starts_with("agentloop: node \"w\" (action) uses class-scoped guards"))
      << st.error().message();
  EXPECT_EQ(ivIntersect({{1, 5}, {8, 9}}, {{4, 8}}).size(), 2u);
}

TEST(GuardAlternatives, EmptyPieces) {
  EXPECT_EQ(guardAlternatives("passed ||").error().message(),
            "agentloop: empty guard alternative in \"passed ||\"");
  EXPECT_EQ(guardAlternatives("passed &&  ").error().message(),
            "agentloop: empty guard clause in \"passed &&\"");
  EXPECT_TRUE(guardAlternatives("  ")->empty());
  EXPECT_TRUE(guardIsCountBounded("failed && visits <= 3"));
  EXPECT_FALSE(guardIsCountBounded("failed && visits > 3"));
  EXPECT_FALSE(guardRequiresSuccess("passed || visits >= 3"));
}

TEST(CheckFlow, RoutedEdgesNeedAPlainOtherwise) {
  auto g = Build({{"s", "start"}, {"a", "action"}, {"b", "action"}, {"e", "end"}, {"x", "fail"}},
                 {{"s", "a"}, {"a", "x", "on_failure"}, {"b", "e"}, {"b", "x", "on_failure"}});
  RouteEvaluator fn{.Kind = "function", .Function = "return true"};
  ASSERT_TRUE(g->AddFlowEdge("a", "b", "dependency", "", "", "", &fn));
  auto st = g->CheckFlow();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "agentloop: \"a\" has a routed success edge but no plain success edge — add an "
            "otherwise route so the token can continue when every evaluator declines");
  ASSERT_TRUE(g->AddEdge("a", "e", "dependency"));
  EXPECT_TRUE(g->CheckFlow()) << g->CheckFlow().error().message();
  ASSERT_TRUE(g->AddFlowEdge("s", "b", "dependency", "", "", "", &fn));
  EXPECT_EQ(g->CheckFlow().error().message(),
            "agentloop: route on edge s -> b: Start always continues to its one entry step; a "
            "route evaluator cannot leave it");
}

TEST(RouteEvaluationOrder, RoutedFirstByOrderThenTarget) {
  auto routed = [](std::string to, int order) {
    Edge e{.From = "a", .To = std::move(to), .Type = "dependency"};
    e.Route = std::make_shared<RouteEvaluator>(RouteEvaluator{.Kind = "function", .Order = order});
    return e;
  };
  std::vector<Edge> adj = {Edge{.From = "a", .To = "b", .Type = "dependency"}, routed("z", 1),
                           routed("m", 1), routed("q", 0)};
  std::vector<std::string> order;
  for (const auto& e : routeEvaluationOrder(adj)) order.push_back(e.To);
  EXPECT_EQ(order, (std::vector<std::string>{"q", "m", "z", "b"}));
}

TEST(CheckDecisionBranches, BothOutcomesWired) {
  struct Case {
    std::vector<std::string> guards;
    std::string err;
  } cases[] = {
      {{"decision == match", "decision != match"}, ""},
      {{"decision == match"},
       "agentloop: decision node \"d\" has no \"default\" branch; both outcomes must be wired or "
       "the token strands when the fact is false"},
      {{"decision == match && visits < 2", "decision == default"},
       "agentloop: decision node \"d\" has a branch guarded by \"decision == match && visits < "
       "2\"; "
       "a decision branch is selected by its outcome alone, so both outcomes stay reachable on "
       "every visit"},
  };
  for (const auto& c : cases) {
    std::vector<Edge> edges;
    for (size_t i = 0; i < c.guards.size(); ++i)
      edges.push_back(Edge{.From = "d",
                           .To = "n" + std::to_string(i),
                           .Type = "dependency",
                           .Condition = c.guards[i]});
    auto st = checkDecisionBranches({{"d", "decision"}}, edges);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tessivane::agentloop
