#include <gtest/gtest.h>

#include "internal/agentloop/flow_run.h"

namespace tessivane::agentloop {
namespace {

struct E {
  std::string from, to, type = "dependency", cond;
  std::shared_ptr<RouteEvaluator> route = nullptr;
  std::string from_port = "";
};

// A graph from "id:kind" words and edges.
std::unique_ptr<Graph> Make(const std::vector<std::string>& nodes, const std::vector<E>& edges) {
  auto g = std::make_unique<Graph>();
  for (const auto& w : nodes) {
    auto colon = w.find(':');
    Node n;
    n.ID = w.substr(0, colon);
    n.Kind = w.substr(colon + 1);
    n.Status = "pending";
    EXPECT_TRUE(g->AddNode(std::move(n)).has_value());
  }
  for (const auto& e : edges)
    g->Edges.push_back(Edge{.From = e.from, .To = e.to, .Type = e.type, .FromPort = e.from_port,
                            .Condition = e.cond, .Route = e.route});
  return g;
}

const std::vector<std::string> kBasic = {"s:start", "a:action", "done:end", "bad:fail"};

std::string Check(const Graph& g) {
  auto st = g.CheckFlow();
  return st ? "" : st.error().message();
}

TEST(FlowValidate, Structure) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<E> edges;
    std::string want;  // a part of the error; empty for a valid flow
  };
  const Case cases[] = {
      {kBasic, {{"s", "a"}, {"a", "done"}, {"a", "bad", "on_failure"}}, ""},
      {{"s:start", "t:start", "done:end"}, {{"s", "done"}, {"t", "done"}}, "exactly 1 start node, has 2"},
      {{"s:start", "a:action", "bad:fail"}, {{"s", "a"}, {"a", "bad", "on_failure"}}, "at least 1 end node"},
      {kBasic, {{"s", "a"}, {"a", "done"}, {"a", "bad", "on_failure"}, {"done", "a"}},
       "terminal node \"done\" (end) must not have outgoing edges"},
      {kBasic, {{"s", "a", "validates"}, {"done", "a"}}, "uses dependency-graph-only \"validates\""},
      {kBasic, {{"s", "a"}, {"a", "done"}, {"a", "bad", "on_failure"}, {"a", "s", "on_failure", "visits < 2"}},
       "start node \"s\" must not be an edge target"},
      {kBasic, {{"s", "a"}, {"a", "done", "dependency", "passed || visits >= 3"}, {"a", "bad", "on_failure"}},
       "can target Done without a `passed` guard"},
      {kBasic, {{"s", "a"}, {"a", "done", "on_failure"}}, "failure edge a->done targets Done"},
      // a->b dependency and b->a on_failure is a pair; two dependency edges are not.
      {{"s:start", "a:action", "b:action", "done:end", "bad:fail"},
       {{"s", "a"}, {"a", "b"}, {"b", "a", "on_failure", "failed && visits < 3"}, {"b", "done"},
        {"b", "bad", "on_failure", "failed && visits >= 3"}, {"a", "bad", "on_failure"}},
       ""},
      {{"s:start", "a:action", "b:action", "done:end", "bad:fail"},
       {{"s", "a"}, {"a", "b"}, {"b", "a", "dependency", "failed && visits < 3"}, {"b", "done"},
        {"b", "bad", "on_failure", "failed && visits >= 3"}, {"a", "bad", "on_failure"}},
       "form a bidirectional pair"},
      // termination: the only way out of b closes by count
      {{"s:start", "a:action", "b:action", "done:end", "bad:fail"},
       {{"s", "a"}, {"a", "b"}, {"a", "bad", "on_failure"}, {"b", "a", "on_failure", "failed && visits < 3"},
        {"b", "done"}},
       ""},
      {{"s:start", "a:action", "b:action", "c:action", "done:end", "bad:fail"},
       {{"s", "a"}, {"a", "b"}, {"a", "bad", "on_failure"}, {"b", "c", "on_failure", "failed && visits < 3"},
        {"c", "a", "dependency", "visits < 3"}, {"b", "done"}},
       "node \"c\" can exhaust its retry budget"},
      {{"s:start", "a:action", "b:action", "c:action", "done:end", "bad:fail"},
       {{"s", "a"}, {"a", "b"}, {"a", "bad", "on_failure"}, {"b", "c", "on_failure"},
        {"c", "a", "dependency", "passed"}, {"c", "bad", "on_failure"}, {"b", "done"}},
       "back-edge c->a closes a cycle but its guard \"passed\" is not count-bounded"},
      {{"s:start", "a:action", "x:action", "done:end"}, {{"s", "a"}, {"a", "done"}},
       "node \"x\" is unreachable from start"},
      {{"s:start", "a:action", "done:end", "bad:fail"}, {{"s", "a"}, {"a", "a", "on_failure", "visits < 2"}, {"a", "done"}},
       "has a self-loop"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto g = Make(cases[i].nodes, cases[i].edges);
    const std::string got = Check(*g);
    if (cases[i].want.empty()) {
      EXPECT_EQ(got, "") << "case " << i;
    } else {
      EXPECT_NE(got.find(cases[i].want), std::string::npos) << "case " << i << ": " << got;
    }
  }
}

TEST(FlowValidate, TriageClassRouting) {
  const std::vector<std::string> nodes = {"s:start", "a:action", "t:triage", "done:end", "f1:fail", "f2:fail"};
  auto flow = [&](std::string first, bool with_exhausted, std::string t_kind = "triage") {
    auto ns = nodes;
    ns[2] = "t:" + t_kind;
    std::vector<E> edges = {{"s", "a"}, {"a", "done"}, {"a", "t", "on_failure"},
                            {"t", "a", "dependency", first}, {"t", "f2", "dependency", "class != transient"}};
    if (with_exhausted) edges.push_back({"t", "f1", "dependency", "class == transient && class_visits >= 3"});
    return Check(*Make(ns, edges));
  };
  EXPECT_EQ(flow("class == transient && class_visits < 3", true), "");
  EXPECT_EQ(flow("class == transient && class_visits < 3", false),
            "agentloop: node \"t\": `class == transient` has no route for class_visits > 2 — add an "
            "unbounded edge for the exhausted case");
  EXPECT_EQ(flow("class == transient && class_visits <= 3", true),
            "agentloop: node \"t\": `class == transient` routes overlap at class_visits == 3 — class "
            "routes must be mutually exclusive (first-match order is sorted, not authored)");
  EXPECT_NE(flow("class == transient && class_visits < 3", true, "action")
                .find("node \"t\" (action) uses class-scoped guards"),
            std::string::npos);
  EXPECT_NE(flow("class == transient && class == overflow", true).find("accepts no class at all"),
            std::string::npos);
  EXPECT_NE(flow("class != transient && visits < 1", true).find("is unsatisfiable"), std::string::npos);
}

TEST(FlowValidate, DecisionBranches) {
  const std::vector<std::string> nodes = {"s:start", "d:decision", "a:action", "b:action", "done:end", "bad:fail"};
  auto flow = [&](std::vector<E> branches) {
    std::vector<E> edges = {{"s", "d"}, {"a", "done"}, {"b", "done"}, {"a", "bad", "on_failure"},
                            {"b", "bad", "on_failure"}, {"d", "bad", "on_failure"}};
    edges.insert(edges.end(), branches.begin(), branches.end());
    return Check(*Make(nodes, edges));
  };
  EXPECT_EQ(flow({{"d", "a", "dependency", "decision == match"}, {"d", "b", "dependency", "decision != match"}}), "");
  EXPECT_EQ(flow({{"d", "a", "dependency", "decision == match"}, {"d", "b", "dependency", "passed"}}),
            "agentloop: decision node \"d\" has no \"default\" branch; both outcomes must be wired or "
            "the token strands when the fact is false");
  EXPECT_NE(flow({{"d", "a", "dependency", "decision == match && visits < 2"},
                  {"d", "b", "dependency", "decision != match"}})
                .find("a decision branch is selected by its outcome alone"),
            std::string::npos);

  NodeYAML n{.ID = "d", .Kind = "decision"};
  n.Extra = {{"when", "!verify.clean"}};
  EXPECT_TRUE(validateDecisionNodeConfig(n).has_value());
  n.Extra = {{"when", "verify.dirty"}};
  EXPECT_EQ(validateDecisionNodeConfig(n).error().message(),
            "agentloop: decision node \"d\" branches on \"verify.dirty\", which nothing produces "
            "(known facts: agent.rule_disputed, contract.ui_required, memory.recalled, verify.clean)");
  n.Extra = {{"when", "verify.clean"}, {"other", 1}};
  EXPECT_NE(validateDecisionNodeConfig(n).error().message().find("unknown setting \"other\""),
            std::string::npos);
}

std::shared_ptr<RouteEvaluator> Fn(std::string src, int order = 0) {
  return std::make_shared<RouteEvaluator>(RouteEvaluator{.Kind = "function", .Order = order, .Function = std::move(src)});
}

TEST(FlowValidate, RouteEvaluators) {
  struct Case {
    std::vector<std::string> nodes;
    std::vector<E> edges;
    std::string want;
  };
  const std::vector<std::string> nodes = {"s:start", "a:action", "b:action", "done:end", "bad:fail"};
  const Case cases[] = {
      // a routed success edge with a plain success edge beside it
      {nodes, {{"s", "a"}, {"a", "b", "dependency", "", Fn("c => true")}, {"a", "done"}, {"b", "done"},
               {"a", "bad", "on_failure"}, {"b", "bad", "on_failure"}}, ""},
      {nodes, {{"s", "a"}, {"a", "b", "dependency", "", Fn("c => true")}, {"b", "done"},
               {"a", "bad", "on_failure"}, {"b", "bad", "on_failure"}},
       "agentloop: \"a\" has a routed success edge but no plain success edge — add an otherwise route"},
      {{"s:start", "d:decision", "b:action", "done:end", "bad:fail"},
       {{"s", "d"}, {"d", "b", "dependency", "decision == match", Fn("c => true")},
        {"d", "done", "dependency", "decision != match"}, {"b", "done"}, {"b", "bad", "on_failure"}},
       "agentloop: route on edge d -> b: a Decision card routes on its own outcome"},
      {{"s:start", "t1.retry-failed-step:action", "done:end", "bad:fail"},
       {{"s", "t1.retry-failed-step"}, {"t1.retry-failed-step", "done", "dependency", "", Fn("c => true")}},
       "the retry step re-enters whichever step failed"},
      {nodes, {{"s", "a"}, {"a", "b", "dependency", "", std::make_shared<RouteEvaluator>(RouteEvaluator{.Kind = "Function", .Function = "c => true"})},
               {"a", "done"}, {"b", "done"}, {"a", "bad", "on_failure"}, {"b", "bad", "on_failure"}},
       "unknown route evaluator kind \"Function\" (function or script)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string got = Check(*Make(cases[i].nodes, cases[i].edges));
    if (cases[i].want.empty()) EXPECT_EQ(got, "") << "case " << i;
    else EXPECT_NE(got.find(cases[i].want), std::string::npos) << "case " << i << ": " << got;
  }
  // A phase-mode specification refuses routes at all.
  LoopSpec spec;
  spec.Nodes = {{.ID = "a", .Kind = "action"}, {.ID = "b", .Kind = "action"}};
  spec.Edges = {{.From = "a", .To = "b", .Type = "dependency", .Route = Fn("c => true")}};
  EXPECT_EQ(validateRouteEvaluators(spec, {}).error().message(),
            "agentloop: route on edge a -> b: route evaluators run only in flow graphs (a graph with "
            "Start and Done)");
}

TEST(FlowValidate, RouteScriptSettings) {
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::string dir;
    int timeout;
    std::string want;
  };
  const Case cases[] = {
      {"jq", {"-e", ".passed"}, "", 0, ""},
      {"jq", {}, "sub/dir", 300, ""},
      {"jq -e", {}, "", 0, "cmd \"jq -e\" must be a bare executable name"},
      {"jq", {"{{step}}"}, "", 0, "route script args are literal"},
      {"jq", {}, "../x", 0, "dir \"../x\" must stay inside the workspace"},
      {"jq", {}, "/abs", 0, "must stay inside the workspace"},
      {"jq", {}, "", 301, "timeout_s 301 is out of range: use 1..300 seconds (0 uses the 30-second default)"},
      {"jq", {}, "", -1, "timeout_s -1 is out of range"},
  };
  for (const auto& c : cases) {
    auto st = checkRouteScriptSpec(c.cmd, c.args, c.dir, c.timeout);
    if (c.want.empty()) EXPECT_TRUE(st.has_value()) << c.cmd << " " << st.error().message();
    else EXPECT_NE(st.error().message().find(c.want), std::string::npos) << st.error().message();
  }
  EXPECT_EQ(guardOutcomes("passed || failed"), std::make_pair(true, true));
  EXPECT_EQ(guardOutcomes("passed ||"), std::make_pair(false, false));
}

}  // namespace
}  // namespace tessivane::agentloop
