#include "internal/agentloop/process_tree.h"

#include <gtest/gtest.h>

#include <csignal>

#include "internal/agentloop/workspace_command.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

// Whether the process runs (a zombie waiting for its reaper does not).
bool running(pid_t pid) {
  auto table = snapshotProcesses();
  auto it = table.find(pid);
  return it != table.end() && it->second.state != 'Z' && it->second.state != 'X';
}

std::vector<pid_t> pidsIn(std::string_view out) {
  std::vector<pid_t> pids;
  for (auto field : base::Fields(out)) pids.push_back(std::atoi(std::string(field).c_str()));
  return pids;
}

TEST(ProcessTreeTest, CommandLeavesNoDescendants) {
  struct Case {
    std::string name;
    std::string script;
  };
  std::vector<Case> cases = {
      // A background child that keeps the output open after its parent exited 0.
      {"background child", "sleep 30 & echo $!"},
      // A grandchild in a session of its own whose parent exits before the command does.
      {"detached grandchild",
       "sh -c 'setsid sleep 30 </dev/null >/dev/null 2>&1 & echo $!; sleep 0.3'; sleep 0.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkspaceCommand cmd;
    cmd.command = {.path = "/bin/sh", .args = {"-c", c.script}};
    auto res = RunWorkspaceCommand(base::Context::Background(), std::move(cmd));
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->Success());
    auto pids = pidsIn(res->out);
    ASSERT_EQ(pids.size(), 1u) << res->out;
    EXPECT_FALSE(running(pids[0])) << pids[0];
  }
}

TEST(ProcessTreeTest, FailuresAndEmptyTrees) {
  auto tree = startWorkspaceProcessTree(0);
  tree->terminate();
  tree->terminate();

  WorkspaceCommand cmd;
  cmd.command = {.path = "/bin/sh", .args = {"-c", "exit 3"}};
  auto res = RunWorkspaceCommand(base::Context::Background(), std::move(cmd));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_TRUE(base::Is(killWorkspaceProcessGroup(res->pid).error(), base::ErrProcessDone()));

  auto none = RunWorkspaceCommand(base::Context::Background(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "agentloop: workspace command is nil");
}

TEST(ProcessTreeTest, AReusedProcessIDIsNotSignalled) {
  // An unrelated process whose id the tree once saw with another start identity.
  auto bystander = base::Process::Start(
      base::Context::Background(),
      {.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(bystander) << bystander.error().message();
  const pid_t pid = bystander->pid();
  auto table = snapshotProcesses();
  ASSERT_TRUE(table.contains(pid));
  auto tree = startWorkspaceProcessTree(0);
  tree->track(pid, table[pid].start + "1");
  tree->terminate();
  EXPECT_TRUE(running(pid));
  // The same process with its real identity is ended.
  auto other = startWorkspaceProcessTree(0);
  other->track(pid, table[pid].start);
  other->terminate();
  EXPECT_FALSE(running(pid));
  (void)bystander->Kill();
  (void)bystander->Wait();
}

TEST(ProcessTreeTest, CancelKillsTheGroup) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  WorkspaceCommand cmd;
  cmd.command = {.path = "/bin/sh",
                 .args = {"-c", "sleep 30 & echo $!; wait"},
                 .stdout_output = {.on_line = [&](std::string_view) { cancel(); }}};
  auto res = RunWorkspaceCommand(ctx, std::move(cmd));
  ASSERT_FALSE(res);
  const base::ProcessResult* partial = base::PartialResult(res.error());
  ASSERT_NE(partial, nullptr);
  auto pids = pidsIn(partial->out);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(running(pids[0]));
}

}  // namespace
}  // namespace tessivane::agentloop
