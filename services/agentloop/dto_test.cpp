#include "services/agentloop/dto.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "services/agentloop/managed_prompts.h"

namespace tessivane::services {
namespace {

agentloop::NodePtr node(const std::string& id, const std::string& kind,
                        nlohmann::json spec = nullptr, nlohmann::json outputs = nullptr) {
  auto n = std::make_shared<agentloop::Node>();
  n->ID = id;
  n->Kind = kind;
  n->Status = "pending";
  n->Spec = std::move(spec);
  n->Outputs = std::move(outputs);
  return n;
}

TEST(LoopGraphDTO, RuntimeGraphToRecords) {
  agentloop::Graph empty;
  EXPECT_EQ(ToJSON(loopGraphDTO(empty)).dump(), R"({"nodes":[],"edges":[]})");

  agentloop::Graph g;
  ASSERT_TRUE(
      g.AddNode(node("z", "action", {{"instructions", "do z"}}, {{"text", "T"}, {"stdout", "S"}})));
  ASSERT_TRUE(g.AddNode(node("b", "test", {{"other", 1}})));
  ASSERT_TRUE(g.AddNode(node("a", "script", {{"cmd", "go"}},
                             {{"stdout", "S"},
                              {"artifact_refs", {"x", 3, "y"}},
                              {"verify_report", R"({"scope":"task","passed":true})"}})));
  ASSERT_TRUE(g.AddEdge("z", "b", "on_failure"));
  ASSERT_TRUE(g.AddEdge("a", "z", "dependency"));
  const auto d = loopGraphDTO(g);
  ASSERT_EQ(d.Nodes.size(), 3u);
  EXPECT_EQ(d.Nodes[0].ID, "a");
  EXPECT_EQ(d.Nodes[2].ID, "z");
  EXPECT_EQ(d.Nodes[2].Output, "T");  // "text" wins over "stdout"
  EXPECT_EQ(d.Nodes[2].Instructions, "do z");
  EXPECT_EQ(d.Nodes[0].Output, "S");
  EXPECT_EQ(d.Nodes[0].ArtifactRefs, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(d.Nodes[0].VerifyReport);
  EXPECT_EQ(d.Nodes[0].VerifyReport->Scope, "task");
  EXPECT_EQ(d.Nodes[0].Extra.dump(), R"({"cmd":"go"})");
  // A test node without a validator shows neither a validator nor extra settings.
  EXPECT_FALSE(d.Nodes[1].Validator);
  EXPECT_TRUE(d.Nodes[1].Extra.is_null());
  ASSERT_EQ(d.Edges.size(), 2u);
  EXPECT_EQ(d.Edges[0].From, "z");  // stored order
  EXPECT_EQ(d.Edges[1].From, "a");
}

TEST(LoopGraphDTO, GraphEdits) {
  agentloop::Graph g;
  auto act = node("act", "action", {{"instructions", "x"}});
  act->Attempts = 2;
  act->Status = "failed";
  ASSERT_TRUE(g.AddNode(act));
  ASSERT_TRUE(g.AddNode(node("gone", "action", {{"instructions", "y"}})));
  ASSERT_TRUE(g.AddNode(node("t", "test", {{"validator", {{"type", "command"}}}})));
  ASSERT_TRUE(g.AddEdge("act", "t", "dependency"));
  ASSERT_TRUE(g.AddEdge("act", "t", "on_failure"));

  // Same kind: the node is reset to pending but keeps its attempts.
  LoopNodeDTO up;
  up.ID = "act";
  up.Kind = "action";
  up.Instructions = "new";
  LoopGraphEdit edit;
  edit.UpsertNodes = {up};
  LoopEdgeDTO added;
  added.From = "t";
  added.To = "act";
  edit.AddEdges = {added};
  ASSERT_TRUE(applyLoopGraphEdit(g, edit));
  EXPECT_EQ(g.Node("act")->Status, "pending");
  EXPECT_EQ(g.Node("act")->Attempts, 2);
  EXPECT_EQ(g.Node("act")->Spec.dump(), R"({"instructions":"new"})");
  EXPECT_EQ(g.Edges.back().Type, "dependency");  // an empty type is a dependency

  // A removal with a type leaves the other edge; without a type it removes both.
  LoopEdgeDTO dep;
  dep.From = "act";
  dep.To = "t";
  dep.Type = "dependency";
  ASSERT_TRUE(removeLoopEdges(g, {dep}));
  auto between = [&] {
    int n = 0;
    for (const auto& e : g.Edges) n += e.From == "act" && e.To == "t";
    return n;
  };
  EXPECT_EQ(between(), 1);
  dep.Type = "";
  ASSERT_TRUE(removeLoopEdges(g, {dep}));
  EXPECT_EQ(between(), 0);

  // Changing a kind is refused; the clone keeps what the edit did before the refusal.
  auto clone = cloneLoopGraph(g);
  ASSERT_TRUE(clone);
  LoopGraphEdit bad;
  bad.RemoveNodes = {"gone"};
  up.Kind = "test";
  bad.UpsertNodes = {up};
  auto st = applyLoopGraphEdit(**clone, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "node act: kind is immutable (remove and re-add to change action → test)");
  EXPECT_FALSE((*clone)->Node("gone"));
  EXPECT_TRUE(g.Node("gone"));

  LoopNodeDTO noValidator;
  noValidator.ID = "v";
  noValidator.Kind = "rule";
  EXPECT_EQ(nodeFromDTO(noValidator).error().message(), "node v (rule) requires a validator");
  noValidator.Kind = " ";
  EXPECT_EQ(nodeFromDTO(noValidator).error().message(), "node v missing kind");
}

TEST(LoopSpecDTO, EditorRules) {
  struct Case {
    std::string mode, access, wantMode, wantAccess;
    bool start;
  } cases[] = {
      {"single", "admin", "flow", "starts-swarm", true},
      {"", "", "single", "starts-swarm", false},
      {"per_task", "read-only", "per_task", "read-only", false},
  };
  for (const auto& c : cases) {
    LoopSpecDTO d;
    d.ID = " l ";
    d.Mode = c.mode;
    d.Access = c.access;
    LoopNodeDTO n;
    n.ID = "n";
    n.Kind = c.start ? "start" : "task";
    d.Graph.Nodes = {n};
    auto s = loopSpecFromDTO(d);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, "l");
    EXPECT_EQ(s->Mode, c.wantMode) << c.mode;
    EXPECT_EQ(s->Access, c.wantAccess) << c.access;
  }
  LoopSpecDTO noRole;
  noRole.Agents = {LoopAgentDefDTO{" ", "", "", 0, 0}};
  EXPECT_EQ(loopSpecFromDTO(noRole).error().message(), "agent definition missing role");

  // Locks show only on terminals of a user loop, on every node of a built-in loop.
  agentloop::LoopSpec spec;
  for (const char* k : {"start", "action", "end", "fail"}) {
    agentloop::NodeYAML n;
    n.ID = k;
    n.Kind = k;
    n.Locked = true;
    spec.Nodes.push_back(n);
  }
  auto user = loopSpecToDTO(spec);
  EXPECT_TRUE(user.Graph.Nodes[0].Locked);
  EXPECT_FALSE(user.Graph.Nodes[1].Locked);
  EXPECT_TRUE(user.Graph.Nodes[3].Locked);
  EXPECT_EQ(ToJSON(user).dump().find("\"edges\":[]") != std::string::npos, true);
  spec.Builtin = true;
  EXPECT_TRUE(loopSpecToDTO(spec).Graph.Nodes[1].Locked);
}

TEST(LoopPalette, BuiltinEntries) {
  const auto p = builtinNodePalette();
  ASSERT_EQ(p.size(), 39u);
  EXPECT_EQ(p[0].ID, "git-rebase");
  EXPECT_EQ(p[38].ID, "recovery-salvage");
  EXPECT_EQ(
      p[20].Extra.dump(),
      R"({"args":["vet","./..."],"capture_key":"","cmd":"go","pass_exit":0,"stdin":"","timeout_s":120})");
  EXPECT_TRUE(base::HasPrefix(p[2].Instructions, "Implement this task completely:\n\n"));
  const auto j = ToJSON(p[0]);
  EXPECT_EQ(j["createdAt"], "0001-01-01T00:00:00Z");
}

TEST(ManagedPrompts, IdentifiersRedactionAndRestoration) {
  EXPECT_EQ(managedPromptID(""), "tessivane:" + base::Sha256Hex("").substr(0, 16));
  const auto coder = builtinNodePalette()[2].Instructions;
  auto [visible, id] = redactManagedInstructions(coder);
  EXPECT_EQ(visible, "");
  EXPECT_EQ(id, managedPromptID(coder));
  // One extra trailing blank makes it the user's own text.
  EXPECT_EQ(redactManagedInstructions(coder + " ").second, "");
  EXPECT_EQ(*restoreManagedInstructions("s", "", id), coder);
  EXPECT_EQ(*restoreManagedInstructions("s", "mine", id), "mine");
  auto missing = restoreManagedInstructions("s", " ", "tessivane:ffffffffffffffff");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "step \"s\" uses built-in instructions this version of Tessivane does not have — "
            "write instructions for it");

