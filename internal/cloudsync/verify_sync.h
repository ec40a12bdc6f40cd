// The verification records the synchronisation exchanges with the back end: signed workspace
// snapshots and attested cache records, with the checks a received one must pass before it is
// stored.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/verify/attest/attest.h"

namespace tessivane::cloudsync {

// The verify-cache key of a record of a shared kind, with "v2" for a blank engine version.
std::string WireCacheKey(std::string_view kind, std::string_view engineVersion,
                         std::string_view contentHash);

// The shared identity of a local cache record.
struct VerifyCacheWireIdentity {
  std::string Kind;     // the shared kind
  std::string Version;  // the engine version, "v2" when blank
  std::string Key;      // the verify-cache key
};

// The shared kind of a local record kind: "verdict" to "verdict", "extraction" to "spec",
// "blob:oracle" to "response"; empty for a kind that is never shared.
std::string sharedVerifyCacheKind(std::string_view localKind);

// The shared identity of a local record; none when its kind is never shared or no key results.
std::optional<VerifyCacheWireIdentity> VerifyCacheIdentity(std::string_view localKind,
                                                           std::string_view engineVersion,
                                                           std::string_view contentHash);

// A verify-cache record as queued for the back end and as its lookup answers: queued records
// carry the local kind and engine version, looked-up ones the shared kind and resolved version.
struct VerifyCacheDoc {
  std::string Kind, ContentHash, EngineVersion;
  std::string Payload;  // bytes
  std::string PayloadHash, Signature, Signer;
  std::string SourceCode, Language, SymbolID;  // optional
  bool operator==(const VerifyCacheDoc&) const = default;
};

// Keys "kind", "contentHash", "engineVersion", "payload" (base64), "payloadHash", "signature",
// "signer", then "sourceCode", "language" and "symbolId" when not empty.
base::OrderedJson ToJson(const VerifyCacheDoc& d);

// The snapshot of a workspace row (root and worktree path blanked) with its files and symbols,
// its summary hash signed over the snapshot statement and, when the symbols carry display
// details, the details hash signed too.
data::VerifyWorkspaceSyncSnapshot SignVerifyWorkspaceSnapshot(
    const std::vector<data::VerifyWorkspaceFile>& files,
    const std::vector<data::VerifyWorkspaceSymbol>& symbols, const verify::attest::Signer& signer,
    data::VerifyWorkspace row);

// The workspace-symbol statement of one symbol of a workspace.
verify::attest::Digest WorkspaceSymbolDigest(std::string_view workspaceID,
                                             const data::VerifyWorkspaceSymbol& s);

// Whether the symbol carries a valid proof for the workspace: signed by `signerKey` (public key
// in hexadecimal) and its signature verifying over the workspace-symbol statement. False for an
// empty key or another signer.
bool hasWorkspaceSymbolProof(std::string_view workspaceID, std::string_view signerKey,
                             const data::VerifyWorkspaceSymbol& s);

// The symbols split, each keeping the input order, into those with a valid proof for the
// workspace and `signerKey` (the first list) and the rest (the second).
std::pair<std::vector<data::VerifyWorkspaceSymbol>, std::vector<data::VerifyWorkspaceSymbol>>
PublishableVerifyWorkspaceSymbols(std::string_view workspaceID, std::string_view signerKey,
                                  const std::vector<data::VerifyWorkspaceSymbol>& symbols);

// Checks a received snapshot against its item key: identity, recomputed hashes, and signatures.
// Only a signer in `trustedSigners` (public keys in hexadecimal) is believed: the key a snapshot
// names for itself proves nothing.
base::Status CheckVerifyWorkspaceSnapshot(std::string_view key,
                                          const data::VerifyWorkspaceSyncSnapshot& snapshot,
                                          const std::set<std::string>& trustedSigners);

// The cache attestation statement of a record.
verify::attest::Digest VerifyCacheDigest(const data::VerifyCacheRecord& r);

// Checks a received cache record against its item key: identity, payload hash, and a cache
// attestation by a trusted signer.
base::Status CheckVerifyCacheRecord(std::string_view key, const data::VerifyCacheRecord& r,
                                    const std::set<std::string>& trustedSigners);

// Checks and stores a received cache record as "server"/"confirmed".
base::Status ApplyVerifyCacheRecord(const data::VerifyWorkspaceRepo& repo, std::string_view root,
                                    std::string_view key, data::VerifyCacheRecord r,
                                    const std::set<std::string>& trustedSigners);

}  // namespace tessivane::cloudsync
