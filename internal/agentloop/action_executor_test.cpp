#include "internal/agentloop/action_executor.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/llm_agent.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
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
      EXPECT_EQ(*base::ReadFile(ws.Join("a.go")), "package a\n");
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

// An agent whose tools change the workspace directly before it answers: each attempt runs the
// next scripted step.
class ToolAgent : public Agent {
 public:
  struct Step {
    std::map<std::string, std::string> writes;  // relative path -> content written by a tool
    std::string reply;
  };
  std::string dir;
  std::vector<Step> steps;
  std::vector<std::string> hints;
  std::string Role() const override { return "coder"; }
  base::Result<AgentOutput> Run(const base::Context&, const AgentInput& in) override {
    const auto& s = steps[std::min(hints.size(), steps.size() - 1)];
    hints.push_back(in.Hint);
    for (const auto& [p, c] : s.writes)
      if (auto st = base::WriteFile(base::filepath::Join(dir, p), c); !st)
        return std::unexpected(st.error());
    return AgentOutput{.Text = s.reply};
  }
};

TEST(ActionExecutor, ToolSideEffectsAreRestoredAroundAttempts) {
  struct Case {
    std::string name;
    std::vector<ToolAgent::Step> steps;
    std::string status;
    std::string aContent;        // "" = a.go must not exist
    std::string recoveryDetail;  // a recovery event of the first attempt
    std::string secondHintPart;  // part of the second attempt's hint
  };
  const std::vector<Case> cases = {
      {"out-of-scope tool write is undone",
       {{{{"other.go", "package other // hacked\n"}},
         "<<<FILE pkg/a.go>>>\npackage a\n<<<END>>>\n"},
        {{}, "<<<FILE pkg/a.go>>>\npackage a\n<<<END>>>\n"}},
       "passed",
       "package a\n",
       "restored tool side effects outside visible task scope: other.go",
       "- RESTORED tool side effects outside this visible task's approved file scope: other.go"},
      {"approved tool write without file blocks is undone",
       {{{{"pkg/a.go", "package a // tool\n"}}, "done, I edited a.go"},
        {{}, "<<<FILE pkg/a.go>>>\npackage a\n<<<END>>>\n"}},
       "passed",
       "package a\n",
       "restored tool side effects after coder terminal response omitted valid file protocol: "
       "pkg/a.go",
       "coder terminal response omitted valid <<<FILE path>>> … <<<END>>> blocks; restored "
       "in-scope tool side effects: pkg/a.go"},
      {"approved tool write alone never stands",
       {{{{"pkg/a.go", "package a // tool\n"}}, "done, I edited a.go"}},
       "failed",
       "",
       "restored tool side effects after coder terminal response omitted valid file protocol: "
       "pkg/a.go",
       "coder terminal response omitted valid"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    base::TempDir ws("action-ws-");
    base::TempDir shadow("action-shadow-");
    ASSERT_TRUE(base::WriteFile(ws.Join("other.go"), "package other\n"));
    ASSERT_TRUE(base::MkdirAll(ws.Join("pkg")));
    auto agent = std::make_shared<ToolAgent>();
    agent->dir = ws.path();
    agent->steps = c.steps;
    auto cfg = fx.MakeConfig();
    cfg.Workdir = ws.path();
    cfg.ShadowDir = shadow.path();
    cfg.LockedPath = [](const std::string& p) { return p == "other.go"; };
    auto agents = std::make_shared<AgentRegistry>();
    agents->Register(agent);
    cfg.Agents = agents;
    auto e = *New(cfg);
    auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
    n->FileMods = {{.Path = "pkg/a.go", .Op = "create"}};
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ec.bufferEvents = true;
    auto st = execAction(kBg, ec);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(n->Status, c.status) << c.name << ": " << n->LastErr;
    EXPECT_EQ(*base::ReadFile(ws.Join("other.go")), "package other\n") << c.name;
    if (c.aContent.empty())
      EXPECT_FALSE(base::Exists(ws.Join("pkg/a.go"))) << c.name;
    else
      EXPECT_EQ(*base::ReadFile(ws.Join("pkg/a.go")), c.aContent) << c.name;
    bool sawRecovery = false;
    for (const auto& ev : ec.TakeEvents())
      if (ev.Type == "recovery_attempt" && ev.Detail == c.recoveryDetail) sawRecovery = true;
    EXPECT_TRUE(sawRecovery) << c.name;
    ASSERT_EQ(agent->hints.size(), 2u) << c.name;
    EXPECT_NE(agent->hints[1].find(c.secondHintPart), std::string::npos)
        << c.name << ": " << agent->hints[1];
  }
}

TEST(ActionExecutor, DuplicateGoSymbolIsRejectedBeforeWriting) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  ASSERT_TRUE(base::WriteFile(ws.Join("go.mod"), "module example.com/m\n\ngo 1.21\n"));
  ASSERT_TRUE(base::WriteFile(ws.Join("a.go"), "package m\n\nfunc Helper() int { return 1 }\n"));
  auto llm = std::make_shared<QueueLLM>();
  llm->replies = {"<<<FILE b.go>>>\npackage m\n\nfunc Helper() int { return 2 }\n<<<END>>>\n"};
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.path();
  cfg.LLM = llm;
  auto agents = std::make_shared<AgentRegistry>();
  agents->Register(std::make_shared<LLMAgent>("coder", "sys", "", 0.0, 0, llm));
  cfg.Agents = agents;
  auto e = *New(cfg);
  auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
  n->FileMods = {{.Path = "b.go", .Op = "create"}};
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  ASSERT_TRUE(execAction(kBg, ec));
  EXPECT_EQ(llm->calls, 1);
  EXPECT_FALSE(base::Exists(ws.Join("b.go")));
  EXPECT_EQ(n->Status, StatusFailed);
  EXPECT_EQ(n->ErrClass, "deterministic");
  EXPECT_TRUE(n->LastErr.starts_with(
      "symbol inventory rejected patch before write: duplicate package-level identifier(s): "
      "Helper in package m (a.go, b.go)"))
      << n->LastErr;
  EXPECT_EQ(n->OutputText("text"), n->LastErr);
  auto ev = nlohmann::json::parse(n->OutputText("engine_patch_validation_evidence"));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["stage"], "symbol_inventory");
  EXPECT_EQ(ev[0]["status"], "failed");
}

