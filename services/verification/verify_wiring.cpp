#include "services/verification/verify_wiring.h"

#include "internal/base/json.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_persisted_eval.h"
#include "services/contractchecks/contract_checks_sync.h"
#include "services/verification/verify_events.h"
#include "services/verify_signer.h"

namespace tessivane::services {
namespace {

// The service's persisted-rule judging, its write side and its reconciliation, as the
// orchestrator reaches them.
class contractChecksForVerify : public persistedRuleEvalForVerify {
 public:
  explicit contractChecksForVerify(std::shared_ptr<ContractChecksService> svc)
      : persistedRuleEvalForVerify(std::move(svc)) {}

  std::shared_ptr<guardian::Guardian> verifyGuardian() const override {
    return checks_->guardianRef();
  }
  std::string modelID() const override { return checks_->modelID(); }
  std::shared_ptr<data::ContractChecksRepo> contractChecksRepo() const override {
    return checks_->repo();
  }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override {
    return checks_->verifyFunctionsRepo();
  }
  std::shared_ptr<data::VerifyPlaceholderOverridesRepo> placeholderOverridesRepo() const override {
    return checks_->PlaceholderOverrides();
  }
  indexer::SnapshotPtr indexSnapshot() const override { return checks_->defaultIndexSnapshot(); }
  void setVerifyStatsChanged(std::function<void(std::string_view root)> fn) override {
    checks_->setVerifyStatsChanged(std::move(fn));
  }
  void setVerifySnapshotCommitted(
      std::function<void(std::string_view root, const data::VerifySnapshot&)> fn) override {
    checks_->setVerifySnapshotCommitted(std::move(fn));
  }
  void setGateWidth(std::function<int()> fn) override {
    checks_->SetWorkspaceGateWidthFunc(std::move(fn));
  }

  base::Result<data::VerifySnapshot> commitExtractedMaterialization(
      std::string_view root, const std::vector<data::ContractCheck>& upserts,
      const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
      const std::vector<std::string>& deletedSymbols) override {
    return checks_->commitExtractedMaterialization(root, upserts, deleted, functions,
                                                   deletedSymbols);
  }
  base::Result<data::VerifySnapshot> commitExtractedMaterializationBatch(
      std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations) override {
    return checks_->commitExtractedMaterializationBatch(root, mutations);
  }
  base::Status reconcileExtractedRules(std::string_view root,
                                       const std::vector<data::ContractCheck>& upserts,
                                       const std::vector<std::string>& deleted) override {
    return checks_->reconcileExtractedRules(root, upserts, deleted);
  }
  void emitCheckUpdated(std::string_view root) const override { checks_->emitCheckUpdated(root); }
  void pushRuleMutations(const std::vector<data::ContractCheck>& rows,
                         const std::vector<std::string>& deleted, bool immediate) const override {
    checks_->pushRuleMutations(rows, deleted, immediate);
  }
  void emitVerifySnapshotCommitted(std::string_view root,
                                   const data::VerifySnapshot& snap) const override {
    checks_->emitVerifySnapshotCommitted(root, snap);
  }
  data::VerifyFunction summarizeDirectExtractedVerdict(
      const std::vector<data::ContractCheck>& rules,
      const data::VerifyFunction& row) const override {
    return services::summarizeDirectExtractedVerdict(rules, row);
  }

  base::Result<preparedExtracted> prepareExtractedReconcile(
      std::string_view root, const std::vector<data::ContractCheck>& upserts,
      const std::vector<std::string>& deleted) const override {
    ASSIGN_OR_RETURN(auto prepared, checks_->prepareExtractedReconcile(root, upserts, deleted));
    return preparedExtracted{std::move(prepared.upserts), std::move(prepared.deletes)};
  }
  void finishExtractedReconcile(std::string_view root,
                                const std::vector<data::ContractCheck>& upserts,
                                const std::vector<std::string>& deleted) const override {
    checks_->finishExtractedReconcile(root, upserts, deleted);
  }
  void enqueueVerifyFunctionSync(std::string_view root,
                                 const std::vector<data::VerifyFunction>& rows,
                                 const std::vector<std::string>& deletedSymbols) const override {
    checks_->enqueueVerifyFunctionSync(root, rows, deletedSymbols);
  }
};

// The orchestrator as the contract checks service reaches it. It holds the orchestrator weakly:
// the orchestrator holds the service, and a service that outlives it finds the pipeline gone.
class verifyOrchestratorForChecks : public VerifyOrchestrator {
 public:
  explicit verifyOrchestratorForChecks(std::weak_ptr<Orchestrator> o) : o_(std::move(o)) {}

  std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context& ctx, std::string_view root, std::string_view workspace,
      const std::vector<std::string>& files) override {
    auto o = o_.lock();
    if (!o) return {0, {std::string(kUnavailable)}};
    return o->UpdateRulesForWorkspaceFiles(ctx, root, workspace, files);
  }
  base::Status RunFile(const base::Context& ctx, std::string_view root, std::string_view file,
                       const RunCause& cause) override {
    auto o = o_.lock();
    if (!o) return base::Fail(std::string(kUnavailable));
    ActivityCause c;
    c.Trigger = cause.Trigger;
    c.Actor = cause.Actor;
    c.FilePaths = cause.Files;
    c.FileCount = cause.FileCount;
    return o->RunFile(withVerifyCause(ctx, c), root, file);
  }

 private:
  static constexpr std::string_view kUnavailable = "verification pipeline is unavailable";
  std::weak_ptr<Orchestrator> o_;
};

}  // namespace

std::shared_ptr<ContractChecksForVerify> ContractChecksForVerifyOf(
    std::shared_ptr<ContractChecksService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<contractChecksForVerify>(std::move(svc));
}

std::shared_ptr<VerifyOrchestrator> VerifyOrchestratorFor(std::shared_ptr<Orchestrator> o) {
  if (!o) return nullptr;
  return std::make_shared<verifyOrchestratorForChecks>(o);
}

OrchestratorOptions AppOrchestratorOptions(OrchestratorOptions o) {
  if (!o.EmitVerifyUpdated)
    o.EmitVerifyUpdated = [](const base::Json& payload) {
      if (auto events = AppEvents()) events->Emit("verify:updated", {payload});
    };
  if (!o.SystemActivityStats)
    o.SystemActivityStats = [](const Stats& s) {
      if (auto recorder = systemActivity())
        recorder->verificationStats({s.ProjectRoot, s.RunID, s.Running, s.Status, s.Phase,
                                     s.CompletedFiles, s.RunJudgmentCompleted, s.RulesFailing});
    };
  if (!o.PublishVerificationStats)
    o.PublishVerificationStats = [](const Stats& s) { PublishVerificationStats(s); };
  if (!o.SignerForRoot)
    o.SignerForRoot = [](std::string_view root) { return projectSignerForRoot(root); };
  if (!o.Telemetry.rootKey)
    o.Telemetry.rootKey = [](std::string_view root) { return projectKeyFor(root); };
  return o;
}

}  // namespace tessivane::services
