// What the cards of the contract-rules proof chain share: the scope a card works for and the
// accepted writes that belong to it, the scope's source change set, the artifacts record handed
// from card to card, and the signed receipt that binds each artifact's bytes to its run, scope,
// workspace and proof inputs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/error.h"
#include "internal/verify/attest/attest.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {

inline constexpr std::string_view kContractRulesArtifactDomain =
    "tessivane/contract-rules-artifact/v1";
inline constexpr std::string_view kContractRulesReceiptDomain =
    "tessivane/contract-rules-artifact-receipt/v1";

struct contractRulesScope {
  std::string Scope;
  std::string TaskID;
  bool Aggregate = false;
};

bool isContractRulesTaskID(std::string_view id);
base::Result<contractRulesScope> contractRulesScopeFor(const agentloop::ValidateContext* vc);

struct contractRulesScopeFiles {
  std::vector<std::string> Scope;  // the scope's accepted files
  std::vector<std::string> All;    // every accepted file of the run
};
base::Result<contractRulesScopeFiles> contractRulesAcceptedFilesForScope(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate);
base::Result<std::vector<std::string>> contractRulesStrictTouchedPaths(const std::string& key,
                                                                       const nlohmann::json& value);

struct contractRulesSourceChangeSet {
  std::vector<std::string> ChangedFiles;
  std::vector<std::string> AcceptedFiles;
  RunSourceInventory RunStartInventory;
  RunSourceInventory CurrentInventory;
  std::vector<RunSourceDeltaEntry> Delta;
};
base::Result<contractRulesSourceChangeSet> contractRulesSourceChangeSetForScope(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate);

struct contractRulesArtifacts {
  int64_t SchemaVersion = 0;
  std::string RunID, Scope, TaskID;
  std::string SealedContractPath, SealSHA256;
  std::string SnapshotPath, SnapshotSHA256;
  std::string AuditPath, AuditSHA256;
  std::string CarrierSetPath, CarrierSetSHA256;
  std::string DynamicEvidencePath, DynamicEvidenceSHA256;
  std::string ProofMapPath, ProofMapSHA256, ProofMapReceiptPath;
  std::string SnapshotReceiptPath, AuditReceiptPath, CarrierReceiptPath, DynamicReceiptPath;
};
nlohmann::ordered_json ToJSON(const contractRulesArtifacts& a);
base::Result<contractRulesArtifacts> contractRulesArtifactsFromJSON(const nlohmann::json& j);
base::Result<contractRulesArtifacts> contractRulesArtifactsFor(const agentloop::ValidateContext* vc,
                                                               const std::string& scope,
                                                               const std::string& task_id,
                                                               bool aggregate);
void contractRulesPublishArtifacts(const agentloop::ValidateContext* vc,
                                   contractRulesArtifacts& record);

struct contractRulesArtifactReceipt {
  int64_t SchemaVersion = 0;
  std::string Kind, RunID, Scope, TaskID, Workdir, Artifact, ArtifactSHA256;
  std::string ContractSealSHA256, SnapshotSHA256, AuditSHA256, Signer, Signature;
};
nlohmann::ordered_json ToJSON(const contractRulesArtifactReceipt& r);
// The compact signed payload of a receipt (texts trimmed, workdir canonical, artifact cleaned).
base::Result<std::string> contractRulesArtifactReceiptPayload(
    const contractRulesArtifactReceipt& r);
std::string contractRulesReceiptRelativePath(const std::string& scope, const std::string& kind);

struct contractRulesVerifiedArtifact {
  std::string Path;
  std::string Bytes;
  contractRulesArtifactReceipt Receipt;
};

base::Result<std::string> writeContractRulesArtifactAndReceipt(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const std::string& kind, const std::string& artifact_path,
    const std::string& artifact_bytes, const std::string& seal_sha256,
    const contractRulesSignerSource& signer, const std::string& snapshot_sha256,
    const std::string& audit_sha256);
base::Result<contractRulesVerifiedArtifact> verifyContractRulesArtifactReceipt(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const std::string& kind, const std::string& artifact_path,
    const std::string& receipt_path, const std::string& seal_sha256,
    const std::string& snapshot_sha256, const std::string& audit_sha256,
    const contractRulesSignerSource& signer);
base::Result<contractRulesVerifiedArtifact> validateContractRulesArtifactReceipt(
    const std::string& artifact_dir, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool aggregate, const std::string& kind,
    const std::string& artifact_path, const std::string& run_id, const std::string& seal_sha256,
    const std::string& snapshot_sha256, const std::string& audit_sha256,
    const std::string& signer_public_hex);
base::Result<contractRulesVerifiedArtifact> readVerifiedContractRulesArtifactReceipt(
    const std::string& artifact_dir, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool aggregate, const std::string& kind,
    const std::string& artifact_path, const std::string& run_id, const std::string& seal_sha256,
    const std::string& signer_public_hex);
// (resolved path, bytes) of a regular file inside the artifact folder.
base::Result<std::pair<std::string, std::string>> readContractRulesArtifactBytes(
    const std::string& artifact_dir, const std::string& path, const std::string& label);