TEST(ActionExecutor, CompileFailureOfAnEditGetsOneCorrection) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  base::TempDir shadow("action-shadow-");
  ASSERT_TRUE(base::WriteFile(ws.Join("go.mod"), "module example.com/m\n\ngo 1.21\n"));
  ASSERT_TRUE(base::WriteFile(ws.Join("a.go"), "package m\n\nfunc A() int { return 1 }\n"));
  const std::string broken =
      "<<<FILE a.go>>>\npackage m\n\nfunc A() int { return missingName }\n<<<END>>>\n";
  const std::string fixed = "<<<FILE a.go>>>\npackage m\n\nfunc A() int { return 2 }\n<<<END>>>\n";
  for (bool recovers : {true, false}) {
    auto agent = std::make_shared<ToolAgent>();
    agent->dir = ws.path();
    agent->steps = {{{}, broken}};
    if (recovers) agent->steps.push_back({{}, fixed});
    ASSERT_TRUE(base::WriteFile(ws.Join("a.go"), "package m\n\nfunc A() int { return 1 }\n"));
    auto cfg = fx.MakeConfig();
    cfg.Workdir = ws.path();
    cfg.ShadowDir = shadow.path();
    auto agents = std::make_shared<AgentRegistry>();
    agents->Register(agent);
    cfg.Agents = agents;
    auto e = *New(cfg);
    auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
    n->FileMods = {{.Path = "a.go", .Op = "edit"}};
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    auto st = execAction(kBg, ec);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_GE(agent->hints.size(), 2u);
    EXPECT_NE(agent->hints[1].find("PATCH COMPILER rejected your previous on-disk patch:"),
              std::string::npos)
        << agent->hints[1];
    auto ev = nlohmann::json::parse(n->OutputText("engine_patch_validation_evidence"));
    if (recovers) {
      EXPECT_EQ(agent->hints.size(), 2u);
      EXPECT_EQ(n->Status, StatusPassed) << n->LastErr;
      EXPECT_EQ(ev.back()["stage"], "compile");
      EXPECT_EQ(ev.back()["status"], "passed");
    } else {
      // The budget of two plus the one extra correction attempt.
      EXPECT_EQ(agent->hints.size(), 3u);
      EXPECT_EQ(n->Status, StatusFailed);
      EXPECT_EQ(n->ErrClass, "deterministic");
      EXPECT_EQ(ev.back()["status"], "failed");
      EXPECT_NE(n->LastErr.find("missingName"), std::string::npos) << n->LastErr;
    }
  }
}

