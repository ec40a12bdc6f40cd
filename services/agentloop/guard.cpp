#include "services/agentloop/guard.h"

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/pdp/pdp.h"
#include "services/agentloop/architect_supervisor.h"
#include "services/agentloop/build_gate.h"
#include "services/agentloop/changed_closure_gate.h"
#include "services/agentloop/dynamic_evidence_gate.h"
#include "services/agentloop/proof_map_gate.h"
#include "services/agentloop/contract_gate.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/contract_seal.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/guardian_audit.h"
#include "services/agentloop/review_verdict.h"
#include "services/agentloop/rules_validator.h"
#include "services/agentloop/spec_surface.h"
#include "services/agentloop/test_evidence.h"
#include "services/agentloop/ui_test_gate.h"
#include "services/agentloop/unit_test_guard.h"
#include "services/agentloop/verify_node.h"
#include "services/agentloop/web_extraction.h"
#include "services/agentloop/workspace_coverage.h"
#include "services/agentloop/workspace_preflight.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {

CommandPolicyCheck pdpCommandPolicyCheck(std::shared_ptr<const guardian::pdp::Policy> policy) {
  return [policy](const std::string& line, const std::string& run_id,
                  const std::string& workdir) -> base::Result<PolicyRefusal> {
    if (!policy) return PolicyRefusal{};
    auto payload = base::Marshal(base::Json{{"command", line}});
    if (!payload) return std::unexpected(payload.error());
    const base::Json ctx{{"source", "agentloop"}, {"run_id", run_id}, {"workdir", workdir}};
    const auto d = policy->Decide("run_command", *payload, ctx);
    if (d.Allow) return PolicyRefusal{};
    return PolicyRefusal{.Reason = d.Reason, .Rule = d.Rule};
  };
}

std::set<std::string> loopAllowlistSet(const std::vector<std::string>& allowlist) {
  std::set<std::string> out;
  for (const auto& a : allowlist)
    if (auto t = base::TrimSpace(a); !t.empty()) out.emplace(t);
  return out;
}

base::Result<agentloop::ValidationResult> loopCommandGuard::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  const std::string reason = policy_.blockedReason(inner_->Cmd, inner_->Args, inner_->Dir,
                                                   inner_->Env, vc.RunID, vc.Workdir);
  if (!reason.empty())
    return agentloop::ValidationResult{
        .Passed = false, .Name = Name(), .Evidence = "guardian blocked command: " + reason};
  agentloop::CommandValidator copy = *inner_;
  if (!copy.Dir.empty())
    copy.Dir = base::filepath::Join(vc.Workdir, base::filepath::Clean(copy.Dir));
  return copy.Validate(ctx, vc);
}

agentloop::ValidatorRegistry::Factory newLoopCommandGuardFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy,
    const std::vector<std::string>& allowlist) {
  commandPolicy cp{.Allow = loopAllowlistSet(allowlist), .Policy = pdpCommandPolicyCheck(policy)};
  auto builtins = agentloop::NewValidatorRegistry();
  return [cp, builtins](
             const nlohmann::json& params) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = builtins->Build("command", params);
    if (!v) return std::unexpected(v.error());
    auto inner = std::dynamic_pointer_cast<agentloop::CommandValidator>(*v);
    if (!inner) return base::Fail("agentloop: command validator could not be decoded");
    return std::shared_ptr<agentloop::Validator>(std::make_shared<loopCommandGuard>(inner, cp));
  };
}

namespace {

class unavailableGate : public agentloop::Validator {
 public:
  explicit unavailableGate(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context&,
                                                     const agentloop::ValidateContext&) override {
    return agentloop::ValidationResult{
        .Passed = false,
        .Name = name_,
        .Evidence = name_ + ": this check cannot be evaluated by this build (fail-closed)",
        .Disposition = "verification_unavailable"};
  }

 private:
  std::string name_;
};

}  // namespace

agentloop::ValidatorRegistry::Factory unavailableGateFactory(std::string name) {
  return [name](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(std::make_shared<unavailableGate>(name));
  };
}

