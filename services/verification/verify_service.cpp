#include "services/verification/verify_service.h"

namespace tessivane::services {
namespace {

class verifyStatusOverService : public VerifyStatusService {
 public:
  explicit verifyStatusOverService(std::shared_ptr<VerifyService> svc) : svc_(std::move(svc)) {}

  base::Result<std::string> activeProjectRoot(const base::Context& ctx) override {
    return svc_->active(ctx);
  }
  base::Result<VerifyStatusStats> Stats(const base::Context& ctx) override {
    ASSIGN_OR_RETURN(auto stats, svc_->Stats(ctx));
    return VerifyStatusStats{stats.Phase, stats.Revision};
  }
  base::Result<std::vector<FunctionState>> FunctionStates(const base::Context& ctx) override {
    return svc_->FunctionStates(ctx);
  }

 private:
  std::shared_ptr<VerifyService> svc_;
};

}  // namespace

std::shared_ptr<VerifyStatusService> NewVerifyStatusService(std::shared_ptr<VerifyService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<verifyStatusOverService>(std::move(svc));
}

base::Result<std::string> VerifyService::active(const base::Context& ctx) const {
  if (!resolver_) return base::Fail("project resolver not wired");
  return resolver_(ctx);
}

base::Result<services::Stats> VerifyService::Stats(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(std::string root, active(ctx));
  if (!orchestrator_) return base::Fail("verification orchestrator not wired");
  return orchestrator_->SnapshotResult(root);
}

base::Result<std::vector<FunctionState>> VerifyService::FunctionStates(
    const base::Context& ctx) const {
  ASSIGN_OR_RETURN(std::string root, active(ctx));
  std::vector<FunctionState> out;
  if (!functions_) return out;
  ASSIGN_OR_RETURN(auto rows, functions_->ListForRoot(root));
  out.reserve(rows.size());
  for (const auto& f : rows)
    out.push_back({f.FilePath, f.QualifiedName.empty() ? f.Name : f.QualifiedName, f.LineStart,
                   f.State, f.Reason});
  return out;
}

}  // namespace tessivane::services
