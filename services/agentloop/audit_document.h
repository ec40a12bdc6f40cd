// The proof-audit document of a scope: how every sealed clause is covered by fresh rules, changed
// symbols, proof kinds, carriers and a grounded quote of the clause; its canonical form and self
// hash, its strict decoding and the validation every reader applies.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/sealed_contract.h"
#include "internal/base/error.h"
#include "services/agentloop/audit_projection.h"
#include "services/agentloop/fresh_snapshot.h"

namespace tessivane::services {

inline constexpr std::string_view kProofAuditDomain = "tessivane/guardian-proof-audit/v1";

struct contractRulesAuditCarrierSelection {
  std::string ProofKind;
  std::vector<std::string> CandidateIDs;
};

struct contractRulesCitation {
  std::string Source, Quote;
  std::optional<agentloop::SourceSpan> Span;
};

struct contractRulesAuditObligation {
  std::string ClauseID;
  std::vector<std::string> SelectedRuleIDs, SelectedProofIDs;
  std::vector<contractRulesAuditCarrierSelection> CarrierSelections;
  std::vector<std::string> RuleIDs, SymbolIDs, RequiredProofKinds;
  std::vector<contractRulesCitation> Citations;
  std::string Coverage, Gap;
};

struct contractRulesProofAudit {
  int64_t SchemaVersion = 0;
  std::string RunID, Scope, TaskID, ContractSealSHA256, SnapshotSHA256, ProjectionSHA256;
  std::vector<contractRulesAuditObligation> Obligations;
  std::string AuditSHA256;

  base::Result<std::string> canonicalPayload() const;
};

nlohmann::ordered_json ToJSON(const contractRulesProofAudit& a);

contractRulesProofAudit normalizeContractRulesAudit(contractRulesProofAudit a);
std::vector<contractRulesAuditCarrierSelection> normalizeContractRulesAuditCarrierSelections(
    std::vector<contractRulesAuditCarrierSelection> list);
std::string contractRulesCanonicalAuditCoverage(std::string_view text);
std::vector<std::string> contractRulesProofKinds(const std::vector<std::string>& kinds);

base::Result<contractRulesProofAudit> decodeContractRulesProofAudit(std::string_view text);
base::Result<contractRulesProofAudit> decodeContractRulesProofAuditBytes(std::string_view bytes);

base::Status validateContractRulesProofAudit(const std::string& scope, const std::string& task_id,
                                             bool aggregate, const contractRulesProofAudit& audit,
                                             const agentloop::SealedTaskContract& contract,
                                             const contractRulesFreshSnapshot& snapshot);
base::Status validateContractRulesAuditSelection(const contractRulesAuditProjectionClause& clause,
                                                 const contractRulesAuditObligation& obligation);
base::Status validateContractRulesProofKinds(const agentloop::ContractClause& clause,
                                             const std::vector<std::string>& kinds);

struct contractRulesCitationLexicalToken {
  std::string Text;
  bool Word = false;
  friend bool operator==(const contractRulesCitationLexicalToken&,
                         const contractRulesCitationLexicalToken&) = default;
};
bool contractRulesCitationMatchesClause(const contractRulesCitation& citation,
                                        const agentloop::ContractClause& clause);
bool contractRulesCitationCanCanonicalizeAfterValidSelection(
    const contractRulesCitation& citation, const agentloop::ContractClause& clause);
std::string contractRulesComparableCitationText(std::string_view text);
std::vector<contractRulesCitationLexicalToken> contractRulesCitationLexicalTokens(
    std::string_view text);
bool contractRulesAnchoredEllipsisCitationMatchesClause(std::string_view quote,
                                                        std::string_view clause);
bool contractRulesCitationEllipsisAnchorIsSubstantial(std::string_view text);

}  // namespace tessivane::services
