#include <gtest/gtest.h>

#include <mutex>

#include "internal/agentloop/builtin_loops.h"
#include "internal/agentloop/loop_spec.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/guardian/guardian.h"
#include "services/agentloop/service.h"
#include "services/agentloop/ui_events.h"

namespace tessivane::services {
namespace {

const LoopPaletteEntry& paletteEntry(const std::vector<LoopPaletteEntry>& palette,
                                     const std::string& id) {
  for (const auto& e : palette)
    if (e.ID == id) return e;
  ADD_FAILURE() << "no palette entry " << id;
  static LoopPaletteEntry none;
  return none;
}

// A node placed from a palette template, as the editor does.
LoopNodeDTO fromPalette(const LoopPaletteEntry& e, const std::string& id) {
  LoopNodeDTO n;
  n.ID = id;
  n.Kind = e.Kind;
  n.Title = e.Title;
  n.Agent = e.Agent;
  n.Instructions = e.Instructions;
  n.ManagedPrompt = e.ManagedPrompt;
  n.Validator = e.Validator;
  n.Extra = e.Extra;
  n.Subflow = e.Subflow;
  return n;
}

LoopEdgeDTO edge(std::string from, std::string to, std::string type = "dependency",
                 std::string port = "") {
  LoopEdgeDTO e;
  e.From = std::move(from);
  e.To = std::move(to);
  e.Type = std::move(type);
  e.FromPort = std::move(port);
  return e;
}

LoopNodeDTO terminal(const std::vector<LoopPaletteEntry>& palette, const std::string& entry,
                     const std::string& id) {
  auto n = fromPalette(paletteEntry(palette, entry), id);
  n.Locked = true;
  return n;
}

// The built-in executors and the service's own kinds (their executors are not exercised here).
std::shared_ptr<agentloop::ExecutorRegistry> withServiceKinds() {
  auto reg = agentloop::NewExecutorRegistry();
  auto pass = std::make_shared<agentloop::FuncExecutor>(
      [](const base::Context&, agentloop::ExecContext& ec) -> base::Status {
        ec.Node->Status = std::string(agentloop::StatusPassed);
        return base::Ok();
      });
  for (const char* kind : {"script", "memory_write", "memory_read", "decision", "mcp_tool",
                           "pi_agent", "git_rebase", "barrier", "mux"})
    reg->Register(kind, pass);
  return reg;
}

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<RecordingAgentLoopShell>();
    SetAgentLoopShell(shell_);
    svc_.account = [this] { return account_; };
    svc_.loopExecutors = withServiceKinds;
  }
  void TearDown() override { SetAgentLoopShell(nullptr); }

  std::vector<std::string> libraryOps() {
    std::vector<std::string> out;
    for (const auto& s : shell_->Sent())
      if (s.name == "agentloop:library") out.push_back(s.payload);
    return out;
  }

  base::TempDir dir_{"loop-library-"};
  std::string account_ = "acct-1";
  AgentLoopService svc_{dir_.Join("agentloop/runs")};
  std::shared_ptr<RecordingAgentLoopShell> shell_;
};