base::Status writeContractRulesJSON(const std::string& path, const nlohmann::ordered_json& value);
base::Status writeContractRulesJSONBytes(const std::string& path, std::string_view bytes);
agentloop::ValidationResult contractRulesReceiptFailure(const std::string& validator,
                                                        const contractRulesSignerSource& signer,
                                                        const std::string& context,
                                                        const base::Error& err);

// ---- audit capability of a rule-fix run ----

struct targetRuleBinding {
  std::vector<std::string> CheckIDs;
  std::string Fingerprint;
};
struct targetRuleFixAuditCapability {
  std::string RunID;
  std::vector<std::string> CheckIDs;
  std::string BindingFingerprint;
};
nlohmann::ordered_json ToJSON(const targetRuleFixAuditCapability& c);
std::optional<std::vector<std::string>> canonicalTargetRuleCheckIDs(
    const std::vector<std::string>& ids);
std::optional<targetRuleFixAuditCapability> targetRuleFixAuditCapabilityForRun(
    const std::string& run_id, const std::optional<targetRuleBinding>& binding);
std::optional<targetRuleFixAuditCapability> targetRuleFixAuditCapabilityFromBlackboard(
    const nlohmann::json& value);

// The failure of a fresh contract-rules snapshot, with the disposition it carries.
struct contractRulesSnapshotError : base::ErrorDetail {
  std::string Disposition;
  std::string Detail;
  std::string Error() const { return Detail; }
};
std::string contractRulesSnapshotErrorText(const contractRulesSnapshotError* e);

// ---- the workspace-trust evaluator's receipt signer ----

// One Ed25519 key per installation: "signing.key" in "agentloop/changed-closure" of the
// application data folder, created on first use and cached.
class changedClosureSignerCache {
 public:
  explicit changedClosureSignerCache(std::string key_path = "") : path_(std::move(key_path)) {}
  // The signer of the cache's key path (the installation key when the cache has none).
  std::optional<verify::attest::Signer> Get();
  // The cached signer, whatever the path; else the key at the path loaded or created. A failed
  // load is tried again on the next call.
  std::optional<verify::attest::Signer> signerFor(const std::string& key_path);

 private:
  std::mutex mu_;
  std::string path_;
  std::optional<verify::attest::Signer> signer_;
};
std::optional<verify::attest::Signer> defaultChangedClosureSigner();

// The workspace-trust evaluator wired into the agent-loop service: it certifies a run's changed
// closure from fresh evidence and a signed manifest, re-validates such a certificate, and
// answers the receipt signer of the proof chain.
class changedClosureWorkspaceTrustEvaluator : public WorkspaceTrustEvaluator,
                                              public WorkspaceTrustManifestVerifier,
                                              public contractRulesReceiptSignerProvider {
 public:
  std::function<std::optional<verify::attest::Signer>()> signer = defaultChangedClosureSigner;
  std::optional<verify::attest::Signer> contractRulesReceiptSigner() override {
    return signer ? signer() : std::nullopt;
  }
  // The signer, or "changed closure signing identity is unavailable".
  base::Result<verify::attest::Signer> currentSigner();
  base::Result<WorkspaceTrustReport> EvaluateWorkspaceTrust(
      const base::Context& ctx, const WorkspaceTrustRequest& req) override;
  base::Status ValidateWorkspaceTrustManifest(const base::Context& ctx,
                                              const WorkspaceTrustRequest& req,
                                              const WorkspaceTrustReport& report) override;
};

}  // namespace tessivane::services

namespace tessivane::services {

// ---- small helpers of the proof chain ----

// The text before the first "/" of a clause identifier; "" when there is none or it stands first.
std::string contractRulesClauseTaskID(std::string_view clause_id);
// "proof/" and the first 20 hex digits of the domain hash of the clause identifier and kind.
std::string contractRulesClauseProofID(std::string_view clause_id, std::string_view proof_kind);
// The trimmed clause; "no clause text recorded" when empty; cut to 140 bytes plus "…".
std::string contractRulesClauseSummary(std::string_view clause);
// Trimmed, blanks and repeats dropped, sorted; none for an empty result.
std::optional<std::vector<std::string>> contractRulesCanonicalStrings(
    const std::vector<std::string>& list);
bool contractRulesSameStrings(const std::vector<std::string>& a, const std::vector<std::string>& b);
// workdir/node_modules/.bin/program when the program is a bare name and such a non-folder
// exists; else "".
std::string contractRulesWorkspaceRunnerExecutable(const std::string& workdir,
                                                   const std::string& program);
// Trimmed, one leading "sha256:" removed, at most 12 bytes.
std::string shortSHA(std::string_view text);
// Whether the run's certified-audit set holds the key.
bool contractRulesProjectionAlreadyAudited(const agentloop::ValidateContext* vc,
                                           const std::string& key);
bool contractRulesProjectionReusableForScope(const agentloop::ValidateContext* vc,
                                             const std::string& scope, const std::string& task_id,
                                             bool aggregate, const std::string& snapshot_hash);
void contractRulesRecordAuditedProjection(const agentloop::ValidateContext* vc,
                                          const std::string& hash);

}  // namespace tessivane::services
