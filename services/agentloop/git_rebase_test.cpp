#include "services/agentloop/git_rebase.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/git_helpers.h"
#include "services/agentloop/node_fixture_test.h"

namespace tessivane::services {
namespace {

using agentloop::Node;
using testing::kBg;

std::string git(const std::string& dir, std::vector<std::string> args) {
  base::Command cmd{.path = "git", .args = std::move(args), .dir = dir};
  cmd.stderr_output = base::Output::ToStdout();
  auto res = base::Run(kBg, cmd);
  EXPECT_TRUE(res && res->Success()) << (res ? res->out : res.error().message());
  return res ? std::string(base::TrimSpace(res->out)) : "";
}

// A project on branch "main" with one commit, and a linked worktree of it on branch "run".
struct LinkedProject {
  base::TempDir dir{"agentloop-rebase-"};
  std::string project = dir.Join("project");
  std::string worktree = dir.Join("wt");

  LinkedProject() {
    EXPECT_TRUE(base::MkdirAll(project));
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"config", "user.name", "Test"});
    git(project, {"config", "user.email", "test@example.com"});
    dir.Write("project/a.txt", "one\ntwo\nthree\n");
    git(project, {"add", "-A"});
    git(project, {"commit", "-qm", "base"});
    git(project, {"worktree", "add", "-q", "-b", "run", worktree});
  }
  void CommitInProject(const std::string& rel, const std::string& content) {
    dir.Write("project/" + rel, content);
    git(project, {"add", "-A"});
    git(project, {"commit", "-qm", "project change"});
  }
};

// Runs a rebase node on an engine whose workspace is `workdir`.
struct RebaseRun {
  agentloop::testing::EngineFixture base;
  std::unique_ptr<agentloop::Engine> engine;
  gitRebaseExecutor ex;
  agentloop::NodePtr node;

  RebaseRun(const std::string& workdir, const std::string& root) {
    auto cfg = base.MakeConfig();
    cfg.Workdir = workdir;
    engine = *agentloop::New(std::move(cfg));
    if (!root.empty()) engine->SetBlackboard("contract_rules:project_root", root);
    engine->SetBlackboard("services/agentloop/certified-candidate", "sha256:old");
    node = *engine->Graph->AddNode(Node{.ID = "sync", .Kind = "git_rebase"});
  }
  base::Status Run() {
    agentloop::ExecContext ec;
    ec.Engine = engine.get();
    ec.Node = node;
    return ex.Execute(kBg, ec);
  }
};

TEST(GitRebase, ConflictIsHandedBackAndPassesOnceResolved) {
  LinkedProject p;
  p.CommitInProject("a.txt", "one\nproject\nthree\n");
  p.dir.Write("wt/a.txt", "one\ntask fix\nthree\n");
  RebaseRun run(p.worktree, p.project);

  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.node->Status, agentloop::StatusFailed);
  EXPECT_EQ(run.node->LastErr,
            "WORKTREE REBASE CONFLICT: the base moved; resolve the conflict markers in a.txt, "
            "preserving both the task's fix and the newer base changes. Edit the files in your "
            "workspace and run the relevant tests. Tessivane will stage the resolutions, continue "
            "the host rebase and verify again; do not abort, skip commits or merge");
  const auto rebase = run.node->Out("rebase");
  EXPECT_EQ(rebase["baseBranch"], "main");
  EXPECT_EQ(rebase["baseCommit"], git(p.project, {"rev-parse", "HEAD"}));
  EXPECT_EQ(rebase["conflicts"], nlohmann::json({"a.txt"}));
  EXPECT_EQ(run.engine->BlackboardValue("services/agentloop/certified-candidate"), "");

  // Still holding a marker: still in conflict, and the rebase is left in progress.
  p.dir.Write("wt/a.txt", "one\n<<<<<<< HEAD\nproject\n=======\ntask fix\n>>>>>>> x\nthree\n");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.node->Status, agentloop::StatusFailed);
  EXPECT_TRUE(run.node->LastErr.starts_with("WORKTREE REBASE CONFLICT")) << run.node->LastErr;
  EXPECT_FALSE(agentRebaseBranch(kBg, p.worktree).empty());

  p.dir.Write("wt/a.txt", "one\nproject and task fix\nthree\n");
  ASSERT_TRUE(run.Run());
  EXPECT_EQ(run.node->Status, agentloop::StatusPassed) << run.node->LastErr;
  EXPECT_EQ(run.node->Out("rebase")["rebased"], true);
  EXPECT_TRUE(agentRebaseBranch(kBg, p.worktree).empty());
  // The task's commit sits on top of the project's head.
  EXPECT_EQ(git(p.worktree, {"rev-parse", "HEAD~1"}), git(p.project, {"rev-parse", "HEAD"}));
  EXPECT_EQ(base::ReadFile(p.worktree + "/a.txt").value_or(""),
            "one\nproject and task fix\nthree\n");
}

