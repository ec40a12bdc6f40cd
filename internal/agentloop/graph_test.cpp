#include "internal/agentloop/graph.h"

#include <gtest/gtest.h>

#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

NodePtr Add(Graph& g, Node n) {
  auto r = g.AddNode(std::move(n));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : nullptr;
}

std::vector<std::string> Ids(const std::vector<NodePtr>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n->ID);
  return out;
}

TEST(Graph, AddNodeDefaultsAndDuplicates) {
  Graph g;
  auto a = Add(g, {.ID = "a", .Kind = "action", .Title = "first"});
  EXPECT_EQ(a->Status, "pending");
  auto dup = g.AddNode(Node{.ID = "a", .Kind = "test"});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "agentloop: duplicate node id \"a\"");
  EXPECT_EQ(g.Node("a")->Title, "first");
  EXPECT_EQ(g.AddNode(Node{.Kind = "x"}).error().message(), "agentloop: node missing ID");
  EXPECT_EQ(g.AddEdge("zz", "a", "data").error().message(),
            "agentloop: edge from unknown node \"zz\"");
  EXPECT_EQ(g.AddEdge("a", "zz", "data").error().message(),
            "agentloop: edge to unknown node \"zz\"");
}

TEST(Graph, FailureHandlerReadinessAndSettling) {
  Graph g;
  auto src = Add(g, {.ID = "src", .Kind = "action"});
  auto h = Add(g, {.ID = "handler", .Kind = "action"});
  ASSERT_TRUE(g.AddEdge("src", "handler", "on_failure"));
  EXPECT_EQ(Ids(g.Ready()), std::vector<std::string>{"src"});
  src->Status = "passed";
  EXPECT_TRUE(Ids(g.Ready()).empty());
  src->Status = "failed";
  EXPECT_EQ(Ids(g.Ready()), std::vector<std::string>{"handler"});
  src->Status = "passed";
  EXPECT_EQ(g.SettleFailureHandlers(), 1);
  EXPECT_EQ(h->Status, "skipped");
}

TEST(Graph, ReadinessFollowsAncestorsAndGates) {
  Graph g;
  auto pre = Add(g, {.ID = "pre", .Kind = "action"});
  Add(g, {.ID = "t", .Kind = "task"});
  Add(g, {.ID = "t.work", .Kind = "action", .ParentID = "t"});
  Add(g, {.ID = "t.gate", .Kind = "gate", .ParentID = "t"});
  auto v1 = Add(g, {.ID = "v1", .Kind = "test", .Status = "passed"});
  auto v2 = Add(g, {.ID = "v2", .Kind = "test", .Status = "failed"});
  auto v3 = Add(g, {.ID = "v3", .Kind = "test", .Status = "skipped"});
  ASSERT_TRUE(g.AddEdge("pre", "t", "dependency"));
  for (auto v : {"v1", "v2", "v3"}) ASSERT_TRUE(g.AddEdge(v, "t.gate", "validates"));
  // The work node and the gate wait for the task's own dependency.
  EXPECT_EQ(Ids(g.Ready()), std::vector<std::string>{"pre"});
  pre->Status = "passed";
  EXPECT_EQ(Ids(g.Ready()), (std::vector<std::string>{"t.gate", "t.work"}));
  v2->Status = "running";
  EXPECT_EQ(Ids(g.Ready()), std::vector<std::string>{"t.work"});
  (void)v1;
  (void)v3;
}

TEST(Graph, CheckDAG) {
  struct Case {
    std::string name;
    std::function<void(Graph&)> build;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"data and on_failure cycle",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "action"});
         Add(g, {.ID = "b", .Kind = "action"});
         ASSERT_TRUE(g.AddEdge("a", "b", "data"));
         ASSERT_TRUE(g.AddEdge("b", "a", "on_failure"));
       },
       "agentloop: graph contains a dependency cycle"},
      {"validates edges do not count",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "test"});
         Add(g, {.ID = "b", .Kind = "test"});
         ASSERT_TRUE(g.AddEdge("a", "b", "dependency"));
         ASSERT_TRUE(g.AddEdge("b", "a", "validates"));
       },
       ""},
      {"on_failure into a checkpoint",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "action"});
         Add(g, {.ID = "cp", .Kind = "checkpoint"});
         ASSERT_TRUE(g.AddEdge("a", "cp", "on_failure"));
       },
       "agentloop: on_failure edge a->cp must target an executable node, not a checkpoint"},
      {"task without gate", [](Graph& g) { Add(g, {.ID = "t", .Kind = "task"}); },
       "agentloop: task \"t\" must have exactly 1 gate, has 0"},
      {"fail port with dependency type",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "action"});
         Add(g, {.ID = "b", .Kind = "action"});
         ASSERT_TRUE(g.AddEdgePort("a", "b", "dependency", "fail", ""));
       },
       "agentloop: edge a[fail]→b[] must use \"on_failure\" to match its named port, got "
       "\"dependency\""},
      {"fail port with empty type",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "action"});
         Add(g, {.ID = "b", .Kind = "action"});
         ASSERT_TRUE(g.AddEdgePort("a", "b", "", " fail ", ""));
       },
       "agentloop: edge a[fail]→b[] must use \"on_failure\" to match its named port, got "
       "\"dependency\""},
      {"success port of a test with data",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "test"});
         Add(g, {.ID = "b", .Kind = "action"});
         ASSERT_TRUE(g.AddEdgePort("a", "b", "data", "success", ""));
       },
       ""},
      {"success port of a test with on_failure",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "test"});
         Add(g, {.ID = "b", .Kind = "action"});
         ASSERT_TRUE(g.AddEdgePort("a", "b", "on_failure", "success", ""));
       },
       "agentloop: edge a[success]→b[] cannot use \"on_failure\" from a success port"},
      {"route on a DAG edge",
       [](Graph& g) {
         Add(g, {.ID = "a", .Kind = "action"});
         Add(g, {.ID = "b", .Kind = "action"});
         RouteEvaluator r{.Kind = "function", .Function = "() => true"};
         ASSERT_TRUE(g.AddFlowEdge("a", "b", "dependency", "", "", "", &r));
       },
       "agentloop: route on edge a -> b: route evaluators run only in flow graphs (a graph with "
       "Start and Done)"},
  };
  for (const auto& c : cases) {
    Graph g;
    c.build(g);
    auto st = g.CheckDAG();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
}