TEST(ActionExecutor, DestructiveRewriteOfASeededSourceIsReverted) {
  std::string original;
  for (int i = 0; i < 30; ++i)
    original += "def f" + std::to_string(i) + "():\n    return " + std::to_string(i) + "\n";
  for (bool seeded : {true, false}) {
    EngineFixture fx;
    base::TempDir ws("action-ws-");
    ASSERT_TRUE(base::WriteFile(ws.Join("lib.py"), original));
    auto llm = std::make_shared<QueueLLM>();
    llm->replies = {"<<<FILE lib.py>>>\ndef f0():\n    return 0\n<<<END>>>\n"};
    auto cfg = fx.MakeConfig();
    cfg.Workdir = ws.path();
    cfg.LLM = llm;
    auto agents = std::make_shared<AgentRegistry>();
    agents->Register(std::make_shared<LLMAgent>("coder", "sys", "", 0.0, 0, llm));
    cfg.Agents = agents;
    auto e = *New(cfg);
    // Without the seeded file in the table the file counts as created during the run.
    e->SetBlackboard("agentloop/protected/seeded-paths", seeded
                                                             ? nlohmann::json{{"lib.py", true}}
                                                             : nlohmann::json{{"other.py", true}});
    auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
    n->FileMods = {{.Path = "lib.py", .Op = "edit"}};
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ASSERT_TRUE(execAction(kBg, ec));
    if (seeded) {
      EXPECT_EQ(*base::ReadFile(ws.Join("lib.py")), original);
      EXPECT_EQ(llm->calls, 2);
      EXPECT_EQ(n->Status, StatusFailed);
      EXPECT_NE(n->LastErr.find("- REVERTED destructive source rewrites that removed most "
                                "existing content: lib.py"),
                std::string::npos)
          << n->LastErr;
    } else {
      EXPECT_EQ(*base::ReadFile(ws.Join("lib.py")), "def f0():\n    return 0");
      EXPECT_EQ(n->Status, StatusPassed) << n->LastErr;
    }
  }
}

TEST(ActionExecutor, ApprovedWriteOnACardIsRecordedAsWriteEvidence) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  auto llm = std::make_shared<QueueLLM>();
  llm->replies = {"<<<FILE src/a.go>>>\npackage a\n<<<END>>>\n"};
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.path();
  cfg.LLM = llm;
  auto agents = std::make_shared<AgentRegistry>();
  agents->Register(std::make_shared<LLMAgent>("coder", "sys", "", 0.0, 0, llm));
  cfg.Agents = agents;
  auto e = *New(cfg);
  auto task = *e->Graph->AddNode(Node{.ID = "t1", .Kind = "task", .Title = "Card"});
  task->SetOutput("task.id", "T-1");
  task->SetOutput("task.files", std::vector<std::string>{"src/a.go"});
  task->SetOutput("task.title", "Add package");
  task->SetOutput("task.contract", std::vector<std::string>{"package a exists"});
  auto n = *e->Graph->AddNode(
      Node{.ID = "t1.code", .Kind = "action", .ParentID = "t1", .Agent = "coder"});
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  ASSERT_TRUE(execAction(kBg, ec));
  EXPECT_EQ(n->Status, StatusPassed) << n->LastErr;
  auto ev = decodeEngineWriteEvidence(*n);
  ASSERT_TRUE(ev) << n->OutputText("engine_write_evidence");
  EXPECT_EQ(ev->Files.at("src/a.go"), engineWriteFileSHA256(*base::ReadFile(ws.Join("src/a.go"))));
  EXPECT_EQ(ev->Authorities.at("src/a.go"), "task_scope");
}

TEST(ActionExecutor, UnauthorisedEditOfAProtectedTestIsReverted) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  ASSERT_TRUE(base::WriteFile(ws.Join("calc_test.go"), "package calc\n"));
  auto llm = std::make_shared<QueueLLM>();
  llm->replies = {"<<<FILE calc_test.go>>>\npackage calc // emptied\n<<<END>>>\n"};
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.path();
  cfg.LLM = llm;
  auto agents = std::make_shared<AgentRegistry>();
  agents->Register(std::make_shared<LLMAgent>("coder", "sys", "", 0.0, 0, llm));
  cfg.Agents = agents;
  auto e = *New(cfg);
  e->SetBlackboard("agentloop/protected/snapshot", {{"calc_test.go", "package calc\n"}});
  auto n = *e->Graph->AddNode(Node{.ID = "n", .Kind = "action", .Agent = "coder"});
  n->FileMods = {{.Path = "calc_test.go", .Op = "edit"}};
  ExecContext ec;
  ec.Engine = e.get();
  ec.Node = n;
  ASSERT_TRUE(execAction(kBg, ec));
  EXPECT_EQ(*base::ReadFile(ws.Join("calc_test.go")), "package calc\n");
  EXPECT_EQ(llm->calls, 2);
  EXPECT_EQ(n->Status, StatusFailed);
  EXPECT_NE(n->LastErr.find("- REVERTED edits to protected files (their on-disk content is the "
                            "ORIGINAL): calc_test.go"),
            std::string::npos)
      << n->LastErr;
}