TEST_F(LibraryTest, PaletteLoopCallingAFlowSavesAndReloadsWithManagedPrompts) {
  const auto palette = svc_.NodePalette();
  const auto& coder = paletteEntry(palette, "agent-coder");
  ASSERT_TRUE(coder.Instructions.empty());
  ASSERT_TRUE(base::HasPrefix(coder.ManagedPrompt, "tessivane:"));
  ASSERT_EQ(coder.ManagedPrompt.size(), 26u);

  // A callable flow with one research step, built from the palette.
  FlowSpecDTO flow;
  flow.ID = "review-flow";
  flow.Name = "Review flow";
  flow.Graph.Nodes = {terminal(palette, "flow-start", "start"),
                      fromPalette(paletteEntry(palette, "agent-research"), "research"),
                      terminal(palette, "flow-done", "end"),
                      terminal(palette, "flow-failed", "fail")};
  flow.Graph.Edges = {edge("start", "research"), edge("research", "end"),
                      edge("research", "fail", "on_failure", "failure")};
  auto savedFlow = svc_.SaveFlow(flow);
  ASSERT_TRUE(savedFlow) << savedFlow.error().message();
  EXPECT_EQ(savedFlow->Version, 1);

  // The loop calls the flow, then codes and tests.
  const auto palette2 = svc_.NodePalette();
  const auto& flowEntry = paletteEntry(palette2, "flow-review-flow");
  EXPECT_EQ(flowEntry.Kind, "subflow");
  EXPECT_EQ(flowEntry.Description, "Reusable group of 4 nodes.");
  LoopSpecDTO loop;
  loop.ID = "my-loop";
  loop.Name = " My loop ";
  loop.Mode = "single";
  loop.Graph.Nodes = {terminal(palette2, "flow-start", "start"),
                      fromPalette(flowEntry, "review"),
                      fromPalette(paletteEntry(palette2, "agent-coder"), "code"),
                      fromPalette(paletteEntry(palette2, "agent-tester"), "test"),
                      terminal(palette2, "flow-done", "end"),
                      terminal(palette2, "flow-failed", "fail")};
  loop.Graph.Edges = {edge("start", "review"),
                      edge("review", "code"),
                      edge("code", "test"),
                      edge("test", "end"),
                      edge("review", "fail", "on_failure", "failure"),
                      edge("code", "fail", "on_failure", "failure"),
                      edge("test", "fail", "on_failure", "failure")};
  auto saved = svc_.SaveLoopSpec(loop);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Mode, "flow");  // a loop with a start node is a flow
  EXPECT_EQ(saved->Name, "My loop");
  EXPECT_EQ(saved->Access, "starts-swarm");

  // On disk the shipped text is restored in full; the owner is the current account.
  auto stored = agentloop::LoadLoopSpec(dir_.Join("agentloop/library/my-loop.yaml"));
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->OwnerID, "acct-1");
  const agentloop::NodeYAML* code = nullptr;
  for (const auto& n : stored->Nodes)
    if (n.ID == "code") code = &n;
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(base::HasPrefix(code->Instructions, "Implement this task completely:"));
  EXPECT_EQ(managedPromptID(code->Instructions), coder.ManagedPrompt);

  // Read back, the text is hidden behind its identifier again.
  auto got = svc_.GetLoopSpec("my-loop");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Warnings.empty());
  ASSERT_EQ(got->Graph.Nodes.size(), 6u);
  for (const auto& n : got->Graph.Nodes) {
    if (n.ID == "code") {
      EXPECT_EQ(n.Instructions, "");
      EXPECT_EQ(n.ManagedPrompt, coder.ManagedPrompt);
    }
    if (n.ID == "review") {
      ASSERT_TRUE(n.Subflow);
      EXPECT_EQ(n.Subflow->FlowID, "review-flow");
    }
    EXPECT_EQ(n.Locked, n.ID == "start" || n.ID == "end" || n.ID == "fail") << n.ID;
  }
  const auto json = ToJSON(*got).dump();
  EXPECT_EQ(json.find("Implement this task completely"), std::string::npos);

  // Saving the reloaded record unchanged keeps the full text on disk.
  ASSERT_TRUE(svc_.SaveLoopSpec(*got));
  auto again = agentloop::LoadLoopSpec(dir_.Join("agentloop/library/my-loop.yaml"));
  ASSERT_TRUE(again);
  for (const auto& n : again->Nodes)
    if (n.ID == "code") {
      EXPECT_EQ(n.Instructions, code->Instructions);
    }

  // A fresh service over the same folders reads the same record back.
  AgentLoopService reopened(dir_.Join("agentloop/runs"));
  reopened.loopExecutors = withServiceKinds;
  auto fresh = reopened.GetLoopSpec("my-loop");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(ToJSON(*fresh).dump(), ToJSON(*got).dump());

  // The flow's own step is redacted on read too.
  auto gotFlow = svc_.GetFlow("review-flow");
  ASSERT_TRUE(gotFlow) << gotFlow.error().message();
  for (const auto& n : gotFlow->Graph.Nodes)
    if (n.ID == "research") {
      EXPECT_FALSE(n.ManagedPrompt.empty());
    }

  const auto ops = libraryOps();
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0], R"({"op":"flow-saved","id":"review-flow"})");
  EXPECT_EQ(ops[1], R"({"op":"saved","id":"my-loop"})");
  EXPECT_EQ(ops[2], R"({"op":"saved","id":"my-loop"})");

  // The summary lists it; another account may not overwrite it.
  auto list = svc_.ListLoopSpecs();
  ASSERT_TRUE(list);
  bool listed = false;
  for (const auto& s : *list)
    if (s.ID == "my-loop") {
      listed = true;
      EXPECT_EQ(s.NodeCount, 6);
      EXPECT_TRUE(s.CanCreateAgent);
    }
  EXPECT_TRUE(listed);
  account_ = "acct-2";
  auto refused = svc_.SaveLoopSpec(*got);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "duplicate this graph to make your own editable copy");
}