TEST(Graph, DoneAndStatusWords) {
  Graph g;
  EXPECT_TRUE(g.Done());
  auto a = Add(g, {.ID = "a", .Kind = "action", .Status = "skipped"});
  Add(g, {.ID = "b", .Kind = "action", .Status = "skipped"});
  EXPECT_TRUE(g.Done());
  a->Status = "failed";
  EXPECT_FALSE(g.Done());
  EXPECT_FALSE(Terminal("failed"));
  EXPECT_TRUE(IsTerminal("fail"));
  EXPECT_TRUE(IsControl("for_each"));
  EXPECT_FALSE(g.IsFlow());
}

TEST(Graph, EffectivePermission) {
  struct Case {
    Node n;
    std::string want;
    bool write;
  };
  const std::vector<Case> cases = {
      {{.Kind = "action", .Agent = "coder"}, "read-write", true},
      {{.Kind = "action", .Agent = "reviewer"}, "read-only", false},
      {{.Kind = "script"}, "full", true},
      {{.Kind = "pi_agent"}, "read-write", true},
      {{.Kind = "action", .Agent = "coder", .Permission = "read-only"}, "read-only", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.n.EffectivePermission(), c.want) << c.n.Kind << "/" << c.n.Agent;
    EXPECT_EQ(c.n.CanWrite(), c.write);
  }
}

TEST(Graph, RenameOutReferences) {
  RenameFunc rename = [](const std::string& id) -> std::optional<std::string> {
    if (id == "a") return "x";
    return std::nullopt;
  };
  EXPECT_EQ(renameOutReferences("see {{ out:a#field.sub  }} and {{out:b}}", rename),
            "see {{ out:x#field.sub  }} and {{out:b}}");
  EXPECT_EQ(renameOutReferences("", rename), "");
  auto v = renameOutReferencesInValue(
      nlohmann::json{{"k", {"{{out:a}}", 3}}, {"n", {{"deep", "{{out:a}}"}}}}, rename);
  EXPECT_EQ(v, (nlohmann::json{{"k", {"{{out:x}}", 3}}, {"n", {{"deep", "{{out:x}}"}}}}));
  NodeYAML y{.ID = "c", .Instructions = "use {{out:a}}"};
  y.Requires = {{.From = "a"}, {.From = "b"}};
  renameNodeReferences(&y, rename);
  EXPECT_EQ(y.Instructions, "use {{out:x}}");
  EXPECT_EQ(y.Requires[0].From, "x");
  EXPECT_EQ(y.Requires[1].From, "b");
}

TEST(Graph, JSONRoundTrip) {
  Graph g;
  auto a = Add(g, {.ID = "a", .Kind = "action", .Title = "A", .Agent = "coder"});
  a->FileMods = {{.Path = "src/x.go", .Op = "edit"}};
  a->Recovery.Rungs = {{.Strategy = "retry", .Attempts = 2}};
  a->Outputs = {{"text", "hi"}};
  a->compiledOrigin = {{"flow", "orig"}};
  Add(g, {.ID = "b", .Kind = "test", .RetryAfterMS = 7});
  RouteEvaluator r{.Kind = "script", .Script = std::make_shared<RouteScriptSpec>()};
  r.Script->Cmd = "true";
  r.Script->Args = {"x"};
  ASSERT_TRUE(g.AddFlowEdge("a", "b", "data", "", "", "x == 1", &r));
  r.Script->Args.push_back("changed later");
  auto text = g.MarshalJSON();
  ASSERT_TRUE(text);
  Graph back;
  ASSERT_TRUE(back.UnmarshalJSON(*text));
  EXPECT_EQ(*back.MarshalJSON(), *text);
  EXPECT_TRUE(back.Node("a")->compiledOrigin.empty());
  EXPECT_EQ(back.Edges[0].Route->Script->Args, std::vector<std::string>{"x"});
  Graph empty;
  EXPECT_EQ(*empty.MarshalJSON(), R"({"nodes":{},"edges":null})");
  EXPECT_FALSE(back.UnmarshalJSON("{not json"));
  EXPECT_EQ(back.Nodes.size(), 2u);
}

TEST(Graph, LatestSnapshotCopySkipsTornNewest) {
  base::TempDir dir("agentloop-graph-");
  auto doc = [](const std::string& status) {
    return R"({"run_id":"r","graph":{"nodes":{"a":{"id":"a","kind":"action","status":")" + status +
           R"("}},"edges":null}})";
  };
  dir.Write("snapshots/000009.json", doc("failed"));
  dir.Write("snapshots/000012.json", doc("skipped"));
  dir.Write("snapshots/000013.txt", doc("passed"));
  auto g = loadLatestSnapshotGraph(dir.path());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Nodes.at("a").Status, "skipped");
  // A copy cut short by a crash gives way to the one before it.
  dir.Write("snapshots/000014.json", doc("passed").substr(0, 40));
  g = loadLatestSnapshotGraph(dir.path());
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Nodes.at("a").Status, "skipped");
  EXPECT_FALSE(loadLatestSnapshotGraph(dir.Join("missing")));
}

}  // namespace
}  // namespace tessivane::agentloop
