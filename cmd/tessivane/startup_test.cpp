#include <gtest/gtest.h>

#include <cstdlib>

#include "cmd/tessivane/agentloop_startup.h"
#include "cmd/tessivane/startup.h"
#include "cmd/tessivane/verification_startup.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/system.h"
#include "internal/base/temp_dir.h"
#include "internal/data/local_store.h"
#include "internal/data/project_repos.h"
#include "services/agent_context.h"
#include "services/agentloop/rules_validator.h"
#include "services/agentloop/service.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verify_service.h"
#include "services/verification/workspace_verify_service.h"

namespace tessivane::app {
namespace {

// The folders of one program start under a temp folder; the runs folder is read from the
// process environment by the agent-loop service.
struct ProgramFolders {
  base::TempDir tmp;
  base::FakeSystem sys;
  std::string project;
  std::string runs;

  ProgramFolders() {
    project = tmp.Join("proj");
    runs = tmp.Join("agentloop/runs");
    EXPECT_TRUE(base::MkdirAll(project + "/src"));
    tmp.Write("proj/src/a.go", "package a\n");
    sys.working_dir = tmp.path();
    sys.env.Set("HOME", tmp.Join("home"));
    sys.env.Set("TESSIVANE_DATA_DIR", tmp.Join("data"));
    sys.env.Set("TESSIVANE_HOME", tmp.Join("home/.tessivane"));
    sys.env.Set("TESSIVANE_PROJECT_ROOT", project);
    ::setenv("TESSIVANE_AGENTLOOP_DIR", runs.c_str(), 1);
  }
  ~ProgramFolders() { ::unsetenv("TESSIVANE_AGENTLOOP_DIR"); }

