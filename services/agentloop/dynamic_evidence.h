// The dynamic evidence document of a contract/rules scope: for every audited clause and required
// dynamic proof kind, which proof it received (the carriers that ran, their exact argv and
// output, or the card it came from), in canonical form under a self hash; and its decoder.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/probe_requirements.h"
#include "internal/base/error.h"

namespace tessivane::services {

inline constexpr std::string_view kDynamicEvidenceDomain = "tessivane/proof-evidence/v1";

struct contractRulesExecutedCarrierComponent {
  std::string CandidateID;
  std::vector<std::string> Command;
  std::string Output;
};

struct contractRulesGoalAuthoredGoSuiteAttestation {
  std::string Command;
  std::string Package;
  std::vector<std::string> Targets;
};

struct contractRulesDynamicEvidenceEntry {
  std::string ID, ClauseID, Kind, Status;
  std::vector<std::string> RuleIDs;
  std::vector<agentloop::ContractProbeRequirement> ProbeRequirements;
  std::vector<std::string> CarrierCandidateIDs;
  std::vector<contractRulesExecutedCarrierComponent> ExecutedCarrierComponents;
  std::string SourceNodeID, ValidationID, ValidationTarget;
  std::vector<std::string> DiscoveredTestTargets;
  std::optional<contractRulesGoalAuthoredGoSuiteAttestation> GoalAuthoredGoSuiteAttestation;
  std::string Command, ExpectedResult, Output;
};

struct contractRulesDynamicEvidence {
  int64_t SchemaVersion = 0;
  std::string RunID, Scope, TaskID, ContractSealSHA256, SnapshotSHA256, AuditSHA256,
      CarrierSetSHA256;
  std::vector<contractRulesDynamicEvidenceEntry> Entries;
  std::string EvidenceSHA256;

  // The normalised document, compact, with "evidenceSha256" empty.
  base::Result<std::string> canonicalPayload() const;
};

nlohmann::ordered_json ToJSON(const contractRulesDynamicEvidence& d);
nlohmann::ordered_json ToJSON(const contractRulesDynamicEvidenceEntry& e);

contractRulesDynamicEvidence normalizeContractRulesDynamicEvidence(contractRulesDynamicEvidence d);
// "evidence/" + clause id with "/" as "-" + "/" + kind + "/" + 12 hex digits of the domain hash
// of the untrimmed clause id and kind.
std::string contractRulesDynamicEvidenceID(std::string_view clause_id, std::string_view kind);
// The document read, normalised and its self hash checked.
base::Result<contractRulesDynamicEvidence> decodeContractRulesDynamicEvidence(
    std::string_view bytes);
// One of the seven proof kinds that need a resolved carrier or a sealed validation.
bool contractRulesIsDynamicProofKind(std::string_view kind);
// The canonical string set as a plain list (empty for none).
std::vector<std::string> contractRulesCanonicalStringList(const std::vector<std::string>& list);

}  // namespace tessivane::services
