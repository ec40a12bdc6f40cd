#include "internal/agentloop/rollback_nodes.h"

#include <gtest/gtest.h>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/process_tree.h"
#include "internal/agentloop/workspace_command.h"
#include "internal/agentloop/workspace_lease.h"
#include "internal/agentloop/workspace_project_test.h"

namespace tessivane::agentloop {
namespace {

using Strings = std::vector<std::string>;
using testing::kBg;

struct RollbackFixture {
  testing::EngineFixture fx;
  std::unique_ptr<Engine> e;

  explicit RollbackFixture(const std::string& workdir, const std::string& shadowDir) {
    Config c = fx.MakeConfig();
    c.Workdir = workdir;
    c.ShadowDir = shadowDir;
    e = std::move(*New(c));
  }
  NodePtr add(Node n) { return *e->Graph->AddNode(std::move(n)); }
  std::unique_ptr<ExecContext> exec(const NodePtr& n) {
    auto ec = std::make_unique<ExecContext>();
    ec->Engine = e.get();
    ec->Node = n;
    return ec;
  }
};

bool running(pid_t pid) {
  auto t = snapshotProcesses();
  auto it = t.find(pid);
  return it != t.end() && it->second.state != 'Z';
}

TEST(RollbackNodeTest, CheckpointActionRollback) {
  testing::Project p;
  std::string gitBefore = p.digest(".git");
  RollbackFixture f(p.ws.path(), p.run.path());
  auto checkpoint = f.add({.ID = "t2.checkpoint", .Kind = "checkpoint"});
  // The built-in executors: the checkpoint takes the shadow snapshot and rollback is known.
  auto builtins = NewExecutorRegistry();
  ASSERT_TRUE(builtins->Lookup("rollback") && builtins->Lookup("salvage"));
  ASSERT_TRUE(builtins->Lookup("checkpoint")->Execute(kBg, *f.exec(checkpoint)));
  std::string tree = checkpoint->OutputText("shadow_tree");
  ASSERT_FALSE(tree.empty()) << checkpoint->OutputText("shadow_error");
  EXPECT_EQ(f.e->BlackboardValue("flow:last_shadow_tree"), tree);

  // The action edits, deletes, re-modes and creates files, touches node_modules, and leaves a
  // process behind that keeps writing into the workspace.
  WorkspaceCommand action;
  action.command = {
      .path = "/bin/sh",
      .args =
          {"-c",
           "printf 'broken();\\n' > src/app.js; rm scripts/build.sh; chmod 755 src/util.js; "
           "printf '\\001\\002' >> assets/blob.bin; mkdir -p src/extra; echo n > src/extra/new.js; "
           "echo patched > node_modules/pkg1/f0.js; "
           "(while :; do echo more >> src/app.js; sleep 0.01; done) </dev/null >/dev/null 2>&1 & "
           "echo $!"},
      .dir = p.ws.path()};
  auto ran = RunWorkspaceCommand(kBg, std::move(action));
  ASSERT_TRUE(ran && ran->Success()) << (ran ? ran->err : ran.error().message());
  pid_t leftover = std::atoi(ran->out.c_str());
  ASSERT_GT(leftover, 0);
  EXPECT_FALSE(running(leftover));
  std::string modulesAfterAction = p.digest("node_modules");

  auto rollback =
      f.add({.ID = "t2.rollback", .Kind = "rollback", .Spec = {{"checkpoint", "checkpoint"}}});
  auto ec = f.exec(rollback);
  ASSERT_TRUE(builtins->Lookup("rollback")->Execute(kBg, *ec));
  ASSERT_EQ(rollback->Status, StatusPassed) << rollback->LastErr;
  EXPECT_EQ(rollback->OutputText("checkpoint"), "checkpoint");
  EXPECT_EQ(rollback->OutputText("tree"), tree);
  EXPECT_EQ(rollback->Out("restored"),
            nlohmann::json({"assets/blob.bin", "scripts/build.sh", "src/app.js", "src/extra",
                            "src/extra/new.js", "src/util.js"}));
  EXPECT_TRUE(rollback->OutputText("text").starts_with(
      "rolled back 6 file(s) to the \"checkpoint\" checkpoint tree " + tree.substr(0, 12) +
      " (blackboard/ledger kept):\nassets/blob.bin\n"));
  auto events = f.e->EventLog();
  // The checkpoint's own event names its snapshot; the rollback's carries its summary.
  EXPECT_EQ(testing::Details(events, "checkpoint"),
            (Strings{"agentloop/run/r1/checkpoint/t2.checkpoint", rollback->OutputText("text")}));
  p.expectOriginal();
  EXPECT_EQ(p.digest(".git"), gitBefore);
  EXPECT_EQ(p.digest("node_modules"), modulesAfterAction);
  EXPECT_EQ(base::ReadFile(p.ws.Join("node_modules/pkg1/f0.js")).value_or(""), "patched\n");
}

TEST(RollbackNodeTest, ChoosesTheCheckpointTree) {
  base::TempDir ws("rollback-ws-");
  base::TempDir run("rollback-run-");
  ws.Write("a.txt", "a");
  auto tree = shadowSnapshot(run.path(), ws.path());
  ASSERT_TRUE(tree);
  struct Case {
    std::string name, node;
    nlohmann::json spec, board;
    std::string shadowDir;
    std::string status, label, error;
  };
  const std::string t = *tree;
  std::vector<Case> cases = {
      {"nothing recorded", "rollback", nullptr, nlohmann::json::object(), run.path(), "failed", "",
       "no shadow checkpoint to roll back to (key flow:last_shadow_tree empty) — add a "
       "checkpoint node upstream"},
      {"most recent",
       "rollback",
       nullptr,
       {{"flow:last_shadow_tree", t}},
       run.path(),
       "passed",
       "the run's most recent checkpoint",
       ""},
      {"own task instance first",
       "t2.rollback",
       {{"checkpoint", "checkpoint"}},
       {{"flow:shadow_tree:t2.checkpoint", t}, {"flow:shadow_tree:checkpoint", "bad"}},
       run.path(),
       "passed",
       "checkpoint",
       ""},
      {"plain id as fallback",
       "t2.rollback",
       {{"checkpoint", "checkpoint"}},
       {{"flow:shadow_tree:checkpoint", t}},
       run.path(),
       "passed",
       "checkpoint",
       ""},
      {"fallback checkpoints",
       "rollback",
       {{"checkpoint", "first"}, {"fallback_checkpoints", {" ", "second", "third"}}},
       {{"flow:shadow_tree:third", t}},
       run.path(),
       "passed",
       "third",
       ""},
      {"missing scoped key named",
       "t3.rollback",
       {{"checkpoint", "cp"}},
       nlohmann::json::object(),
       run.path(),
       "failed",
       "",
       "no shadow checkpoint to roll back to (key flow:shadow_tree:t3.cp empty) — add a "
       "checkpoint node upstream"},
      {"no shadow folder",
       "rollback",
       nullptr,
       {{"flow:last_shadow_tree", t}},
       "",
       "failed",
       "the run's most recent checkpoint",
       "rollback failed: agentloop: no shadow dir configured for this run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RollbackFixture f(ws.path(), c.shadowDir);
    for (const auto& [k, v] : c.board.items()) f.e->SetBlackboard(k, v);
    auto n = f.add({.ID = c.node, .Kind = "rollback", .Spec = c.spec});
    auto ec = f.exec(n);
    ASSERT_TRUE(execRollback(kBg, *ec));
    EXPECT_EQ(n->Status, c.status);
    EXPECT_EQ(n->LastErr, c.error);
    EXPECT_EQ(n->OutputText("checkpoint"), c.label);
    if (c.status == "passed") {
      EXPECT_EQ(n->Out("restored"), nlohmann::json::array());
      EXPECT_TRUE(n->OutputText("text").starts_with("rolled back 0 file(s) to the \"" + c.label));
    }
  }
}

TEST(SalvageNodeTest, ExitStatusAndSummary) {
  std::string longFailure(5000, 'x');
  longFailure.replace(3000, 1, "Z");
  struct Case {
    std::string name;
    nlohmann::json board;
    std::string failedClass;
    std::string exitStatus;
    std::string detail;
  };
  std::vector<Case> cases = {
      {"failed node class",
       {{"flow:last_failed_node", "a"}, {"flow:triage_class", "overflow"}},
       "transient",
       "exit_transient",
       "No additional failure detail was recorded."},
      {"failed node without class",
       {{"flow:last_failed_node", "a"}, {"flow:triage_class", "overflow"}},
       "",
       "exit_default",
       "No additional failure detail was recorded."},
      {"triage class",
       {{"flow:triage_class", "overflow"}, {"flow:failures", " history "}},
       "",
       "exit_overflow",
       "history"},
      {"long failure keeps its tail",
       {{"flow:last_failure", longFailure}},
       "",
       "exit_default",
       "…" + longFailure.substr(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::EngineFixture fx;
    auto e = std::move(*New(fx.MakeConfig()));
    ASSERT_TRUE(e->Graph->AddNode(Node{.ID = "a", .Kind = "action", .ErrClass = c.failedClass}));
    for (const auto& [k, v] : c.board.items()) e->SetBlackboard(k, v);
    auto n = *e->Graph->AddNode(
        Node{.ID = "salvage", .Kind = "salvage", .Spec = {{"summary_mode", "deterministic"}}});
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ASSERT_TRUE(execSalvage(kBg, ec));
    EXPECT_EQ(n->Status, StatusPassed);
    EXPECT_EQ(e->BlackboardValue("flow:exit_status"), c.exitStatus);
    EXPECT_EQ(n->OutputText("exit_status"), c.exitStatus);
    std::string want =
        "LANDED: This terminal step made no additional workspace changes; earlier "
        "accepted edits remain available for review.\nFAILED: " +
        c.detail +
        "\nNEXT STEP: Inspect the latest failed card and its host-recorded "
        "evidence, correct that cause, then retry the Coding Task.";
    EXPECT_EQ(n->OutputText("summary"), want);
    EXPECT_EQ(e->BlackboardValue("flow:salvage_summary"), want);
  }
}

TEST(SalvageNodeTest, AsksTheReviewerModel) {
  for (bool fails : {false, true}) {
    testing::EngineFixture fx;
    Config c = fx.MakeConfig();
    auto model = std::make_shared<testing::ScriptedLLM>("reviewer");
    if (fails)
      model->Error("model down");
    else
      model->Reply({.Text = "summary from model"});
    auto router = std::make_shared<StaticRouter>();
    router->ByRole["reviewer"] = model;
    c.Router = router;
    auto e = std::move(*New(c));
    auto n = *e->Graph->AddNode(Node{.ID = "s", .Kind = "salvage"});
    ExecContext ec;
    ec.Engine = e.get();
    ec.Node = n;
    ASSERT_TRUE(execSalvage(kBg, ec));
    EXPECT_EQ(n->Status, StatusPassed);
    EXPECT_EQ(n->OutputText("summary"), fails ? "" : "summary from model");
    EXPECT_EQ(n->OutputText("summary_error"), fails ? "model down" : "");
    EXPECT_EQ(e->BlackboardValue("flow:salvage_summary").is_null(), fails);
  }
}

TEST(RollbackNodeTest, NamesAndTables) {
  for (const auto& [id, prefix] :
       std::vector<std::pair<std::string, std::string>>{{"t3.rollback", "t3."},
                                                        {"t12.fix.rollback", "t12.fix."},
                                                        {"rollback", ""},
                                                        {"tx.rollback", ""},
                                                        {"t.rollback", ""}}) {
    EXPECT_EQ(taskInstancePrefix(id), prefix) << id;
  }
  for (const auto& [name, denied] :
       std::vector<std::pair<std::string, bool>>{{"photo.PNG", true},
                                                 {"Makefile", false},
                                                 {"archive.tar.gz", true},
                                                 {"src/app.js", false},
                                                 {"dir.png/readme", false}}) {
    EXPECT_EQ(deniedFileExt(name), denied) << name;
  }
  EXPECT_EQ(deniedFileExtensions().size(), 51u);
  EXPECT_EQ(workspaceContextSkipDirs().size(), 14u);
}

}  // namespace
}  // namespace tessivane::agentloop
