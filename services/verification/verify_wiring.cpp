#include "services/verification/verify_wiring.h"

#include "internal/base/json.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verify_events.h"

namespace tessivane::services {
namespace {

class contractChecksForVerify : public ContractChecksForVerify {
 public:
  explicit contractChecksForVerify(std::shared_ptr<ContractChecksService> svc)
      : svc_(std::move(svc)) {}

  std::shared_ptr<guardian::Guardian> verifyGuardian() const override {
    return svc_->guardianRef();
  }
  std::string modelID() const override { return svc_->modelID(); }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override {
    return svc_->verifyFunctionsRepo();
  }
  indexer::SnapshotPtr indexSnapshot() const override { return svc_->defaultIndexSnapshot(); }
  void setVerifyStatsChanged(std::function<void(std::string_view root)> fn) override {
    svc_->setVerifyStatsChanged(std::move(fn));
  }
  void setVerifySnapshotCommitted(
      std::function<void(std::string_view root, const data::VerifySnapshot&)> fn) override {
    svc_->setVerifySnapshotCommitted(std::move(fn));
  }
  void setGateWidth(std::function<int()> fn) override {
    svc_->SetWorkspaceGateWidthFunc(std::move(fn));
  }

 private:
  std::shared_ptr<ContractChecksService> svc_;
};

}  // namespace

std::shared_ptr<ContractChecksForVerify> ContractChecksForVerifyOf(
    std::shared_ptr<ContractChecksService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<contractChecksForVerify>(std::move(svc));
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
  if (!o.Telemetry.rootKey)
    o.Telemetry.rootKey = [](std::string_view root) { return projectKeyFor(root); };
  return o;
}

}  // namespace tessivane::services
