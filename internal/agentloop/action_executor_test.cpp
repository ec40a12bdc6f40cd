#include "internal/agentloop/action_executor.h"

#include <gtest/gtest.h>

#include <deque>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/base/files.h"
#include "internal/llm/llm.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;
using testing::kBg;

// A model that answers with the queued replies in turn (the last one repeats).
class QueueLLM : public LLM {
 public:
  std::deque<std::string> replies;
  int calls = 0;
  base::Result<CompletionResponse> Complete(const base::Context&,
                                            const CompletionRequest&) override {
    ++calls;
    std::string r = replies.front();
    if (replies.size() > 1) replies.pop_front();
    return CompletionResponse{.Text = r};
  }
  std::string Name() const override { return "queue"; }
};

TEST(ActionExecutor, ReadOnlyViolationsAndMissingChanges) {
  struct Case {
    std::string name;
    std::string agent;
    std::vector<FileMod> mods;
    std::vector<std::string> replies;
    std::string status, errClass, lastErr;
    int calls;
  };
  const std::string violation =
      "read-only node emitted file mutation protocol (FILE x.go, DELETE x.go); the proposed file "
      "blocks were not applied. Return only the requested plan, review, or diagnosis in prose or "
      "ordinary code snippets.";
  const std::vector<Case> cases = {
      {"reviewer keeps writing",
       "reviewer",
       {},
       {"<<<FILE x.go>>>\npackage x\n<<<END>>>\n<<<DELETE x.go>>>\n"},
       "failed",
       "",
       violation,
       2},
      {"reviewer recovers",
       "reviewer",
       {},
       {"<<<FILE x.go>>>\nx\n<<<END>>>\n", "LGTM"},
       "passed",
       "",
       "",
       2},
      {"coder prose",
       "coder",
       {},
       {"I would change the parser."},
       "failed",
       "output_protocol",
       "coder produced no file changes — it must output complete files using the <<<FILE path>>> "
       "… <<<END>>> protocol, not prose or a placeholder",
       2},
      {"coder prose with file mods",
       "coder",
       {{.Path = "a.go", .Op = "edit"}},
       {"prose"},
       "failed",
       "output_protocol",
       "agent produced no file changes despite declared file_mods",
       2},
      {"coder writes",
       "coder",
       {{.Path = "a.go", .Op = "create"}},
       {"<<<FILE a.go>>>\npackage a\n<<<END>>>\n"},
       "passed",
       "",
       "",
       1},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    base::TempDir ws("action-ws-");
    auto llm = std::make_shared<QueueLLM>();
    llm->replies.assign(c.replies.begin(), c.replies.end());
    auto cfg = fx.MakeConfig();
    cfg.Workdir = ws.path();
    cfg.LLM = llm;
    auto agents = std::make_shared<AgentRegistry>();
    agents->Register(std::make_shared<LLMAgent>(c.agent, "sys", "", 0.0, 0, llm));
    cfg.Agents = agents;
    auto e = *New(cfg);
    auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = c.agent});
    n->FileMods = c.mods;
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    auto st = execAction(kBg, ec);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(n->Status, c.status) << c.name;
    EXPECT_EQ(n->ErrClass, c.errClass) << c.name;
    EXPECT_EQ(n->LastErr, c.lastErr) << c.name;
    EXPECT_EQ(llm->calls, c.calls) << c.name;
    EXPECT_FALSE(base::Exists(ws.Join("x.go"))) << c.name;
    if (c.name == "reviewer keeps writing") {
      EXPECT_EQ(n->OutputText("text"), violation);
      EXPECT_EQ(n->Out("writes_denied"), nlohmann::json({"x.go"}));
    }
    if (c.name == "coder writes") {
      EXPECT_EQ(*base::ReadFile(ws.Join("a.go")), "package a");
      EXPECT_EQ(e->BlackboardValue("touched:n"), nlohmann::json({"a.go"}));
    }
  }
}

TEST(ActionExecutor, RepeatedSeededDeletionBecomesAPolicyConflict) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  ASSERT_TRUE(base::WriteFile(ws.Join("main.go"), "package main\n"));
  auto llm = std::make_shared<QueueLLM>();
  llm->replies = {"<<<DELETE main.go>>>\n"};
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.path();
  cfg.LLM = llm;
  auto agents = std::make_shared<AgentRegistry>();
  agents->Register(std::make_shared<LLMAgent>("coder", "sys", "", 0.0, 0, llm));
  cfg.Agents = agents;
  auto e = *New(cfg);
  e->SetBlackboard("agentloop/protected/seeded-paths", {{"main.go", true}});
  auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  ASSERT_TRUE(execAction(kBg, ec));
  EXPECT_TRUE(base::Exists(ws.Join("main.go")));
  EXPECT_EQ(n->Status, StatusFailed);
  EXPECT_TRUE(n->LastErr.starts_with(
      "workspace guard violations persisted after corrected retries:\n- DENIED deletion of seeded "
      "files (they still exist; rewrite them instead): main.go\nSeeded files must be REWRITTEN IN "
      "PLACE"))
      << n->LastErr;
  EXPECT_EQ(e->BlackboardValue("structural-guard-denials:n"), 1);
  auto again = execAction(kBg, ec);
  ASSERT_FALSE(again);
  const auto* pc = again.error().As<llm::PolicyConflictError>();
  ASSERT_NE(pc, nullptr);
  EXPECT_EQ(pc->Rule, "workspace.protect.no-delete-seeded");
  EXPECT_EQ(pc->Action, "delete seeded files");
}

TEST(ActionExecutor, UnregisteredRole) {
  EngineFixture fx;
  auto e = *New(fx.MakeConfig());
  auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "ghost"});
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  auto st = execAction(kBg, ec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agentloop: node n references unregistered agent role \"ghost\"");
}

}  // namespace
}  // namespace tessivane::agentloop