TEST(GitRebase, OnlyANonEmptyOtherFolderOfTheSameRepositoryIsALinkedWorktree) {
  LinkedProject p;
  base::TempDir other("agentloop-other-");
  git(other.path(), {"init", "-q"});
  // Git asked in an empty folder answers for the process's folder: make that the project.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(p.project);
  const struct {
    std::string worktree;
    bool linked;
  } cases[] = {
      {p.worktree, true},
      {p.project, false},
      {p.dir.Join("wt/../project/"), false},
      {"", false},
      {other.path(), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linkedLoopWorktree(kBg, c.worktree, p.project), c.linked) << c.worktree;
  std::filesystem::current_path(cwd);
}

TEST(GitRebase, CleanRebaseUnlinkedRunsReadOnlyAndBusyCheckout) {
  LinkedProject p;
  p.CommitInProject("b.txt", "project file\n");
  p.dir.Write("wt/c.txt", "task file\n");
  {
    RebaseRun run(p.worktree, p.project);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.node->Status, agentloop::StatusPassed) << run.node->LastErr;
    EXPECT_EQ(run.node->Out("rebase")["rebased"], true);
    EXPECT_EQ(git(p.worktree, {"rev-parse", "HEAD~1"}), git(p.project, {"rev-parse", "HEAD"}));
    // Already up to date: nothing to rebase.
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.node->Out("rebase")["rebased"], false);
  }
  for (const std::string& root : {std::string(), p.worktree}) {
    RebaseRun run(p.worktree, root);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.node->Status, agentloop::StatusPassed);
    EXPECT_EQ(run.node->Out("rebase"), nlohmann::json({{"rebased", false}}));
  }
  {
    RebaseRun run(p.worktree, p.project);
    run.node->Permission = "read-only";
    const std::string head = git(p.worktree, {"rev-parse", "HEAD"});
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.node->LastErr, "Rebasing requires read-write permission");
    EXPECT_EQ(git(p.worktree, {"rev-parse", "HEAD"}), head);
  }
  {
    // A merge stopped by a conflict in the project checkout refuses the synchronisation.
    git(p.project, {"checkout", "-q", "-b", "side"});
    p.CommitInProject("b.txt", "side\n");
    git(p.project, {"checkout", "-q", "main"});
    p.CommitInProject("b.txt", "main\n");
    base::Command merge{.path = "git", .args = {"merge", "-q", "side"}, .dir = p.project};
    merge.stderr_output = base::Output::ToStdout();
    ASSERT_TRUE(base::Run(kBg, merge));
    RebaseRun run(p.worktree, p.project);
    ASSERT_TRUE(run.Run());
    EXPECT_EQ(run.node->Status, agentloop::StatusFailed);
    EXPECT_EQ(run.node->LastErr,
              "your checkout has an unfinished merge with 1 conflicted file(s) (b.txt); finish "
              "or abort it before merging");
  }
}

}  // namespace
}  // namespace tessivane::services
