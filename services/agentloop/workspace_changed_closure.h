// The changed-closure manifest: the signed record of what a workspace-trust certification of an
// agent-loop run's changed closure covered, its canonical payload and self hash, the attestation
// the installation's key signs, and its read-back with every binding checked.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/contract_records.h"
#include "internal/agentloop/proof_map.h"
#include "internal/base/error.h"
#include "internal/verify/attest/attest.h"
#include "services/agentloop/fresh_snapshot.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/workspace_trust.h"

namespace tessivane::services {

inline constexpr std::string_view kChangedClosureManifestDomain =
    "tessivane/changed-closure-manifest/v1";

struct ChangedClosureManifest {
  int64_t SchemaVersion = 0;
  std::string Profile, RunID, NodeID, Workdir;
  std::optional<std::vector<std::string>> ChangedFiles;  // none: written as null
  std::string SourceInventoryDigest, RunStartSourceInventorySHA256, RunSourceInventorySHA256;
  std::vector<RunSourceDeltaEntry> ActualSourceDelta;
  std::string ClosureSHA256;
  std::vector<agentloop::SourceSnapshot> ClosureFiles;
  std::vector<ChangedClosureSymbol> ClosureSymbols;
  std::string SealedContractPath, SealedContractSHA256, ProofMapPath, ProofMapSHA256;
  std::string VerifierProfile;
  std::vector<agentloop::EvidenceRef> Evidence;
  std::string ManifestSHA256;
  WorkspaceTrustAttestation Attestation;

  // The first 19 members of the normalised manifest, compact, the source delta normalised.
  base::Result<std::string> CanonicalPayload() const;
};

nlohmann::ordered_json ToJSON(const ChangedClosureManifest& m);
base::Result<ChangedClosureManifest> ChangedClosureManifestFromJSON(const nlohmann::json& j);

ChangedClosureManifest normalizeChangedClosureManifest(ChangedClosureManifest m);
// Writes the normalised manifest, indented, through a temporary file renamed over the target.
base::Status writeChangedClosureManifest(const std::string& path, const ChangedClosureManifest& m);
base::Result<ChangedClosureManifest> readAndValidateChangedClosureManifest(
    const std::string& artifact_dir, const std::string& path, const std::string& expected_signer);
bool changedClosureManifestMatchesReport(const ChangedClosureManifest& m,
                                         const WorkspaceTrustReport& report);
bool changedClosureEvidenceEqual(const std::vector<agentloop::EvidenceRef>& a,
                                 const std::vector<agentloop::EvidenceRef>& b);
// What the attestation signs: domain, manifest hash, workdir, run id and "changed_closure",
// separated by zero bytes.
std::string changedClosureAttestationMessage(std::string_view manifest_hash,
                                             std::string_view workdir, std::string_view run_id);
// Sets the self hash and signs the attestation of the manifest with the signer.
base::Status signChangedClosureManifest(ChangedClosureManifest& m,
                                        const verify::attest::Signer& signer);

}  // namespace tessivane::services
