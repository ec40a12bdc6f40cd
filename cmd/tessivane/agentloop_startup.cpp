#include "cmd/tessivane/agentloop_startup.h"

#include <chrono>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/data/project_repos.h"
#include "internal/guardian/guardian.h"
#include "services/agent_context.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/rules_validator.h"
#include "services/agentloop/service.h"
#include "services/agentloop/workspace_coverage.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::app {

namespace {
constexpr std::string_view kLog = "startup";
// How long the quit waits for runs still working before they are cancelled.
constexpr auto kQuiescenceWait = std::chrono::seconds(10);

bool within(const std::string& root, const std::string& path) {
  return path == root || base::HasPrefix(path, root == "/" ? root : root + "/");
}

// The governance rules of a root from the project databases. A workdir of the launch project (a
// folder in it or one of its linked worktrees) reads the launch project's rules.
class ProjectDatabaseRules : public services::CodeHealthStore {
 public:
  ProjectDatabaseRules(data::ProjectPoolPtr projects, std::string launchRoot)
      : repo_(std::move(projects)), launchRoot_(std::move(launchRoot)) {}

  base::Result<std::pair<services::RulesState, bool>> LoadRules(
      std::string_view project_root) override {
    std::string root(base::TrimSpace(project_root));
    if (belongsToLaunchProject(launchRoot_, root)) root = launchRoot_;
    if (root.empty()) return std::pair<services::RulesState, bool>{};
    ASSIGN_OR_RETURN(auto loaded, repo_.LoadRules(root));
    std::pair<services::RulesState, bool> out;
    out.second = loaded.Found;
    out.first.ProjectRoot = root;
    for (const auto& r : loaded.State.Rules) {
      services::CodebaseRule c;
      c.ID = r.ID;
      c.Title = r.Title;
      c.Description = r.Description;
      c.Scope = r.Scope;
      c.Enabled = r.Enabled;
      c.Source = r.Source;
      out.first.Rules.push_back(std::move(c));
    }
    return out;
  }

 private:
  data::CodeHealthRepo repo_;
  std::string launchRoot_;
};
}  // namespace

bool belongsToLaunchProject(const std::string& rootIn, const std::string& workdirIn) {
  if (base::TrimSpace(rootIn).empty() || base::TrimSpace(workdirIn).empty()) return false;
  const std::string root = base::filepath::Clean(base::TrimSpace(rootIn));
  const std::string workdir = base::filepath::Clean(base::TrimSpace(workdirIn));
  if (!base::filepath::IsAbs(root) || !base::filepath::IsAbs(workdir)) return false;
  if (within(root, workdir)) return true;
  // A linked worktree names its administrative folder in the main repository in a small ".git"
  // file: "gitdir: <root>/.git/worktrees/<name>". Only a regular file is read.
  const std::string dotGit = base::filepath::Join(workdir, ".git");
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(dotGit, ec);
  if (ec || st.type() != std::filesystem::file_type::regular) return false;
  if (std::filesystem::file_size(dotGit, ec) > 4096 || ec) return false;
  auto text = base::ReadFile(dotGit);
  if (!text) return false;
  const std::string_view line = base::TrimSpace(*text);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!base::HasPrefix(line, kPrefix)) return false;
  std::string gitdir(base::TrimSpace(line.substr(kPrefix.size())));
  if (!base::filepath::IsAbs(gitdir)) gitdir = base::filepath::Join(workdir, gitdir);
  gitdir = base::filepath::Clean(gitdir);
  const std::string worktrees = base::filepath::Join(root, ".git", "worktrees");
  return gitdir != worktrees && within(worktrees, gitdir);
}

struct AgentLoop::State {
  std::unique_ptr<services::AgentLoopService> service;
  bool lockLookupInstalled = false;
  bool stopped = false;
};

std::unique_ptr<AgentLoop> AgentLoop::Start(
    const base::Context& ctx, data::ProjectPoolPtr projects, const std::string& root,
    std::shared_ptr<services::ContractChecksService> contractChecks) {
  (void)ctx;
  auto s = std::make_unique<State>();
  s->service = services::NewAgentLoopService(std::make_shared<guardian::Guardian>());
  base::Logf(kLog, "agent-loop service built (runs folder {})", s->service->runsDir());

  if (contractChecks) {
    s->service->setContractGate(services::newLoopContractGate(contractChecks));
    base::Logf(kLog, "agent-loop contract gate installed over the contract checks service");
  } else {
    base::Logf(kLog, "agent-loop contract gate not installed: no contract checks service");
  }
  s->service->setWorkspaceTrustEvaluator(
      std::make_shared<services::changedClosureWorkspaceTrustEvaluator>());
  s->service->setWorkspaceRuleCoverageEvaluator(
      std::make_shared<services::workspaceRuleCoverageEvaluator>());
  base::Logf(kLog, "agent-loop workspace trust and rule-coverage evaluators installed");

  services::SetLoopGovernanceStore(std::make_shared<ProjectDatabaseRules>(projects, root));
  s->service->setGovernanceRules(
      [](const std::string& workdir) { return services::loadGovernanceRules(workdir); });
  base::Logf(kLog, "agent-loop governance rules read from the project databases");

  if (contractChecks) {
    std::weak_ptr<services::ContractChecksService> weak = contractChecks;
    services::SetLoopLockLookup([weak](std::string_view r) -> std::vector<std::string> {
      auto svc = weak.lock();
      return svc ? svc->LockedFilesForRoot(r) : std::vector<std::string>{};
    });
    s->lockLookupInstalled = true;
    base::Logf(kLog, "locked files read from the contract checks service");
  }
  services::SetAgentContextLockedFilesLookup(&services::lockedFilesFor);
  base::Logf(kLog, "agent context locked-file lookup installed");

  s->service->SetInteractive(true);
  s->service->ServiceStartup();
  base::Logf(kLog, "agent-loop service started (loop library load and interrupted-run repair)");
  return std::unique_ptr<AgentLoop>(new AgentLoop(std::move(s)));
}

AgentLoop::AgentLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

AgentLoop::~AgentLoop() {
  Stop();
}

services::AgentLoopService* AgentLoop::Service() const {
  return state_ ? state_->service.get() : nullptr;
}

void AgentLoop::Stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kQuiescenceWait);
  if (auto st = state_->service->WaitForQuiescenceContext(ctx); !st)
    base::Logf(kLog, "agent-loop service still busy at quit, cancelling its runs: {}",
               st.error().message());
  cancel();
  // Reverse order of installation: the lookups, the rules store, then the service with its gate.
  services::SetAgentContextLockedFilesLookup(nullptr);
  if (state_->lockLookupInstalled) services::SetLoopLockLookup(nullptr);
  services::SetLoopGovernanceStore(nullptr);
  state_->service.reset();
  base::Logf(kLog, "agent-loop service stopped");
}

}  // namespace tessivane::app
