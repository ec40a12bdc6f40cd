#include "cmd/tessivane/verification_startup.h"

#include "internal/base/log.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/guardian/guardian.h"
#include "internal/indexer/pool.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_service.h"
#include "services/verification/verify_wiring.h"
#include "services/verification/workspace_verify_service.h"

namespace tessivane::app {

namespace {
constexpr std::string_view kLog = "startup";
}

struct Verification::State {
  std::shared_ptr<indexer::Pool> indexers;
  std::shared_ptr<services::ContractChecksService> service;
  std::shared_ptr<services::Orchestrator> orchestrator;
  std::shared_ptr<services::WorkspaceVerifyService> worktrees;
  std::shared_ptr<services::VerifyService> verify;
  bool stopped = false;
};

std::unique_ptr<Verification> Verification::Start(const base::Context& ctx,
                                                  data::ProjectPoolPtr projects,
                                                  const std::string& root) {
  auto s = std::make_unique<State>();
  s->indexers = std::make_shared<indexer::Pool>();
  services::ServiceDeps deps;
  deps.Guardian = std::make_shared<guardian::Guardian>();
  deps.Repo = std::make_shared<data::ContractChecksRepo>(projects);
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(projects);
  std::weak_ptr<indexer::Pool> weakPool = s->indexers;
  deps.Indexers = [weakPool](std::string_view r) -> std::shared_ptr<indexer::Indexer> {
    auto pool = weakPool.lock();
    return pool ? pool->ForRoot(r) : nullptr;
  };
  deps.Indexer = s->indexers->ForRoot(root);
  s->service = std::make_shared<services::ContractChecksService>(deps);
  s->service->SetActiveRoot(root);
  if (auto st = s->service->ServiceStartup(ctx); !st)
    base::Logf(kLog, "contract checks start-up: {}", st.error().message());
  base::Logf(kLog, "contract checks service ready for {}", root);

  s->orchestrator = services::NewVerifyOrchestrator(services::ContractChecksForVerifyOf(s->service),
                                                    services::AppOrchestratorOptions());
  s->orchestrator->SetIndexerPool(s->indexers);
  auto workspaces = std::make_shared<data::VerifyWorkspaceRepo>(projects);
  s->orchestrator->SetWorkspaceRepo(workspaces);
  s->orchestrator->SetParallelism(std::make_shared<services::AppIntelligenceParallelism>());
  // Rule generation for a file and workspace rule updates of the service run the pipeline.
  s->service->SetVerifyOrchestrator(services::VerifyOrchestratorFor(s->orchestrator));
  base::Logf(kLog, "verification orchestrator ready (oracle concurrency {})",
             s->orchestrator->oracleConcurrency());

  // Every window shows the launch project.
  s->worktrees =
      std::make_shared<services::WorkspaceVerifyService>(workspaces, s->indexers, s->orchestrator);
  s->worktrees->SetResolver(
      [root](const base::Context&) -> base::Result<std::string> { return root; });
  s->worktrees->SetProjectChecks(deps.Repo);
  base::Logf(kLog, "worktree verification service ready");
  s->verify = std::make_shared<services::VerifyService>(
      s->orchestrator, deps.VerifyFns, workspaces, s->worktrees,
      [root](std::string_view) -> base::Result<services::ActiveProject> {
        services::ActiveProject p;
        p.RootPath = root;
        return p;
      });
  base::Logf(kLog, "verify service ready");
  return std::unique_ptr<Verification>(new Verification(std::move(s)));
}

Verification::Verification(std::unique_ptr<State> state) : state_(std::move(state)) {}

Verification::~Verification() {
  Stop();
}

std::shared_ptr<services::ContractChecksService> Verification::ContractChecks() const {
  return state_ ? state_->service : nullptr;
}

std::shared_ptr<services::WorkspaceVerifyService> Verification::WorkspaceVerify() const {
  return state_ ? state_->worktrees : nullptr;
}

std::shared_ptr<services::VerifyService> Verification::Verify() const {
  return state_ ? state_->verify : nullptr;
}

void Verification::Stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  (void)state_->worktrees->ServiceShutdown();
  base::Logf(kLog, "worktree verification stopped");
  state_->service->SetVerifyOrchestrator(nullptr);
  state_->orchestrator->Shutdown();
  base::Logf(kLog, "verification orchestrator stopped");
  (void)state_->service->ServiceShutdown();
  state_->service->WaitBackground();
  base::Logf(kLog, "contract checks service stopped");
}

}  // namespace tessivane::app