  void WriteRunMeta(const std::string& id, const std::string& status) {
    agentloop::RunMeta meta;
    meta.RunID = id;
    meta.Goal = "g";
    meta.Status = status;
    auto text = base::MarshalIndent(agentloop::ToJSON(meta));
    ASSERT_TRUE(text.has_value());
    ASSERT_TRUE(base::MkdirAll(runs + "/" + id));
    ASSERT_TRUE(base::WriteFile(runs + "/" + id + "/meta.json", *text));
  }
  std::string RunStatus(const std::string& id) {
    auto [meta, st] = agentloop::ReadMeta(runs + "/" + id);
    return st ? meta.Status : "unreadable";
  }
};

// Whether `want` appear in `lines` in this order (each a substring of a later line).
::testing::AssertionResult InOrder(const std::vector<std::string>& lines,
                                   const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& w : want) {
    while (at < lines.size() && lines[at].find(w) == std::string::npos) ++at;
    if (at == lines.size()) {
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      return ::testing::AssertionFailure() << "missing in order: " << w << "\n" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

TEST(Startup, StartsAndStopsTheAgentLoopServiceOfALaunchProject) {
  ProgramFolders f;
  // A run left "running" by an earlier session is repaired by the service's start-up.
  f.WriteRunMeta("orphan", "running");
  base::LogCapture log;
  ASSERT_TRUE(app::Run(f.sys));
  EXPECT_TRUE(InOrder(log.Lines(), {
                                       "project database",
                                       "contract checks service ready for " + f.project,
                                       "verification orchestrator ready",
                                       "worktree verification service ready",
                                       "verify service ready",
                                       "agent-loop service built (runs folder " + f.runs + ")",
                                       "agent-loop contract gate installed",
                                       "agent-loop workspace trust and rule-coverage evaluators",
                                       "agent-loop governance rules read",
                                       "locked files read from the contract checks service",
                                       "agent context locked-file lookup installed",
                                       "agent-loop service started",
                                       "agent-loop service stopped",
                                       "worktree verification stopped",
                                       "verification orchestrator stopped",
                                       "contract checks service stopped",
                                       "local store closed",
                                   }));
  EXPECT_NE(log.Text().find("normalized orphaned run orphan"), std::string::npos) << log.Text();
  EXPECT_EQ(f.RunStatus("orphan"), "paused");
}

TEST(Startup, WithoutALaunchProjectNoAgentLoopServiceIsBuilt) {
  ProgramFolders f;
  f.sys.env.Set("TESSIVANE_PROJECT_ROOT", "");
  f.WriteRunMeta("orphan", "running");
  base::LogCapture log;
  ASSERT_TRUE(app::Run(f.sys));
  EXPECT_EQ(log.Text().find("agent-loop"), std::string::npos) << log.Text();
  EXPECT_EQ(f.RunStatus("orphan"), "running");
}

void Git(const std::string& dir, const std::vector<std::string>& args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = {"-C", dir, "-c", "user.name=t", "-c", "user.email=t@example.com"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  auto out = base::Run(base::Context::Background(), cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->Success()) << out->err;
}

// The service gets the contract gate, the project's governance rules (for the root, its folders
// and its linked worktrees) and the locked files of the contract checks; quitting takes the
// process-wide hooks back.
TEST(Startup, WiresTheGateRulesAndLockedFiles) {
  ProgramFolders f;
  Git(f.project, {"init", "-q"});
  Git(f.project, {"add", "."});
  Git(f.project, {"commit", "-q", "-m", "init"});
  const std::string worktree = f.tmp.Join("wt");
  Git(f.project, {"worktree", "add", "-q", worktree});
  const std::string other = f.tmp.Join("other");
  ASSERT_TRUE(base::MkdirAll(other));

  auto store = data::OpenLocalStore(f.sys);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  data::CodeHealthRulesState rules;
  rules.ProjectRoot = f.project;
  rules.Rules.push_back({.ID = "r1", .Title = "No global state", .Enabled = true});
  ASSERT_TRUE(data::NewCodeHealthRepo(store->Pool).SaveRules(f.project, rules));

  const auto ctx = base::Context::Background();
  auto verification = Verification::Start(ctx, store->Pool, f.project);
  ASSERT_TRUE(verification->ContractChecks()->LockFile(ctx, "src/a.go").has_value());
  const auto block = [&] {
    return services::agentContextBlock({}, false, services::buildAgentContextEnv(f.project));
  };
  EXPECT_EQ(block().find("LOCKED_FILES"), std::string::npos);

  auto loop = AgentLoop::Start(ctx, store->Pool, f.project, verification->ContractChecks());
  ASSERT_NE(loop->Service(), nullptr);
  EXPECT_TRUE(loop->Service()->contractGateEvaluator() != nullptr);
  ASSERT_TRUE(loop->Service()->governanceRulesEvaluator() != nullptr);
  for (const auto& dir : {f.project, f.project + "/src", worktree}) {
    auto text = loop->Service()->governanceRulesEvaluator()(dir);
    ASSERT_TRUE(text.has_value()) << dir;
    EXPECT_NE(text->find("No global state"), std::string::npos) << dir;
  }
  auto none = loop->Service()->governanceRulesEvaluator()(other);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");
  EXPECT_EQ(services::lockedFilesFor(f.project), std::vector<std::string>{"src/a.go"});
  EXPECT_NE(block().find("LOCKED_FILES: src/a.go"), std::string::npos) << block();

  loop->Stop();
  EXPECT_EQ(loop->Service(), nullptr);
  EXPECT_EQ(*services::loadGovernanceRules(f.project), "");
  EXPECT_TRUE(services::lockedFilesFor(f.project).empty());
  EXPECT_EQ(block().find("LOCKED_FILES"), std::string::npos);
  verification->Stop();
  store->Close();
}

// The worktree verification service built at start-up tracks an agent run's worktree against the
// launch project, the verify service reports on that project, and quitting ends the session.
TEST(Startup, TheWorktreeVerificationServiceTracksAnAgentRun) {
  ProgramFolders f;
  ::setenv("TESSIVANE_VERIFY_ORACLE", "0", 1);
  f.tmp.Write("proj/src/a.go", "package a\n\nfunc A(x int) int {\n\treturn x + 1\n}\n");
  Git(f.project, {"init", "-q"});
  Git(f.project, {"add", "."});
  Git(f.project, {"commit", "-q", "-m", "init"});
  const std::string worktree = f.tmp.Join("wt");
  Git(f.project, {"worktree", "add", "-q", "-b", "agent", worktree});

  auto store = data::OpenLocalStore(f.sys);
  ASSERT_TRUE(store.has_value()) << store.error().message();
  const auto ctx = base::Context::Background();
  auto verification = Verification::Start(ctx, store->Pool, f.project);
  auto worktrees = verification->WorkspaceVerify();
  ASSERT_NE(worktrees, nullptr);
  const services::PluginRun run{
      .ID = "run-1", .Kind = "agent", .ProjectRoot = f.project, .WorkDir = worktree};
  ASSERT_TRUE(worktrees->TrackPluginWorkspace(ctx, run));
  auto snap = worktrees->GetForAgentRun(ctx, "run-1");
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->Workspace.WorktreePath, worktree);
  EXPECT_EQ(snap->Workspace.Phase, "watching");
  EXPECT_NE(worktrees->session("run-1"), nullptr);

  auto stats = verification->Verify()->Stats(ctx);
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(stats->ProjectRoot, f.project);

  verification->Stop();
  EXPECT_EQ(worktrees->session("run-1"), nullptr);
  store->Close();
  ::unsetenv("TESSIVANE_VERIFY_ORACLE");
}

TEST(Startup, WorkdirsOfTheLaunchProject) {
  base::TempDir tmp;
  const std::string root = tmp.Join("p");
  ASSERT_TRUE(base::MkdirAll(root + "/.git/worktrees/w1"));
  auto linked = [&](const std::string& name, const std::string& gitFile) {
    const std::string dir = tmp.Join(name);
    EXPECT_TRUE(base::MkdirAll(dir));
    tmp.Write(name + "/.git", gitFile);
    return dir;
  };
  const std::string w1 = linked("w1", "gitdir: " + root + "/.git/worktrees/w1\n");
  const std::string rel = linked("rel", "gitdir: ../p/.git/worktrees/w1\n");
  const std::string foreign = linked("foreign", "gitdir: " + tmp.Join("q/.git/worktrees/w1"));
  const std::string escape = linked("escape", "gitdir: " + root + "/.git/worktrees/../../..");
  const std::string bare = linked("bare", "gitdir: " + root + "/.git/worktrees");
  // A ".git" link to a worktree file is not followed.
  const std::string viaLink = tmp.Join("vialink");
  ASSERT_TRUE(base::MkdirAll(viaLink));
  ASSERT_EQ(::symlink((w1 + "/.git").c_str(), (viaLink + "/.git").c_str()), 0);
  struct Case {
    std::string workdir;
    bool want;
  } cases[] = {
      {root, true},         {root + "/", true},    {root + "/src/x", true},
      {root + "2", false},  {tmp.path(), false},   {"", false},
      {"p", false},         {w1, true},            {rel, true},
      {foreign, false},     {escape, false},       {bare, false},
      {viaLink, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(belongsToLaunchProject(root, c.workdir), c.want) << c.workdir;
  EXPECT_FALSE(belongsToLaunchProject("", root));
}

}  // namespace
}  // namespace tessivane::app
