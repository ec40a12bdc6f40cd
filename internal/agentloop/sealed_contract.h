// Sealed task contracts: an approved task's clauses and the dynamic validations bound to them,
// normalised, checked and written as one canonical JSON document whose digest every later proof
// document names. Also the rules the proof documents share: the domain-separated digest, the
// canonical text set and the source-snapshot list check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/probe_requirements.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::agentloop {

inline constexpr std::string_view kSealedTaskContractSchema = "tessivane/sealed-task-contract/v1";
inline constexpr int64_t kSealedTaskContractSchemaVersion = 1;

// One dynamic validation bound to one clause.
struct SealedValidationBinding {
  std::string ValidationID;
  std::string Target;
  std::string EvidencePath;  // written only when not empty
  std::string EvidenceMode;  // written only when not empty
  std::string Command;
  std::string ExpectedResult;
  bool RequireGreen = false;
  std::string ClauseID;
  std::string ProofKind;
  std::vector<ContractProbeRequirement> ProbeRequirements;  // written only when not empty
  friend bool operator==(const SealedValidationBinding&, const SealedValidationBinding&) = default;
};

struct SealedTaskContract {
  int64_t SchemaVersion = 0;
  std::string RunID;
  std::string TaskID;
  std::vector<ContractClause> Clauses;
  std::vector<SealedValidationBinding> ValidationBindings;  // written only when not empty
  std::string SealSHA256;
  friend bool operator==(const SealedTaskContract&, const SealedTaskContract&) = default;
};

// The sealed, normalised document with its digest, or the first failed check.
base::Result<SealedTaskContract> SealTaskContract(
    std::string_view run_id, std::string_view task_id, const std::vector<ContractClause>& clauses,
    const std::vector<SealedValidationBinding>& bindings);
// The canonical payload: the seal normalised, with "sealSha256" empty.
base::Result<std::string> CanonicalJSON(const SealedTaskContract& seal);
// Structure and digest of a stored seal.
base::Status ValidateSealedTaskContract(const SealedTaskContract& seal);

bool IsKnownValidationEvidenceMode(std::string_view mode);
// Every proof kind but "static_rule" and "ui_test".
bool IsDynamicProofKind(std::string_view kind);

// The document as written (members in order, its digest included).
base::OrderedJson ToJson(const SealedValidationBinding& b);
base::OrderedJson ToJson(const SealedTaskContract& seal);
base::Result<SealedTaskContract> SealedTaskContractFromJson(const base::Json& j);

namespace detail {

// "sha256:" and the hex SHA-256 of domain, one NUL byte and payload.
std::string proofMapHash(std::string_view domain, std::string_view payload);
// Trimmed, blank entries and repeats dropped, sorted by bytes.
std::vector<std::string> canonicalStrings(const std::vector<std::string>& values);
base::Status validateSnapshots(const std::vector<SourceSnapshot>& snapshots,
                               std::string_view label);
std::vector<SourceSnapshot> cloneSnapshots(const std::vector<SourceSnapshot>& snapshots);
std::vector<ContractClause> cloneContractClauses(const std::vector<ContractClause>& clauses);
std::vector<SealedValidationBinding> cloneSealedValidationBindings(
    const std::vector<SealedValidationBinding>& bindings);
SealedTaskContract normalizeSeal(SealedTaskContract seal);
void populateGeneratedProbeRequirements(SealedTaskContract& seal);
base::Status validateSealStructure(const SealedTaskContract& seal);
base::Status validateSeal(const SealedTaskContract& seal);
// Empty after trimming surrounding white space.
bool isBlank(std::string_view s);

}  // namespace detail
}  // namespace tessivane::agentloop
