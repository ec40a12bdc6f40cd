#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/agentloop/loop_file.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

TEST(ToNode, SpecByKind) {
  struct Case {
    std::string name;
    NodeYAML in;
    std::string spec;  // dump of Node.Spec
  } cases[] = {
      {"validator wins over instructions",
       NodeYAML{.ID = "t",
                .Kind = "test",
                .Instructions = "ignored",
                .Validator = ValidatorYAML{.Type = "command", .Params = {{"cmd", "go"}}}},
       R"({"validator":{"params":{"cmd":"go"},"type":"command"}})"},
      {"absent params are null",
       NodeYAML{.ID = "r", .Kind = "rule", .Validator = ValidatorYAML{.Type = "lint"}},
       R"({"validator":{"params":null,"type":"lint"}})"},
      {"action extra only", NodeYAML{.ID = "a", .Kind = "action", .Extra = {{"concise", true}}},
       R"({"concise":true})"},
      {"action extra and instructions",
       NodeYAML{.ID = "a",
                .Kind = "action",
                .Instructions = "do it",
                .Extra = {{"concise", true}, {"instructions", "old"}}},
       R"({"concise":true,"instructions":"do it"})"},
      {"subflow", NodeYAML{.ID = "s", .Kind = "subflow", .Subflow = SubflowRef{"f1"}},
       R"({"flow_id":"f1"})"},
      {"nothing", NodeYAML{.ID = "c", .Kind = "checkpoint", .Instructions = "dropped"}, "null"},
  };
  for (const auto& c : cases) {
    auto n = toNode(c.in);
    ASSERT_TRUE(n) << c.name;
    EXPECT_EQ(n->Spec.dump(), c.spec) << c.name;
  }
}

TEST(ToNode, UnencodableTablesAreReported) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    NodeYAML in;
    std::string prefix;
  } cases[] = {
      {NodeYAML{.ID = "a", .Kind = "action", .Instructions = "x", .Extra = {{"n", nan}}},
       "node a instructions: "},
      {NodeYAML{.ID = "b", .Kind = "script", .Extra = {{"n", nan}}}, "node b extra: "},
      {NodeYAML{.ID = "c",
                .Kind = "test",
                .Validator = ValidatorYAML{.Type = "x", .Params = {{"n", nan}}}},
       "node c validator params: "},
  };
  for (const auto& c : cases) {
    auto n = toNode(c.in);
    ASSERT_FALSE(n) << c.prefix;
    EXPECT_TRUE(n.error().message().starts_with(c.prefix)) << n.error().message();
  }
}

TEST(NodeToYAML, RoundTrips) {
  // A subflow node comes back with the flow both as its reference and in extra, and converts to
  // the same runtime node again.
  auto sub = toNode(NodeYAML{.ID = "s", .Kind = "subflow", .Subflow = SubflowRef{"f1"}});
  ASSERT_TRUE(sub);
  NodeYAML y;
  nodeToYAML(*sub, &y);
  ASSERT_TRUE(y.Subflow);
  EXPECT_EQ(y.Subflow->FlowID, "f1");
  EXPECT_EQ(y.Extra, nlohmann::json({{"flow_id", "f1"}}));
  auto again = toNode(y);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Spec, sub->Spec);

  // Backoff values without rungs write no ladder.
  Node n{.ID = "a", .Kind = "action"};
  n.Recovery.BackoffBaseMS = 100;
  nodeToYAML(n, &y);
  EXPECT_FALSE(y.Recovery);
  EXPECT_FALSE(y.Subflow);  // every member is overwritten

  // Instructions come out of an action's spec; the rest is extra.
  n.Spec = {{"instructions", "go"}, {"concise", true}};
  nodeToYAML(n, &y);
  EXPECT_EQ(y.Instructions, "go");
  EXPECT_EQ(y.Extra, nlohmann::json({{"concise", true}}));
}

TEST(ParseLoopYAML, VersionAndNodes) {
  auto f = ParseLoopYAML("version: 0\nnodes:\n    - id: a\n      kind: action\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Version, 1);
  auto empty = ParseLoopYAML("version: 1\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "agentloop: loop yaml has no nodes");
  auto bad = ParseLoopYAML("nodes: [\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("agentloop: invalid loop yaml: "))
      << bad.error().message();
}

TEST(BuildGraph, FlowCheckOrDAGCheck) {
  const std::string flowNodes =
      "    - id: s\n      kind: start\n    - id: w\n      kind: action\n"
      "    - id: e\n      kind: end\n";
  struct Case {
    std::string yaml, err;
  } cases[] = {
      // No mode, but a start node: the flow check runs and passes.
      {"nodes:\n" + flowNodes + "edges:\n    - from: s\n      to: w\n    - from: w\n      to: e\n",
       ""},
      // Same graph with the end unreachable fails the flow check.
      {"nodes:\n" + flowNodes + "edges:\n    - from: s\n      to: w\n",
       "agentloop: no end node is reachable from start \"s\""},
      // Mode flow without a start node fails the flow check.
      {"mode: flow\nnodes:\n    - id: w\n      kind: action\n",
       "agentloop: a flow must have exactly 1 start node, has 0"},
  };
  for (const auto& c : cases) {
    auto f = ParseLoopYAML(c.yaml);
    ASSERT_TRUE(f) << f.error().message();
    auto [g, st] = BuildGraph(*f);
    ASSERT_TRUE(g);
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
