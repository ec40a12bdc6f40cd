// The `verify` gate: one verdict over the executed stages (build, unit tests, public API) and the
// project contract gate's judgement, with required UI proof enforced in between; at run scope it
// also certifies the exact candidate by fingerprint.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "services/agentloop/guard.h"

namespace tessivane::guardian {
class Guardian;
}
namespace tessivane::guardian::pdp {
class Policy;
}

namespace tessivane::services {

struct verifyExecutedSpec {
  std::optional<bool> build;  // absent: run the build stage
  std::string tests;          // "detected", "green" or "off"
  std::optional<bool> public_api;
};
struct verifyJudgedSpec {
  std::string mode;      // "impacted" or "off"
  std::string closure;   // "changed"
  std::string baseline;  // "run-start"
};
struct verifyNodeConfig {
  std::string scope;  // "task" or "run"
  verifyExecutedSpec executed;
  verifyJudgedSpec judged;
};

// The node's parameters with defaults filled; unknown keys at any level are refused.
base::Result<verifyNodeConfig> decodeVerifyNodeConfig(std::string_view raw);

struct verifyStageOutcome {
  bool ran = false;
  bool passed = false;
  std::vector<std::string> stages;
  std::vector<std::string> notExecuted;
  std::string evidence;
};
struct verifyJudgement {
  bool ran = false;
  bool passed = false;
  bool complete = false;
  std::string evidence;
};
struct verifyReport {
  int schemaVersion = 1;
  std::string scope;
  std::string nodeId;
  verifyStageOutcome executed;
  verifyJudgement judged;
  std::string disposition;
  bool passed = false;
};
nlohmann::ordered_json ToJSON(const verifyReport& r);

class verifyValidator : public agentloop::Validator {
 public:
  std::string scope;
  std::shared_ptr<agentloop::Validator> build;
  std::shared_ptr<agentloop::Validator> tests;
  std::shared_ptr<agentloop::Validator> publicAPI;
  bool skipJudge = false;
  LoopContractGate gate;

  std::string Name() const override { return "verify"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

  std::string effectiveScope() const;
  base::Result<agentloop::ValidationResult> validateCandidate(const base::Context& ctx,
                                                              const agentloop::ValidateContext& vc);
};

agentloop::ValidatorRegistry::Factory newVerifyFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist,
    std::shared_ptr<guardian::Guardian> guardian, LoopContractGate gate);

// The evidence text of a report, and the executed summary line.
std::string verifyEvidence(const verifyReport& r);
std::string executedSummary(const verifyStageOutcome& o);
bool stageExecutedNothing(std::string_view evidence);
std::string verifyNoChangesEvidence(const nlohmann::json& blackboard);

// (message, disposition, satisfied): whether the scope's UI clauses have a passing UI card with
// observed evidence.
struct requiredUIProofAnswer {
  std::string message;
  std::string disposition;
  bool satisfied = true;
};
requiredUIProofAnswer requiredUIProof(const agentloop::ValidateContext* vc);
// The UI-proof clauses of a scope in a compiled graph: the distinct trimmed clauses of the
// stamped task contracts ("task.contract") whose category's proof kinds include "ui_test"; for
// the aggregate scope those of every task.
base::Result<int> compiledScopeUIProofClauseCount(const agentloop::Graph& g,
                                                  const std::string& task, bool aggregate);

// The candidate's identity: SHA-256 (hex) over the worktree's tree identity, its head, the
// project's head and the project's branch; "" when the run works in the project root itself.
base::Result<std::string> loopCandidateFingerprint(const base::Context& ctx,
                                                   std::string_view workdir,
                                                   std::string_view project_root);

}  // namespace tessivane::services
