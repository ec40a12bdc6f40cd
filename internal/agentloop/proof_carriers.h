// Resolved proof carriers: the concrete runnable tests that carry the dynamic proof of a sealed
// clause for a proof kind, each with a content-derived candidate id, frozen into one set per run,
// scope and task that is bound to the seal, the fresh snapshot and the Guardian proof audit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::agentloop {

inline constexpr std::string_view kResolvedProofCarrierSetSchema =
    "tessivane/resolved-proof-carrier-set/v1";
inline constexpr std::string_view kProofCarrierCandidateSchema =
    "tessivane/proof-carrier-candidate/v1";
inline constexpr int64_t kResolvedProofCarrierSetSchemaVersion = 2;

// One runnable test.
struct ResolvedProofCarrierComponent {
  std::string CandidateID;  // "candidate/" and 64 hex digits
  std::string ProofKind;
  std::string RunnerID;
  std::string RunnerRoot;  // relative folder the runner works in, "." for the top
  std::vector<std::string> Command;
  std::string Target;
  std::string TestCaseID;
  std::string TestName;
  std::string TestSource;
  SourceSpan TestSpan;
  std::vector<std::string> CalleeRefs;
  std::vector<std::string> ReachedSymbolIDs;
  std::string EvidencePath;
  std::string EvidenceSHA256;
  std::string EvidenceMode;  // written only when not empty
  std::string ExpectedResult;
  bool RequireGreen = false;
  bool Disabled = false;  // written only when true
  bool Focused = false;   // written only when true
  friend bool operator==(const ResolvedProofCarrierComponent&,
                         const ResolvedProofCarrierComponent&) = default;
};

struct ResolvedProofCarrier {
  std::string ClauseID;
  std::string ProofKind;
  std::vector<ResolvedProofCarrierComponent> Components;
  friend bool operator==(const ResolvedProofCarrier&, const ResolvedProofCarrier&) = default;
};

struct ResolvedProofCarrierSet {
  int64_t SchemaVersion = 0;
  std::string RunID;
  std::string Scope;
  std::string TaskID;
  std::string ContractSealSHA256;
  std::string SnapshotSHA256;
  std::string GuardianAuditSHA256;
  std::vector<ResolvedProofCarrier> Carriers;
  std::string PayloadSHA256;
  friend bool operator==(const ResolvedProofCarrierSet&, const ResolvedProofCarrierSet&) = default;
};

// The normalised component with its candidate id; it need not be runnable.
base::Result<ResolvedProofCarrierComponent> NewProofCarrierCandidate(
    const ResolvedProofCarrierComponent& component);
base::Status ValidateProofCarrierCandidate(const ResolvedProofCarrierComponent& component);
// As NewProofCarrierCandidate, and the component must be runnable.
base::Result<ResolvedProofCarrierComponent> NewResolvedProofCarrierComponent(
    const ResolvedProofCarrierComponent& component);

base::Result<ResolvedProofCarrierSet> NewResolvedProofCarrierSet(
    std::string_view run_id, std::string_view scope, std::string_view task_id,
    std::string_view contract_seal_sha256, std::string_view snapshot_sha256,
    std::string_view guardian_audit_sha256, const std::vector<ResolvedProofCarrier>& carriers);
base::Result<std::string> CanonicalJSON(const ResolvedProofCarrierSet& set);
base::Status ValidateResolvedProofCarrierSet(std::string_view run_id, std::string_view scope,
                                             std::string_view task_id,
                                             std::string_view contract_seal_sha256,
                                             std::string_view snapshot_sha256,
                                             std::string_view guardian_audit_sha256,
                                             const ResolvedProofCarrierSet& set);

base::OrderedJson ToJson(const ResolvedProofCarrierComponent& c);
base::OrderedJson ToJson(const ResolvedProofCarrierSet& set);

namespace detail {

std::string resolvedProofCarrierCandidateID(const ResolvedProofCarrierComponent& component);
base::Status validateResolvedProofCarrierComponentStructure(
    bool require_runnable, const ResolvedProofCarrierComponent& component);
base::Status validateResolvedProofCarrierSetStructure(const ResolvedProofCarrierSet& set);
ResolvedProofCarrierSet normalizeResolvedProofCarrierSet(ResolvedProofCarrierSet set);
ResolvedProofCarrierComponent normalizeResolvedProofCarrierComponent(
    ResolvedProofCarrierComponent component);
std::string normalizeProofCarrierPath(std::string_view path);
bool safeProofCarrierRelativePath(std::string_view path, bool allow_dot);

}  // namespace detail
}  // namespace tessivane::agentloop
