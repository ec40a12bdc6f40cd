// The validator registry of agent-loop runs and its guarded `command` validator, the shared
// final-gate predicate and the reader of compiled verify cards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "internal/base/context.h"
#include "internal/verify/attest/attest.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::guardian {
class Guardian;
namespace pdp {
class Policy;
}
}  // namespace tessivane::guardian

namespace tessivane::services {

// The current receipt signer, or none when the signing identity is unavailable.
using contractRulesSignerSource = std::function<std::optional<verify::attest::Signer>()>;

// Answers the receipt signer of the proof chain.
class contractRulesReceiptSignerProvider {
 public:
  virtual ~contractRulesReceiptSignerProvider() = default;
  virtual std::optional<verify::attest::Signer> contractRulesReceiptSigner() = 0;
};

// The collaborators a run's registry may be given.
struct WorkspaceTrustRequest;
struct WorkspaceTrustReport;
// Judges whether a run's workspace, or the closure of its changed files, is covered by
// verified, signed rule evidence (workspace_trust.h). The default answers an error, so a gate
// over an evaluator that cannot judge fails closed.
class WorkspaceTrustEvaluator {
 public:
  virtual ~WorkspaceTrustEvaluator() = default;
  virtual base::Result<WorkspaceTrustReport> EvaluateWorkspaceTrust(
      const base::Context& ctx, const WorkspaceTrustRequest& req);
};
struct WorkspaceRuleCoverageRequest;
struct WorkspaceRuleCoverageReport;
// Records which of a run workspace's sources the verification rules cover
// (workspace_coverage.h). The default answers an error, so the gate fails closed.
class WorkspaceRuleCoverageEvaluator {
 public:
  virtual ~WorkspaceRuleCoverageEvaluator() = default;
  virtual base::Result<WorkspaceRuleCoverageReport> EvaluateWorkspaceRuleCoverage(
      const base::Context& ctx, const WorkspaceRuleCoverageRequest& req);
};
// The project contract gate: a request in, the gate's finding text out ("" passes). The request
// is built by runLoopContractGateOverFiles (contract_gate.h).
struct LoopContractGateRequest;
using LoopContractGate =
    std::function<std::string(const base::Context&, const LoopContractGateRequest& request)>;
// Project root -> the project's serialized governance rules ("" when there is nothing to judge).
using governanceRulesFn = std::function<base::Result<std::string>(const std::string& root)>;
using VerifyStatusFunc = std::function<base::Result<nlohmann::json>(
    const base::Context&, const std::string& root, const std::vector<std::string>& paths)>;

struct loopValidatorOptions {
  std::shared_ptr<WorkspaceTrustEvaluator> Trust;
  std::shared_ptr<WorkspaceRuleCoverageEvaluator> Coverage;
  LoopContractGate ContractGate;
  governanceRulesFn GovernanceRules;
  std::string GuardianContextMode;  // "isolated" or ""
  VerifyStatusFunc VerifyStatus;
};

// The guardian policy as a command-policy check: action "run_command" with the payload
// {"command": line} and the context {"source": "agentloop", "run_id", "workdir"}.
CommandPolicyCheck pdpCommandPolicyCheck(std::shared_ptr<const guardian::pdp::Policy> policy);

// The trimmed, non-empty entries of an allowlist.
std::set<std::string> loopAllowlistSet(const std::vector<std::string>& allowlist);

// A command validator together with the policy of its factory.
class loopCommandGuard : public agentloop::Validator {
 public:
  loopCommandGuard(std::shared_ptr<agentloop::CommandValidator> inner, commandPolicy policy)
      : inner_(std::move(inner)), policy_(std::move(policy)) {}
  std::string Name() const override { return inner_->Name(); }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

 private:
  std::shared_ptr<agentloop::CommandValidator> inner_;
  commandPolicy policy_;
};

agentloop::ValidatorRegistry::Factory newLoopCommandGuardFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist);

// The registry of one run: the agent-loop built-ins plus the gates of the service.
std::shared_ptr<agentloop::ValidatorRegistry> newLoopValidators(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist,
    std::shared_ptr<guardian::Guardian> guardian,
    const std::vector<loopValidatorOptions>& options = {});

// A validator for a gate whose checks this build cannot run: every verdict fails closed with the
// disposition "verification_unavailable".
agentloop::ValidatorRegistry::Factory unavailableGateFactory(std::string name);

bool isFinalizeGate(const agentloop::Node* node);
// (scope, judged mode, decoded) of a compiled verify card.
std::tuple<std::string, std::string, bool> readCompiledVerifyConfig(const agentloop::Node* node);
std::string compiledVerifyScope(const agentloop::Node* node);

}  // namespace tessivane::services
