// The first card of the contract-rules proof chain: the sealed task contract of a scope, made
// from the stamps the approved plan put on the visual task cards, with every rule-bound dynamic
// validation bound to the exact clause it proves; and the reader later cards use to take the
// sealed contract back.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/planned_validation.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/agentloop/task_proof_requirements.h"
#include "internal/base/error.h"
#include "internal/core/vocabulary.h"
#include "services/agentloop/contract_rules.h"

namespace tessivane::services {

using Manifest = std::optional<core::WorkspaceDeliverableManifest>;

// ---- validation bindings ----

base::Result<std::vector<agentloop::SealedValidationBinding>>
contractRulesSealValidationBindingsWithContext(
    const agentloop::ValidateContext* vc, const std::vector<agentloop::ContractClause>& clauses);
base::Result<std::vector<agentloop::SealedValidationBinding>>
contractRulesSealValidationBindingsWithEvidenceAndGoal(
    const agentloop::Graph* graph, const std::vector<agentloop::ContractClause>& clauses,
    const Manifest& manifest, const std::string& goal);

// The clause a proof binding names among one owner's clauses keyed by trimmed text: the exact
// text, then the normalised text, then (for a normalised text longer than 11 bytes) the one
// clause whose normalised text contains it or is contained in it.
std::optional<agentloop::ContractClause> resolveProofBindingClause(
    const std::map<std::string, agentloop::ContractClause>& clauses, std::string_view text);
std::string normalizeProofBindingClauseText(std::string_view text);

base::Status contractRulesRejectRunFinalizationDynamicBindings(
    const agentloop::Graph* graph, const std::map<std::string, agentloop::ContractClause>& global);
base::Result<bool> contractRulesTaskHasHostStaticClause(const agentloop::Graph* graph,
                                                        const std::string& task_id,
                                                        const std::string& clause);

bool contractRulesApprovedEvidenceArtifact(const agentloop::Graph* graph,
                                           const std::string& task_id, const std::string& path,
                                           const Manifest& manifest);
std::vector<std::string> contractRulesTaskOwnedEvidenceArtifacts(const agentloop::Graph* graph,
                                                                 const std::string& task_id);
bool contractRulesPathPrefixesAnotherFile(const std::string& path,
                                          const std::vector<std::string>& files);
bool contractRulesTaskOwnsEvidenceArtifact(const agentloop::Graph* graph,
                                           const std::string& task_id, const std::string& path);
bool contractRulesHostSeededGoSuiteValidation(const std::string& goal, const Manifest& manifest,
                                              const agentloop::PlannedValidation& v);
bool contractRulesGoalAuthoredGoSuiteValidation(const agentloop::Graph* graph,
                                                const std::string& task_id, const std::string& goal,
                                                const Manifest& manifest,
                                                const agentloop::PlannedValidation& v);
std::string contractRulesUniqueReadOnlySeededGoTestArtifact(const Manifest& manifest);

// The planned validations stamped as "task.validation_tests" on the cards of a task; every card
// must carry the same stamp.
base::Result<std::vector<agentloop::PlannedValidation>> contractRulesTaskValidations(
    const agentloop::Graph* graph, const std::string& task_id);
// The planned validations of a stamp value of any JSON shape; null gives none.
base::Result<std::vector<agentloop::PlannedValidation>> decodePlannedValidations(
    const nlohmann::json& value);

// ---- deliverable manifest and global contract ----

// The manifest's paths normalised, known dispositions only, a path listed twice keeping the
// stronger disposition, sorted by path; none when nothing remains.
Manifest CanonicalWorkspaceDeliverableManifest(const Manifest& manifest);
// The text of the one decorated goal section ("=== title ===" outside code fences) whose title
// names the path; none when no section or several do.
std::optional<std::string> ExactDecoratedGoalFileSection(std::string_view goal,
                                                         std::string_view path);
// (artifact, command) of the one writable Go test file that the goal names together with the
// whole-suite command it names.
std::optional<std::pair<std::string, std::string>> GoalAuthoredGoSuiteForGoal(
    const std::string& goal, const Manifest& manifest);
// Each entry trimmed, one leading "-" dropped and trimmed again, blanks and repeats dropped.
std::vector<std::string> CanonicalGlobalTaskContract(const std::vector<std::string>& entries);

// ---- sealing ----

struct contractRulesTaskStamp {
  std::string ID, Title, Instructions, Acceptance;
  std::vector<std::string> Files, Contract, StaticContract;
  std::vector<agentloop::TaskProofRequirement> ProofRequirements;
  bool ProofStampPresent = false;
  std::string ValidationMaterial;
  std::string Material;
};

base::Result<std::map<std::string, contractRulesTaskStamp>> contractRulesTaskStamps(
    const agentloop::Graph* graph);
base::Result<std::string> contractRulesPlanArtifactHash(const agentloop::Graph* graph);
std::string contractRulesTaskContractCategory(const std::string& clause,
                                              const contractRulesTaskStamp& stamp);
std::vector<std::string> contractRulesRunGlobalTaskContract(const agentloop::ValidateContext* vc);
bool contractRulesClauseFreeCardIsJustified(const std::string& task_id, const agentloop::Node& node,
                                            const std::set<std::string>& depended_on);

struct contractRulesHandoff {
  std::vector<agentloop::ContractClause> Clauses;
  std::vector<agentloop::SealedValidationBinding> Bindings;
  bool HandedOver = false;
};
base::Result<contractRulesHandoff> contractRulesAggregateTaskContractHandoff(
    const agentloop::ValidateContext* vc, const std::vector<std::string>& task_ids);

base::Result<agentloop::SealedTaskContract> sealApprovedTaskContract(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate);

// Reads and decodes a sealed task contract file and checks its seal.
base::Result<agentloop::SealedTaskContract> readSealedTaskContract(const std::string& path);

struct contractRulesSealedRead {
  agentloop::SealedTaskContract Contract;
  contractRulesArtifacts Artifacts;
};
base::Result<contractRulesSealedRead> contractRulesReadSealArtifact(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate);

// The seal record a sealing card leaves on the blackboard under
// "contract_rules/sealed_contract/" + scope.
struct contractRulesSealArtifact {
  std::string RunID, Path, SealSHA256;
};
nlohmann::ordered_json ToJSON(const contractRulesSealArtifact& a);

class sealTaskContractValidator : public agentloop::Validator {
 public:
  std::string Name() const override { return "seal_task_contract"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newSealTaskContractFactory();

}  // namespace tessivane::services
