// What the Guardian proof audit shows its model: a canonical, self-hashed view of the sealed
// clauses with their fresh rule candidates, the proof kinds each needs and the host carriers that
// could prove them; and that view cut into prompt batches that stay within fixed byte budgets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/proof_carriers.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "services/agentloop/fresh_snapshot.h"

namespace tessivane::services {

inline constexpr std::string_view kAuditProjectionDomain =
    "tessivane/guardian-proof-audit-projection/v1";
inline constexpr size_t kGuardianProofAuditBatchClauses = 4;
inline constexpr size_t kGuardianProofAuditInputBytes = 48000;
inline constexpr size_t kGuardianProofAuditOutputBytes = 3976;
inline constexpr int kGuardianProofAuditMaxTokens = 5000;

struct contractRulesAuditRuleCandidate {
  std::string ID, Origin, ClauseID, SymbolID, NodeHash, SHA256, SourceSHA256, SpecSHA256,
      RuleSHA256;
  agentloop::SourceSpan Span;
};

struct contractRulesAuditProofCandidate {
  std::string ID, Kind, ValidationID, EvidencePath;
  std::vector<agentloop::ContractProbeRequirement> ProbeRequirements;
  std::vector<agentloop::ResolvedProofCarrierComponent> CarrierCandidates;
};

struct contractRulesAuditProjectionClause {
  std::string ClauseID, CitationQuote;
  std::vector<contractRulesAuditRuleCandidate> RuleCandidates;
  bool RuleCandidatesTruncated = false;
  std::vector<contractRulesAuditProofCandidate> ProofCandidates;
};

struct contractRulesAuditProjection {
  int64_t SchemaVersion = 0;
  std::string ContractSealSHA256, SnapshotSHA256;
  std::vector<contractRulesAuditProjectionClause> Clauses;
  std::string ProjectionSHA256;

  base::Result<std::string> canonicalPayload() const;
};

nlohmann::ordered_json ToJSON(const contractRulesAuditProjection& p);

struct contractRulesProofRefinement {
  std::string SourceNodeID, Guidance;
};

struct contractRulesAuditPromptBatch {
  int64_t Index = 0, Count = 0, TotalClauses = 0;
};

// One prompt: the run's goal and hypothesis, the batch's sealed clauses and projection clauses,
// the snapshot's identity and the batch numbers.
struct contractRulesAuditPrompt {
  std::string Goal, Hypothesis;
  int64_t ContractSchemaVersion = 0;
  std::string RunID, TaskID, SealSHA256;
  std::vector<agentloop::ContractClause> ContractClauses;  // id, text, category
  std::string SnapshotSHA256;
  int64_t AffectedSymbolCount = 0, RuleBindingCount = 0;
  int64_t ProjectionSchemaVersion = 0;
  std::string ProjectionSealSHA256, ProjectionSnapshotSHA256, ProjectionSHA256;
  std::vector<contractRulesAuditProjectionClause> ProjectionClauses;  // prompt form
  std::optional<contractRulesAuditPromptBatch> Batch;
  std::optional<contractRulesProofRefinement> ProofRefinement;
};

nlohmann::ordered_json ToJSON(const contractRulesAuditPrompt& p);

base::Result<contractRulesAuditProjection> newContractRulesAuditProjection(
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot);
std::vector<agentloop::ResolvedProofCarrierComponent> contractRulesEligibleCarrierCandidates(
    const agentloop::SealedTaskContract& contract, const std::string& clause_id,
    const contractRulesFreshSnapshot& snapshot, const std::string& kind);
contractRulesAuditProjection normalizeContractRulesAuditProjection(contractRulesAuditProjection p);

contractRulesAuditPrompt newContractRulesAuditPrompt(
    const std::string& goal, const std::string& hypothesis,
    const contractRulesAuditProjection& projection,
    const std::optional<contractRulesProofRefinement>& refinement,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot);
std::vector<contractRulesAuditProjectionClause> contractRulesAuditPromptProjectionFrom(
    const contractRulesAuditProjection& projection);
std::vector<contractRulesAuditRuleCandidate> contractRulesAuditPromptRuleCandidates(
    const std::string& clause_id, const std::vector<contractRulesAuditRuleCandidate>& candidates);

base::Result<size_t> guardianProofAuditPromptExpectedFullCoverageBytes(
    const contractRulesAuditPrompt& prompt);
// (input bytes, expected output bytes)
base::Result<std::pair<size_t, size_t>> guardianProofAuditPromptCapacity(
    const contractRulesAuditPrompt& prompt);
base::Error guardianProofAuditPromptCapacityError(const std::string& clause_id, size_t input,
                                                  size_t output);
base::Result<std::vector<std::string>> newContractRulesAuditPromptInputs(
    const std::string& goal, const std::string& hypothesis,
    const contractRulesAuditProjection& projection,
    const std::optional<contractRulesProofRefinement>& refinement,
    const agentloop::SealedTaskContract& contract, const contractRulesFreshSnapshot& snapshot);

// The "gap" of an audit obligation: false or null is no gap, a string is the gap text.
base::Result<std::string> decodeContractRulesOptionalGap(const nlohmann::json* value);

}  // namespace tessivane::services