TEST_F(LibraryTest, UnknownManagedPromptAndBuiltinLoopsAreRefused) {
  LoopSpecDTO loop;
  loop.ID = "bad";
  loop.Name = "Bad";
  LoopNodeDTO n;
  n.ID = "code";
  n.Kind = "action";
  n.Agent = "coder";
  n.ManagedPrompt = "tessivane:0000000000000000";
  loop.Graph.Nodes = {n};
  auto r = svc_.SaveLoopSpec(loop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "step \"code\" uses built-in instructions this version of Tessivane does not have — "
            "write instructions for it");

  const auto builtins = agentloop::BuiltinLoopSpecs();
  ASSERT_FALSE(builtins.empty());
  auto dto = svc_.GetLoopSpec(builtins[0].ID);
  ASSERT_TRUE(dto) << dto.error().message();
  auto over = svc_.SaveLoopSpec(*dto);
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().message().find("is a builtin loop and read-only"), std::string::npos)
      << over.error().message();
  EXPECT_FALSE(svc_.isBuiltinLoop("no-such-loop"));
  EXPECT_TRUE(svc_.isBuiltinLoop(builtins[0].ID));

  auto copy = svc_.DuplicateLoopSpec(builtins[0].ID, "my-copy", "  ");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(copy->Name, builtins[0].Name + " (copy)");
  EXPECT_FALSE(copy->Builtin);
}

TEST_F(LibraryTest, GuardianRegistrationKeepsADisabledLoopDisabled) {
  auto store = std::make_shared<guardian::store::FileStore>(
      dir_.Join("guardian/config.yaml"), guardian::store::FileFormat::YAML,
      cryptobox::FieldCipher(*cryptobox::NewAEAD(std::string(cryptobox::kKeySize, 'k'))));
  auto g = std::make_shared<guardian::Guardian>(store);
  AgentLoopService svc(dir_.Join("agentloop/runs"), g);
  const auto id = agentloop::BuiltinLoopSpecs()[0].ID;
  auto first = svc.ResolveLoopSpec(id);
  ASSERT_TRUE(first) << first.error().message();

  // The user switches the loop off; a later synchronisation leaves it off.
  auto cfg = g->GetConfig();
  for (auto& r : cfg.AgentLoops)
    if (r.ID == id) r.Enabled = false;
  ASSERT_TRUE(g->SaveConfig(base::Context::Background(), &cfg));
  svc.syncGuardianLoops();
  auto [ref, found] = g->GetConfig().FindAgentLoop(id);
  ASSERT_TRUE(found);
  EXPECT_FALSE(ref.Enabled);
  auto refused = svc.ResolveLoopSpec(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "agent loop " + base::Quote(id) + " is not registered with Guardian (or disabled)");

  // A loop missing from the registrations is registered again when resolved.
  cfg = g->GetConfig();
  std::erase_if(cfg.AgentLoops, [&](const auto& r) { return r.ID == id; });
  ASSERT_TRUE(g->SaveConfig(base::Context::Background(), &cfg));
  EXPECT_TRUE(svc.ResolveLoopSpec(id));
}

TEST_F(LibraryTest, DevelopmentGraphsInstallOnceAndNeverOverwrite) {
  ASSERT_TRUE(svc_.InstallDevelopmentGraphs());
  const auto path = dir_.Join("agentloop/library/script-hello.yaml");
  ASSERT_TRUE(base::Exists(path));
  ASSERT_TRUE(base::WriteFile(path, "edited by the user\n"));
  ASSERT_TRUE(svc_.InstallDevelopmentGraphs());
  EXPECT_EQ(*base::ReadFile(path), "edited by the user\n");
  EXPECT_TRUE(base::Exists(dir_.Join("agentloop/flows/hello-flow.yaml")));
  for (const char* sub : {"agentloop/library", "agentloop/flows"}) {
    auto entries = base::ReadDir(dir_.Join(sub));
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) EXPECT_EQ(e.name.find(".tmp-"), std::string::npos) << e.name;
  }
}

