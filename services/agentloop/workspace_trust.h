// The workspace trust gate: turns the trust evaluator's report on the run's workspace, or on the
// closure of the run's changed files, into a verdict. Every missing input, mismatch or incomplete
// report fails closed; an untrusted report may still pass when the architect's deviation review
// waives the objection.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "internal/core/vocabulary.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/run_source_inventory.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

using WorkspaceTrustProfile = std::string;
inline constexpr std::string_view kTrustProfileChangedClosure = "changed_closure";
inline constexpr std::string_view kTrustProfileWholeWorkspace = "whole_workspace";

// "" gives "whole_workspace"; the two profile words are kept when they match exactly; anything
// else gives "" (unsupported).
WorkspaceTrustProfile normalizeWorkspaceTrustProfile(std::string_view profile);

struct WorkspaceTrustRequest {
  std::optional<std::set<std::string>> GoalNamed;
  std::string RunID;
  std::string NodeID;
  WorkspaceTrustProfile Profile;
  std::string Workdir;
  std::string ArtifactDir;
  std::vector<std::string> ChangedFiles;
  std::vector<std::string> AllAcceptedFiles;
  RunSourceInventory RunStartSourceInventory;
  std::optional<core::WorkspaceDeliverableManifest> WorkspaceDeliverableManifest;
  std::string SealedContractPath;
  std::string ProofMapPath;
};

struct WorkspaceTrustAttestation {
  std::string Workdir;       // "workdir"
  std::string RunID;         // "runId"
  std::string Profile;       // "profile"
  std::string ManifestHash;  // "manifestHash"
  std::string PayloadHash;   // "payloadHash"
  std::string Signature;     // "signature"
  std::string Signer;        // "signer"
};

struct WorkspaceTrustReport {
  std::string Status;
  std::string Disposition;
  WorkspaceTrustProfile Profile;
  std::string RunID;
  std::string Workdir;
  int64_t SourceFiles = 0, SupportedFiles = 0;
  int64_t Symbols = 0, Rules = 0;
  int64_t ZeroRuleSymbols = 0, UnsupportedSymbols = 0, UnverifiedSymbols = 0;
  int64_t Verified = 0, Signed = 0;
  int64_t Failed = 0, Pending = 0, Unknown = 0, Unsigned = 0, Stale = 0;
  std::vector<std::string> ChangedFiles;
  int64_t ClosureFiles = 0, ClosureSymbols = 0;
  std::string SourceInventoryDigest;
  std::string RunStartSourceInventorySHA256, RunSourceInventorySHA256;
  std::vector<RunSourceDeltaEntry> ActualSourceDelta;
  std::string ClosureSHA256;
  std::string ProofMapPath, ProofMapSHA256;
  std::string SealedContractPath, SealedContractSHA256;
  std::string VerifierProfile;
  std::string ManifestPath;
  std::string Detail;
  WorkspaceTrustAttestation Attestation;

  bool Trusted() const;
  std::string Summary() const;
};
// The report with its field names as keys.
nlohmann::ordered_json ToJSON(const WorkspaceTrustReport& r);

// The optional second face of an evaluator: re-reads and verifies the signed changed-closure
// manifest behind a report on its own.
class WorkspaceTrustManifestVerifier {
 public:
  virtual ~WorkspaceTrustManifestVerifier() = default;
  virtual base::Status ValidateWorkspaceTrustManifest(const base::Context& ctx,
                                                      const WorkspaceTrustRequest& req,
                                                      const WorkspaceTrustReport& report) = 0;
};

struct WorkspaceTrustArtifacts {
  std::string RunID;
  std::string SealedContractPath;
  std::string ProofMapPath;
};

std::string trustFailureEvidence(const WorkspaceTrustReport& r);
std::vector<std::string> trustArtifactRefs(const WorkspaceTrustReport& r);
// (run identifier, sealed contract path, proof map path, found).
std::tuple<std::string, std::string, std::string, bool> workspaceTrustArtifactsForRun(
    const nlohmann::json& blackboard, const std::string& run_id);

class workspaceTrustValidator : public agentloop::Validator {
 public:
  std::shared_ptr<WorkspaceTrustEvaluator> evaluator;
  WorkspaceTrustProfile profile = std::string(kTrustProfileWholeWorkspace);
  std::shared_ptr<guardian::Guardian> guardian;
  std::string contextMode;

  std::string Name() const override { return "workspace_trust"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};

agentloop::ValidatorRegistry::Factory newWorkspaceTrustValidatorFactory(
    std::shared_ptr<WorkspaceTrustEvaluator> evaluator, std::shared_ptr<guardian::Guardian> g,
    std::string context_mode);

}  // namespace tessivane::services