std::shared_ptr<agentloop::ValidatorRegistry> newLoopValidators(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist,
    std::shared_ptr<guardian::Guardian> guardian,
    const std::vector<loopValidatorOptions>& options) {
  auto reg = agentloop::NewValidatorRegistry();
  loopValidatorOptions opts;
  if (!options.empty()) opts = options.front();
  contractRulesSignerSource signer;
  if (auto provider = std::dynamic_pointer_cast<contractRulesReceiptSignerProvider>(opts.Trust)) {
    signer = [provider]() { return provider->contractRulesReceiptSigner(); };
  }
  reg->Register("command", newLoopCommandGuardFactory(policy, allowlist));
  reg->Register("baseline_capture", newBaselineCaptureFactory(opts.VerifyStatus));
  reg->Register("build_check", newBuildCheckFactory(policy, allowlist));
  reg->Register("spec_surface", newSpecSurfaceFactory());
  reg->Register("required_test_evidence", newRequiredTestEvidenceFactory());
  reg->Register("unit_test", newUnitTestGuardFactory(policy, allowlist));
  reg->Register("review_verdict", newReviewVerdictFactory());
  reg->Register("web_extraction", newWebExtractionFactory());
  reg->Register("ui_test", newUITestFactory(guardian, opts.GuardianContextMode));
  reg->Register("architect_supervisor", newArchitectSupervisorFactory());
  registerLoopRuleValidator(*reg, opts.GovernanceRules, opts.ContractGate);
  reg->Register("seal_task_contract", newSealTaskContractFactory());
  reg->Register("refresh_contract_rules", newRefreshContractRulesFactory(signer));
  reg->Register("guardian_proof_audit", newGuardianProofAuditFactory(signer));
  reg->Register("evaluate_changed_closure", newEvaluateChangedClosureFactory(signer));
  reg->Register("record_dynamic_evidence",
                newRequiredDynamicEvidenceFactory(
                    commandPolicy{.Allow = loopAllowlistSet(allowlist),
                                  .Policy = pdpCommandPolicyCheck(policy)},
                    signer));
  reg->Register("materialize_proof_map", newMaterializeProofMapFactory(signer));
  reg->Register("workspace_trust",
                newWorkspaceTrustValidatorFactory(opts.Trust, guardian, opts.GuardianContextMode));
  reg->Register("contract_rules_regression", newContractRulesRegressionFactory(opts.ContractGate));
  reg->Register("verify", newVerifyFactory(policy, allowlist, guardian, opts.ContractGate));
  reg->Register("workspace_rule_coverage", newWorkspaceRuleCoverageFactory(opts.Coverage));
  reg->Register(
      "verify_self_check",
      newVerifySelfCheckFactory(
          opts.VerifyStatus,
          [](const agentloop::ValidateContext& vc) -> base::Result<std::vector<std::string>> {
            ASSIGN_OR_RETURN(auto scope, contractRulesScopeFor(&vc));
            ASSIGN_OR_RETURN(auto files, contractRulesAcceptedFilesForScope(
                                             &vc, scope.Scope, scope.TaskID, scope.Aggregate));
            return files.Scope;
          }));
  reg->Register("guardian_workspace_preflight", newGuardianWorkspacePreflightFactory(guardian));
  // The screenshot comparison gate needs a browser this build does not carry.
  if (!reg->Factories.contains("screenshot_overlap"))
    reg->Register("screenshot_overlap", unavailableGateFactory("screenshot_overlap"));
  return reg;
}

std::tuple<std::string, std::string, bool> readCompiledVerifyConfig(const agentloop::Node* node) {
  if (!node || node->Spec.is_null()) return {"", "", false};
  const auto& spec = node->Spec;
  if (!spec.is_object()) return {"", "", false};
  std::string scope, mode;
  auto v = spec.find("validator");
  if (v != spec.end() && !v->is_null()) {
    if (!v->is_object()) return {"", "", false};
    auto p = v->find("params");
    if (p != v->end() && !p->is_null()) {
      if (!p->is_object()) return {"", "", false};
      if (auto s = p->find("scope"); s != p->end() && !s->is_null()) {
        if (!s->is_string()) return {"", "", false};
        scope = s->get<std::string>();
      }
      if (auto j = p->find("judged"); j != p->end() && !j->is_null()) {
        if (!j->is_object()) return {"", "", false};
        if (auto m = j->find("mode"); m != j->end() && !m->is_null()) {
          if (!m->is_string()) return {"", "", false};
          mode = m->get<std::string>();
        }
      }
    }
  }
  return {scope, mode, true};
}

std::string compiledVerifyScope(const agentloop::Node* node) {
  auto [scope, mode, decoded] = readCompiledVerifyConfig(node);
  const std::string t(base::TrimSpace(scope));
  if (decoded && !t.empty()) return t;
  return "task";
}

bool isFinalizeGate(const agentloop::Node* node) {
  if (!node) return false;
  if (node->Kind == "verify") return compiledVerifyScope(node) == "run";
  std::string id = base::ToLower(base::TrimSpace(node->ID));
  if (auto dot = id.rfind('.'); dot != std::string::npos) id = id.substr(dot + 1);
  if (id.starts_with("finalize")) return true;
  return base::ToLower(base::TrimSpace(node->Title)).starts_with("finalize");
}

}  // namespace tessivane::services