// An agent that answers with queued replies and records what each attempt was given.
class ScriptedAgent : public Agent {
 public:
  explicit ScriptedAgent(std::string role) : role_(std::move(role)) {}
  std::vector<std::string> replies;
  std::vector<AgentInput> inputs;
  std::string Role() const override { return role_; }
  base::Result<AgentOutput> Run(const base::Context&, const AgentInput& in) override {
    inputs.push_back(in);
    return AgentOutput{.Text = replies[std::min(inputs.size() - 1, replies.size() - 1)]};
  }

 private:
  std::string role_;
};

struct ExecutorRun {
  std::shared_ptr<Engine> engine;
  NodePtr node;
  std::vector<Event> events;
  base::Status status;

  bool sawRecovery(std::string_view detail) const {
    for (const auto& ev : events)
      if (ev.Type == "recovery_attempt" && ev.Detail == detail) return true;
    return false;
  }
};

// Runs one action node under a visual task card "t1" that approves `files`.
ExecutorRun runOnCard(EngineFixture& fx, const std::string& workdir, std::shared_ptr<Agent> agent,
                      Node node, const std::vector<std::string>& files) {
  auto cfg = fx.MakeConfig();
  cfg.Workdir = workdir;
  auto agents = std::make_shared<AgentRegistry>();
  agents->Register(agent);
  cfg.Agents = agents;
  ExecutorRun run;
  run.engine = *New(cfg);
  auto task = *run.engine->Graph->AddNode(Node{.ID = "t1", .Kind = "task", .Title = "Card"});
  task->SetOutput("task.id", "T-1");
  task->SetOutput("task.files", files);
  task->SetOutput("task.title", "Add package");
  task->SetOutput("task.contract", std::vector<std::string>{"package a exists"});
  node.ParentID = "t1";
  run.node = *run.engine->Graph->AddNode(std::move(node));
  ExecContext ec;
  ec.Engine = run.engine.get();
  ec.Node = run.node;
  ec.bufferEvents = true;
  run.status = execAction(kBg, ec);
  run.events = ec.TakeEvents();
  return run;
}

TEST(ActionExecutor, ToolWritesOfAnAttestedCoderBecomeFileBlocks) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  ASSERT_TRUE(base::MkdirAll(ws.Join("src")));
  auto agent = std::make_shared<ToolAgent>();
  agent->dir = ws.path();
  agent->steps = {{{{"src/a.go", "package a // via tool\n"}}, "I edited src/a.go with my tools."}};
  auto run = runOnCard(fx, ws.path(), agent,
                       Node{.ID = "t1.code", .Kind = "action", .Agent = "coder"}, {"src/a.go"});
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.node->Status, StatusPassed) << run.node->LastErr;
  EXPECT_EQ(agent->hints.size(), 1u);
  EXPECT_EQ(*base::ReadFile(ws.Join("src/a.go")), "package a // via tool\n");
  EXPECT_TRUE(run.sawRecovery("materialized approved tool writes as terminal file protocol: src/a.go"));
  auto ev = decodeEngineWriteEvidence(*run.node);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Authorities.at("src/a.go"), "task_scope");
}

TEST(ActionExecutor, OutputContractGetsOneFormatRepair) {
  struct Case {
    std::string name;
    std::string agent;  // "tester": budget 1; "analyst": read-only, budget 2
    std::vector<std::string> replies;
    int calls;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"repair on the last attempt grows the bound", "tester", {"no json here", R"({"score": 3})"},
       2, "passed"},
      {"a second contract error is final", "analyst", {"no json", "still none", R"({"score":1})"},
       2, "failed"},
  };
  for (const auto& c : cases) {
    EngineFixture fx;
    auto agent = std::make_shared<ScriptedAgent>(c.agent);
    agent->replies = c.replies;
    Node n{.ID = "t1.judge", .Kind = "action", .Agent = c.agent};
    n.Output = OutputContract{.Format = "json", .Keys = {{.Name = "score", .Type = "number"}}};
    auto run = runOnCard(fx, "", agent, std::move(n), {"src/a.go"});
    ASSERT_TRUE(run.status) << c.name << ": " << run.status.error().message();
    ASSERT_EQ(static_cast<int>(agent->inputs.size()), c.calls) << c.name;
    EXPECT_EQ(run.node->Status, c.status) << c.name << ": " << run.node->LastErr;
    EXPECT_EQ(agent->inputs[1].StructuredRepair, "output_contract") << c.name;
    EXPECT_TRUE(agent->inputs[1].ProtocolOnly) << c.name;
    if (c.status == "failed") {
      EXPECT_EQ(run.node->ErrClass, "output_protocol") << c.name;
    }
    bool sawGrownBound = false;
    for (const auto& ev : run.events)
      if (ev.Type == "action_attempt_retry" && ev.ActionAttempt &&
          ev.ActionAttempt->RetryReason.starts_with(
              "the reply did not satisfy the step's OUTPUT CONTRACT ("))
        sawGrownBound = ev.ActionAttempt->MaxAttempts == 2;
    EXPECT_TRUE(sawGrownBound) << c.name;
  }
}