TEST_F(LibraryTest, CustomNodes) {
  LoopPaletteEntry e;
  e.Title = "Build The Docs!";
  e.Kind = " action ";
  e.Agent = "coder";
  e.Instructions = "Write the docs.";
  auto saved = svc_.SaveCustomNode(e);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID, "build-the-docs");
  EXPECT_EQ(saved->Kind, "action");
  EXPECT_EQ(saved->Category, "custom");
  EXPECT_TRUE(base::Exists(dir_.Join("agentloop/nodes/build-the-docs.json")));
  EXPECT_EQ(slugifyNodeID("?!"), "custom-node");
  EXPECT_EQ(slugifyNodeID(std::string(80, 'a')).size(), 64u);

  struct Case {
    std::string id, kind;
    nlohmann::json extra;
    std::string want;
  } cases[] = {
      {"Build", "action", nullptr, "custom node id \"Build\" must be a slug ([a-z0-9_-], max 64)"},
      {"-x", "action", nullptr, "custom node id \"-x\" must be a slug ([a-z0-9_-], max 64)"},
      {"git-rebase", "git_rebase", nullptr,
       "\"git-rebase\" is a builtin palette node — pick another id"},
      {"lint", "script", {{"cmd", "go"}, {"timeout_s", "slow"}}, "custom node \"lint\" params: "},
  };
  for (const auto& c : cases) {
    LoopPaletteEntry bad;
    bad.ID = c.id;
    bad.Title = "T";
    bad.Kind = c.kind;
    bad.Extra = c.extra;
    auto r = svc_.SaveCustomNode(bad);
    ASSERT_FALSE(r) << c.id;
    EXPECT_TRUE(base::HasPrefix(r.error().message(), c.want)) << r.error().message();
  }
  LoopPaletteEntry sub;
  sub.ID = "call-missing";
  sub.Title = "Call";
  sub.Kind = "subflow";
  sub.Subflow = LoopSubflowDTO{"no-such-flow"};
  auto r = svc_.SaveCustomNode(sub);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::HasPrefix(r.error().message(),
                              "custom Subflow node \"call-missing\" cannot resolve flow "
                              "\"no-such-flow\": "))
      << r.error().message();

  // A broken file does not hide the others.
  ASSERT_TRUE(base::WriteFile(dir_.Join("agentloop/nodes/broken.json"), "{not json"));
  auto nodes = svc_.customNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].ID, "build-the-docs");
  auto palette = svc_.NodePalette();
  ASSERT_GT(palette.size(), 39u);
  EXPECT_EQ(palette[0].ID, "git-rebase");
  EXPECT_EQ(palette[39].ID, "build-the-docs");

  const size_t before = shell_->Sent().size();
  auto missing = svc_.DeleteCustomNode("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "custom node \"nope\" not found");
  EXPECT_EQ(shell_->Sent().size(), before);
  EXPECT_TRUE(svc_.DeleteCustomNode("build-the-docs"));
  EXPECT_EQ(shell_->Sent().back().payload, R"({"op":"node-deleted","id":"build-the-docs"})");
}

TEST_F(LibraryTest, FlowEdgeCases) {
  // A flow may call itself by identifier while it is validated, before it exists on disk.
  auto palette = svc_.NodePalette();
  FlowSpecDTO frag;
  frag.ID = "frag";
  frag.Name = "Fragment";
  auto step = fromPalette(paletteEntry(palette, "agent-research"), "look");
  frag.Graph.Nodes = {step};
  frag.Agents = {LoopAgentDefDTO{"  ", "", "", 0, 0}, LoopAgentDefDTO{"helper", "sys", "", 0, 0}};
  auto saved = svc_.SaveFlow(frag);
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Agents.size(), 1u);  // the blank role is dropped
  EXPECT_EQ(saved->Agents[0].Role, "helper");

  auto m = svc_.MaterializeFlow("frag", " ");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Nodes.size(), 1u);
  EXPECT_EQ(m->Nodes[0].ID, "frag-look");

  auto dup = svc_.DuplicateFlow("frag", "frag2", "");
  ASSERT_TRUE(dup) << dup.error().message();
  EXPECT_EQ(dup->Name, "Fragment (copy)");

  auto flows = svc_.ListFlows();
  ASSERT_TRUE(flows);
  auto builtin = std::find_if(flows->begin(), flows->end(), [](auto& f) { return f.Builtin; });
  ASSERT_NE(builtin, flows->end());
  auto over = frag;
  over.ID = builtin->ID;
  const size_t before = shell_->Sent().size();
  auto refused = svc_.SaveFlow(over);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("is a builtin flow and read-only"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(shell_->Sent().size(), before);
  auto callable = svc_.MaterializeFlow(builtin->ID, "");
  if (!callable) {
    EXPECT_NE(callable.error().message().find("is callable; insert it as a live Subflow node"),
              std::string::npos);
  }

  auto graph = svc_.GetFlow("graph:");
  EXPECT_FALSE(graph);
}

}  // namespace
}  // namespace tessivane::services
