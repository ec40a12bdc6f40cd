#include "services/agentloop/authored_projection.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

LoopNodeDTO node(std::string id, std::string kind, std::string status = "pending") {
  LoopNodeDTO n;
  n.ID = std::move(id);
  n.Kind = std::move(kind);
  n.Status = std::move(status);
  return n;
}

LoopEdgeDTO edge(std::string from, std::string to, std::string from_port = "",
                 std::string to_port = "", std::string type = "dependency") {
  LoopEdgeDTO e;
  e.From = std::move(from);
  e.To = std::move(to);
  e.FromPort = std::move(from_port);
  e.ToPort = std::move(to_port);
  e.Type = std::move(type);
  return e;
}

const LoopNodeDTO& card(const LoopGraphDTO& g, const std::string& id) {
  for (const auto& n : g.Nodes)
    if (n.ID == id) return n;
  static LoopNodeDTO none;
  return none;
}

// An authored loop with a for_each card "each" expanded into three runtime branches.
struct ForEachCase {
  std::vector<std::string> branches;
  bool finished;
  std::string before;
  std::string want;
};

TEST(AuthoredProjection, ForEachCardsAggregateTheirBranches) {
  const agentloop::RuntimeNodeProvenance prov = {
      {"each.0.work", {{"L", "each"}, {"L", "each"}}},
      {"each.1.work", {{"L", "each"}, {"other", "each"}}},
      {"each.2.work", {{"L", "each"}}},
  };
  const ForEachCase cases[] = {
      {{"passed", "passed", "running"}, false, "pending", "running"},
      {{"passed", "passed", "passed"}, false, "pending", "passed"},
      {{"passed", "given_up", "passed"}, false, "running", "failed"},
      {{"passed", "pending", "pending"}, true, "running", "passed"},
      {{"pending", "pending", "pending"}, true, "running", "pending"},
      {{"pending", "pending", "pending"}, false, "running", "running"},
      {{"pending", "pending", "pending"}, false, "pending", "pending"},
  };
  for (const auto& c : cases) {
    LoopGraphDTO authored;
    authored.Nodes = {node("each", "for_each", c.before)};
    std::vector<LoopNodeDTO> rt;
    for (size_t i = 0; i < c.branches.size(); ++i) {
      auto n = node("each." + std::to_string(i) + ".work", "action", c.branches[i]);
      n.Attempts = static_cast<int>(i) + 1;
      n.ArtifactRefs = {" a ", "b"};
      if (c.branches[i] == "given_up") n.ErrClass = "deterministic";
      rt.push_back(n);
    }
    projectAuthoredCompositionStatuses(&authored, prov, "L", rt, c.finished);
    const auto& got = card(authored, "each");
    EXPECT_EQ(got.Status, c.want) << c.branches[0] << c.branches[1] << c.branches[2];
    EXPECT_EQ(got.Attempts, 3);
    EXPECT_EQ(got.ArtifactRefs, (std::vector<std::string>{"a", "b"}));
    if (c.want == "failed") {
      EXPECT_EQ(got.ErrClass, "deterministic");
    }
  }
}

TEST(AuthoredProjection, StartedNodesCloseTheBranchesThatLeadIntoThem) {
  LoopGraphDTO g;
  g.Nodes = {node("loop", "for_each", "running"), node("body", "action", "running"),
             node("sub", "subflow", "running"),   node("next", "action"),
             node("guard", "action", "running"),  node("end", "end", "failed")};
  g.Edges = {edge("loop", "next", "done"), edge("body", "loop", "success", "return"),
             edge("sub", "next"), edge("guard", "next", "", "", "on_failure")};
  applyEventToAuthoredGraph(&g, {}, "L", nullptr,
                            agentloop::Event{.Type = "node_started", .NodeID = "next"});
  EXPECT_EQ(card(g, "next").Status, "running");
  EXPECT_EQ(card(g, "next").Attempts, 1);
  EXPECT_EQ(card(g, "loop").Status, "passed");
  EXPECT_EQ(card(g, "body").Status, "passed");
  EXPECT_EQ(card(g, "sub").Status, "passed");
  EXPECT_EQ(card(g, "guard").Status, "running");

  // A finished run's "end" stays failed on the event, and passes in a view of the finished run.
  applyEventToAuthoredGraph(&g, {}, "L", nullptr, agentloop::Event{.Type = "run_done"});
  EXPECT_EQ(card(g, "end").Status, "failed");
  projectRuntimeGraphOntoAuthoredGraph(&g, {}, "L", {}, "done");
  EXPECT_EQ(card(g, "end").Status, "passed");
}

TEST(AuthoredProjection, ArtifactReferencesMergeOnce) {
  EXPECT_EQ(appendRuntimeArtifactRefs({"a"}, {" a ", " b ", "a"}),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(appendRuntimeArtifactRefs({" a", " a"}, {"a", ""}),
            (std::vector<std::string>{" a", " a"}));
}

}  // namespace
}  // namespace tessivane::services