TEST(ActionExecutor, PerCardPlanMayNotWidenTheCardScope) {
  ActiveWritePolicy = 1;
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  auto agent = std::make_shared<ScriptedAgent>("architect");
  agent->replies = {"Files to edit:\n- src/other.ts", "Files to edit:\n- src/other.ts"};
  auto run = runOnCard(fx, ws.path(), agent,
                       Node{.ID = "t1.plan", .Kind = "action", .Title = "Plan", .Agent = "architect"},
                       {"src/a.ts"});
  ActiveWritePolicy = 0;
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message(),
            "agentloop: per-card plan repeatedly widened visual file scope: src/other.ts");
  ASSERT_EQ(agent->inputs.size(), 2u);
  EXPECT_NE(agent->inputs[1].Hint.find("VISUAL TASK SCOPE rejected your last plan:\n- DENIED"),
            std::string::npos)
      << agent->inputs[1].Hint;
  EXPECT_TRUE(run.sawRecovery("rejected per-card plan that widened visual file scope: src/other.ts"));
}

TEST(ActionExecutor, BrowserTesterVerdicts) {
  EngineFixture fx;
  base::TempDir bare("action-ws-");
  auto agent = std::make_shared<ScriptedAgent>("browser-tester");
  agent->replies = {"**VERDICT: PASS**"};
  auto skipped = runOnCard(fx, bare.path(), agent,
                           Node{.ID = "t1.web", .Kind = "action", .Agent = "browser-tester"}, {});
  ASSERT_TRUE(skipped.status);
  EXPECT_EQ(skipped.node->Status, StatusSkipped);
  EXPECT_TRUE(skipped.node->OutputText("text").starts_with("SKIP: no runnable web app"));
  EXPECT_TRUE(agent->inputs.empty());

  base::TempDir app("action-app-");
  ASSERT_TRUE(base::WriteFile(app.Join("package.json"), R"({"scripts":{"dev":"vite"}})"));
  agent->replies = {"Checked the page.\n**VERDICT: FAIL** button missing"};
  auto failed = runOnCard(fx, app.path(), agent,
                          Node{.ID = "t1.web", .Kind = "action", .Agent = "browser-tester"}, {});
  ASSERT_TRUE(failed.status);
  EXPECT_EQ(failed.node->Status, StatusFailed);
  EXPECT_TRUE(failed.node->LastErr.starts_with("web-test verdict not PASS: ")) << failed.node->LastErr;
}

TEST(ActionExecutor, ToolCacheWritesAreUndoneSilently) {
  EngineFixture fx;
  base::TempDir ws("action-ws-");
  ASSERT_TRUE(base::MkdirAll(ws.Join(".pytest_cache/v/cache")));
  ASSERT_TRUE(base::MkdirAll(ws.Join("pkg")));
  auto agent = std::make_shared<ToolAgent>();
  agent->dir = ws.path();
  agent->steps = {{{{".pytest_cache/v/cache/lastfailed", "{}"}},
                   "<<<FILE pkg/m.py>>>\nX = 1\n<<<END>>>\n"}};
  auto run = runOnCard(fx, ws.path(), agent,
                       Node{.ID = "t1.code", .Kind = "action", .Agent = "coder"}, {"pkg/m.py"});
  ASSERT_TRUE(run.status) << run.status.error().message();
  EXPECT_EQ(run.node->Status, StatusPassed) << run.node->LastErr;
  EXPECT_EQ(agent->hints.size(), 1u);
  EXPECT_FALSE(base::Exists(ws.Join(".pytest_cache/v/cache/lastfailed")));
  EXPECT_EQ(run.node->OutputText("text").find("WORKSPACE GUARD"), std::string::npos);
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
