// Test support for the worktree verification service: a project repository in a temporary folder
// with an agent worktree beside it ("git worktree add"), the project database, and a service whose
// announced rows are recorded.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/workspace_verify_service.h"

namespace tessivane::services::testing {

// Runs git in the folder; its trimmed standard output.
inline base::Result<std::string> git(std::string_view dir, std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = {"-c", "user.email=t@example.com", "-c", "user.name=t"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = std::string(dir);
  auto res = base::Run(base::Context::Background(), cmd);
  if (!res) return base::Fail(res.error());
  if (!res->Success()) return base::Fail(res->err);
  return std::string(base::TrimSpace(res->out));
}

// The project "proj" with main.go committed on "main", and the agent's worktree "wt" on branch
// "agent"; run_ is the agent run working there.
class WorkspaceVerifyFixture : public OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    workspaces_ = std::make_shared<data::VerifyWorkspaceRepo>(pool_);
    dir_.Write("proj/main.go", "package main\n\nfunc A() {}\n");
    for (auto args : std::vector<std::vector<std::string>>{
             {"init", "-q", "-b", "main"},
             {"add", "."},
             {"commit", "-qm", "init"},
             {"worktree", "add", "-q", "-b", "agent", dir_.Join("wt")}})
      ASSERT_TRUE(git(root_, args));
    run_ =
        PluginRun{.ID = "run-1", .Kind = "agent", .ProjectRoot = root_, .WorkDir = dir_.Join("wt")};
    service_ = std::make_shared<WorkspaceVerifyService>(workspaces_);
    record(*service_);
  }
  void TearDown() override {
    service_.reset();  // ends its sessions and passes before the database closes
    OrchestratorFixture::TearDown();
  }
  // Records the rows the service announces; the service persists rows without a project key, so
  // no signing key is created for the test's project.
  void record(WorkspaceVerifyService& service) {
    service.SetSigner([](std::string_view) { return std::nullopt; });
    service.SetEmitted([this](const data::VerifyWorkspace& w) {
      std::lock_guard lock(emittedMu_);
      emitted_.push_back(w);
    });
  }
  std::vector<data::VerifyWorkspace> emitted() {
    std::lock_guard lock(emittedMu_);
    return emitted_;
  }
  void clearEmitted() {
    std::lock_guard lock(emittedMu_);
    emitted_.clear();
  }
  data::VerifyWorkspace row(std::string_view runID = "run-1") {
    auto got = workspaces_->GetByAgentRun(root_, runID);
    EXPECT_TRUE(got && got->second) << runID;
    return got && got->second ? got->first : data::VerifyWorkspace{};
  }
  void mainFunction(std::string id, std::string state, int64_t total, int64_t failing) {
    data::VerifyFunction f;
    f.SymbolID = std::move(id);
    f.FilePath = "main.go";
    f.Name = f.QualifiedName = "A";
    f.LineStart = 3;
    f.State = std::move(state);
    f.RulesTotal = total;
    f.RulesFailing = failing;
    ASSERT_TRUE(repo_->Upsert(root_, f));
  }

  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces_;
  std::shared_ptr<WorkspaceVerifyService> service_;
  PluginRun run_;

 private:
  std::mutex emittedMu_;
  std::vector<data::VerifyWorkspace> emitted_;
};

}  // namespace tessivane::services::testing
