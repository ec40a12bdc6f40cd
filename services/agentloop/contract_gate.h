// The project contract gate as the agent loop sees it: the request a gate node assembles from the
// run's blackboard and the candidate worktree, the gate's text from an evaluation report, the
// disposition of any gate text, and the `contract_rules_regression` validator.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "internal/base/context.h"
#include "internal/core/vocabulary.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {

struct RuleRegressionReport;
struct RuleFailure;
class ContractChecksService;

struct LoopContractGateRequest {
  std::string ProjectRoot;
  std::string Workdir;
  std::vector<std::string> Changed;
  std::optional<std::set<std::string>> Baseline;
  std::optional<std::set<std::string>> PreexistingOrphans;
  std::optional<core::TargetRuleFixBinding> Targets;
  std::function<void(const RuleRegressionReport&)> observe;
};

inline constexpr std::string_view kContractGateNoChanges =
    "CONTRACT VERIFICATION INCOMPLETE: no accepted source changes were available for contract "
    "evaluation.";
inline constexpr std::string_view kContractGateNeedsWorkspace =
    "CONTRACT VERIFICATION INCOMPLETE: exact candidate workspace is required.";

// (text, ran): ran is false only when no gate is installed.
std::pair<std::string, bool> runLoopContractGateFor(const base::Context& ctx,
                                                    const LoopContractGate& gate,
                                                    const agentloop::ValidateContext* vc,
                                                    bool check_targets);
std::pair<std::string, bool> runScopedLoopContractGate(const base::Context& ctx,
                                                       const LoopContractGate& gate,
                                                       const agentloop::ValidateContext* vc,
                                                       std::string_view scope);
std::pair<std::string, bool> runLoopContractGateOverFiles(const base::Context& ctx,
                                                          const LoopContractGate& gate,
                                                          const agentloop::ValidateContext* vc,
                                                          const std::vector<std::string>& files,
                                                          bool check_targets);
// The caller's context with a deadline 600 s ahead, and its release.
std::pair<base::Context, base::CancelFunc> boundedLoopContractGateContext(const base::Context& ctx);
// The fail-closed text of a context that ended; "" for none.
std::string loopContractGateContextEvidence(const std::optional<base::Error>& err);

std::optional<std::set<std::string>> loopContractBaselineRuleIDs(const nlohmann::json& blackboard);
std::optional<std::set<std::string>> loopContractBaselineOrphanedRuleIDs(
    const nlohmann::json& blackboard);
std::optional<std::vector<std::string>> sortedLoopContractBaseline(
    const std::optional<std::set<std::string>>& ids);

std::string encodeLoopContractTargetRules(const std::optional<core::TargetRuleFixBinding>& b);
base::Result<std::optional<core::TargetRuleFixBinding>> loopContractTargetRules(
    const nlohmann::json& blackboard);

std::string contractGateFailureMessage(const RuleRegressionReport& report);
// "rule_violation", "verification_unavailable" or "stale_index".
std::string contractGateDisposition(std::string_view text);
bool evidenceHasMarkerLine(std::string_view text, std::string_view marker);
std::string targetRuleLabel(const RuleFailure& f);
std::string targetVerdictText(std::string_view detail);
// Trimmed first line; with a cap above zero, at most cap code points followed by "…".
std::string firstLine(std::string_view text, int cap);

class contractRulesRegressionValidator : public agentloop::Validator {
 public:
  LoopContractGate gate;
  std::string Name() const override { return "contract_rules_regression"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newContractRulesRegressionFactory(LoopContractGate gate);

// The gate over the contract-checks service. The observer, when given, sees every request and
// its report.
using LoopContractGateObserver =
    std::function<void(const LoopContractGateRequest&, const RuleRegressionReport&)>;
LoopContractGate newLoopContractGate(std::shared_ptr<ContractChecksService> svc,
                                     LoopContractGateObserver observer = nullptr);

}  // namespace tessivane::services