  // A pi-agent prompt travels the same way through extra settings.
  LoopNodeDTO pi;
  pi.ID = "pi";
  pi.Kind = "pi_agent";
  pi.Extra = {{"prompt", coder}, {"timeout_s", 5}};
  redactPiAgentPrompt(pi);
  EXPECT_EQ(pi.Extra.dump(), R"({"timeout_s":5})");
  EXPECT_EQ(pi.ManagedPrompt, id);
  auto restored = restorePiAgentPrompt("pi_agent", "pi", pi.Extra, pi.ManagedPrompt);
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)["prompt"], coder);

  std::vector<LoopNodeDTO> nodes(1);
  nodes[0].Kind = "action";
  nodes[0].Instructions = "any text of a built-in loop";
  hideShippedInstructions(false, nodes);
  EXPECT_EQ(nodes[0].ManagedPrompt, "");
  hideShippedInstructions(true, nodes);
  EXPECT_EQ(nodes[0].Instructions, "");
  EXPECT_EQ(nodes[0].ManagedPrompt, managedPromptID("any text of a built-in loop"));
}

TEST(ManagedPrompts, RunStepsAndReferencedFlows) {
  // Two flows calling each other and themselves: each is reached once.
  auto call = [](const std::string& id, const std::string& target) {
    agentloop::NodeYAML n;
    n.ID = id;
    n.Kind = "subflow";
    n.Subflow = agentloop::SubflowRef{target};
    return n;
  };
  std::map<std::string, agentloop::FlowSpec> flows;
  flows["a"] = agentloop::FlowSpec{.ID = "a", .Nodes = {call("x", "b"), call("y", "a")}};
  flows["b"] = agentloop::FlowSpec{.ID = "b", .Nodes = {call("z", "a")}};
  FlowLoader load = [&](const std::string& id) -> base::Result<std::optional<agentloop::FlowSpec>> {
    auto it = flows.find(id);
    if (it == flows.end()) return base::Fail("missing");
    return std::optional(it->second);
  };
  auto got = referencedFlows({call("c", "a"), call("d", "missing"), call("e", " ")}, load);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].ID, "a");
  EXPECT_EQ(got[1].ID, "b");

  runManagedPrompts mp;
  mp.steps[{"loop", "verify"}] = "tessivane:1111111111111111";
  mp.steps[{"flow", "code.verify"}] = "tessivane:2222222222222222";
  mp.steps[{"empty", "blank"}] = "";
  EXPECT_EQ(mp.managedPromptByStepID("t1.code.verify"), "tessivane:2222222222222222");
  EXPECT_EQ(mp.managedPromptByStepID("t1.verify"), "tessivane:1111111111111111");
  EXPECT_EQ(mp.managedPromptByStepID("xverify"), "");
  // A provenance entry pointing at a step stored without identifier falls back to the catalog.
  const auto coder = builtinNodePalette()[2].Instructions;
  mp.provenance["t1.blank"] = {agentloop::AuthoredNodeRef{"empty", "blank"}};
  EXPECT_EQ(mp.managedPromptFor("t1.blank", coder), managedPromptID(coder));
  EXPECT_EQ(mp.managedPromptFor("t1.blank", "user text"), "");
}

}  // namespace
}  // namespace tessivane::services
