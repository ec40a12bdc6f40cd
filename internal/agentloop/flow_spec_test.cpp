#include "internal/agentloop/flow_spec.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

NodeYAML N(std::string id, std::string kind = "action", std::string parent = "") {
  return NodeYAML{
      .ID = std::move(id), .Kind = std::move(kind), .Parent = std::move(parent), .Agent = "coder"};
}
Edge E(std::string from, std::string to, std::string type = "") {
  return Edge{.From = std::move(from), .To = std::move(to), .Type = std::move(type)};
}

TEST(ValidateFlowSpec, StructureChecks) {
  auto base = [] {
    return FlowSpec{.ID = "f", .Name = "F", .Nodes = {N("a"), N("b")}, .Edges = {E("a", "b")}};
  };
  struct Case {
    std::string name;
    FlowSpec flow;
    std::string err;
  } cases[] = {
      {"valid fragment", base(), ""},
      {"64-character id",
       [&] {
         auto f = base();
         f.ID = std::string(64, 'a');
         return f;
       }(),
       ""},
      {"65-character id",
       [&] {
         auto f = base();
         f.ID = std::string(65, 'a');
         return f;
       }(),
       "agentloop: flow id \"" + std::string(65, 'a') + "\" must be a slug ([a-z0-9_-], max 64)"},
      {"capital",
       [&] {
         auto f = base();
         f.ID = "Flow";
         return f;
       }(),
       "agentloop: flow id \"Flow\" must be a slug ([a-z0-9_-], max 64)"},
      {"leading hyphen",
       [&] {
         auto f = base();
         f.ID = "-f";
         return f;
       }(),
       "agentloop: flow id \"-f\" must be a slug ([a-z0-9_-], max 64)"},
      {"blank name",
       [&] {
         auto f = base();
         f.Name = "  ";
         return f;
       }(),
       "agentloop: flow \"f\" needs a name"},
      {"no nodes",
       [&] {
         auto f = base();
         f.Nodes.clear();
         return f;
       }(),
       "agentloop: flow \"f\" has no nodes"},
      {"leading blank is another id",
       [&] {
         auto f = base();
         f.Nodes.push_back(N(" a"));
         f.Edges.push_back(E("b", " a"));
         return f;
       }(),
       ""},
      {"blank id",
       [&] {
         auto f = base();
         f.Nodes.push_back(N(" "));
         return f;
       }(),
       "agentloop: flow \"f\" has a node with no id"},
      {"duplicate",
       [&] {
         auto f = base();
         f.Nodes.push_back(N("a"));
         return f;
       }(),
       "agentloop: flow \"f\" has duplicate node id \"a\""},
      {"unknown parent",
       [&] {
         auto f = base();
         f.Nodes[1].Parent = "g";
         return f;
       }(),
       "agentloop: flow \"f\" node \"b\" has unknown parent \"g\""},
      {"edge from unknown",
       [&] {
         auto f = base();
         f.Edges.push_back(E("z", "z"));
         return f;
       }(),
       "agentloop: flow \"f\" edge from unknown node \"z\""},
      {"self edge",
       [&] {
         auto f = base();
         f.Edges.push_back(E("a", "a"));
         return f;
       }(),
       "agentloop: flow \"f\" has a self-edge on \"a\""},
      {"cycle",
       [&] {
         auto f = base();
         f.Edges.push_back(E("b", "a"));
         return f;
       }(),
       "agentloop: graph contains a dependency cycle"},
      {"start without end",
       FlowSpec{.ID = "f", .Name = "F", .Nodes = {N("s", "start"), N("a")}, .Edges = {E("s", "a")}},
       "agentloop: subflow \"f\" must expose visible Start, Done, and Failed terminals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateFlowSpecWithResolver(&c.flow, nullptr);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
  EXPECT_EQ(ValidateFlowSpecWithResolver(nullptr, nullptr).error().message(),
            "agentloop: nil flow spec");
}

TEST(FlowSpec, MaterializePrefixesAndCopies) {
  FlowSpec f{.ID = "f", .Name = "F", .Nodes = {N("g", "task"), N("a", "action", "g"), N("b")}};
  f.Nodes[1].Status = "passed";
  f.Nodes[1].Attempts = 3;
  Edge routed = E("a", "b");
  routed.Route = std::make_shared<RouteEvaluator>(RouteEvaluator{
      .Kind = "script",
      .Script = std::make_shared<RouteScriptSpec>(RouteScriptSpec{.Cmd = "x", .Args = {"1"}})});
  f.Edges = {routed};
  auto [same, _e, _a] = f.Materialize(" ");
  EXPECT_EQ(same[1].ID, "a");
  auto [nodes, edges, agents] = f.Materialize("x");
  EXPECT_EQ(nodes[1].ID, "x-a");
  EXPECT_EQ(nodes[1].Parent, "x-g");
  EXPECT_EQ(nodes[1].Status, "");
  EXPECT_EQ(nodes[1].Attempts, 0);
  EXPECT_EQ(edges[0].From, "x-a");
  EXPECT_EQ(edges[0].To, "x-b");
  EXPECT_EQ(edges[0].Type, "dependency");
  edges[0].Route->Script->Args.push_back("2");
  EXPECT_EQ(f.Edges[0].Route->Script->Args.size(), 1u);
}

TEST(FlowSpec, SaveAndLoad) {
  base::TempDir dir("agentloop-flow-");
  auto path = dir.Join("f.yaml");
  FlowSpec f{.ID = "f", .Name = "F", .Nodes = {N("a")}};
  ASSERT_TRUE(SaveFlowSpec(f, path));
  EXPECT_EQ(*base::ReadFile(path),
            "id: f\nname: F\nversion: 0\nnodes:\n    - id: a\n      kind: action\n      agent: "
            "coder\n");
  auto back = LoadFlowSpec(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, 1);
  EXPECT_EQ(back->Nodes.at(0).Agent, "coder");
  auto missing = LoadFlowSpec(dir.Join("none.yaml"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  ASSERT_TRUE(base::WriteFile(dir.Join("bad.yaml"), "nodes: [\n"));
  auto bad = LoadFlowSpec(dir.Join("bad.yaml"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("agentloop: invalid flow yaml: "));
}

}  // namespace
}  // namespace tessivane::agentloop
