#include "internal/cloudsync/verify_sync.h"

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/vekey/vekey.h"

namespace tessivane::cloudsync {

namespace attest = verify::attest;
using base::Status;

namespace {

bool trustedSignature(const std::set<std::string>& trusted, std::string_view signer,
                      std::string_view signature, const attest::Digest& digest) {
  if (!trusted.contains(base::ToLower(signer))) return false;
  return attest::Verify(signer, signature, digest);
}

std::set<std::string> lowered(const std::set<std::string>& keys) {
  std::set<std::string> out;
  for (const auto& k : keys) out.insert(base::ToLower(k));
  return out;
}

}  // namespace

std::string WireCacheKey(std::string_view kind, std::string_view engineVersion,
                         std::string_view contentHash) {
  if (base::TrimSpace(engineVersion).empty()) engineVersion = "v2";
  return vekey::CacheKey(kind, engineVersion, contentHash);
}

std::string sharedVerifyCacheKind(std::string_view localKind) {
  if (localKind == "verdict") return "verdict";
  if (localKind == "extraction") return "spec";
  if (localKind == "blob:oracle") return "response";
  return "";
}

std::optional<VerifyCacheWireIdentity> VerifyCacheIdentity(std::string_view localKind,
                                                           std::string_view engineVersion,
                                                           std::string_view contentHash) {
  VerifyCacheWireIdentity id;
  id.Kind = sharedVerifyCacheKind(localKind);
  if (id.Kind.empty()) return std::nullopt;
  id.Version = base::TrimSpace(engineVersion).empty() ? "v2" : std::string(engineVersion);
  id.Key = vekey::CacheKey(id.Kind, id.Version, contentHash);
  if (id.Key.empty()) return std::nullopt;
  return id;
}

base::OrderedJson ToJson(const VerifyCacheDoc& d) {
  return base::Obj()
      .Field("kind", d.Kind)
      .Field("contentHash", d.ContentHash)
      .Field("engineVersion", d.EngineVersion)
      .Field("payload", base::Base64Encode(d.Payload))
      .Field("payloadHash", d.PayloadHash)
      .Field("signature", d.Signature)
      .Field("signer", d.Signer)
      .FieldOmitEmpty("sourceCode", d.SourceCode)
      .FieldOmitEmpty("language", d.Language)
      .FieldOmitEmpty("symbolId", d.SymbolID)
      .Build();
}

attest::Digest WorkspaceSymbolDigest(std::string_view workspaceID,
                                     const data::VerifyWorkspaceSymbol& s) {
  return attest::canonicalFields(attest::kWorkspaceSymbolDomain,
                                 {workspaceID, s.SymbolID, s.FilePath, s.CodeHash,
                                  s.ContractInputHash, s.ContractHash, s.NodeHash, s.State});
}

bool hasWorkspaceSymbolProof(std::string_view workspaceID, std::string_view signerKey,
                             const data::VerifyWorkspaceSymbol& s) {
  if (base::TrimSpace(signerKey).empty() || !base::EqualFold(s.Signer, signerKey)) return false;
  return attest::Verify(s.Signer, s.Signature, WorkspaceSymbolDigest(workspaceID, s));
}

std::pair<std::vector<data::VerifyWorkspaceSymbol>, std::vector<data::VerifyWorkspaceSymbol>>
PublishableVerifyWorkspaceSymbols(std::string_view workspaceID, std::string_view signerKey,
                                  const std::vector<data::VerifyWorkspaceSymbol>& symbols) {
  std::pair<std::vector<data::VerifyWorkspaceSymbol>, std::vector<data::VerifyWorkspaceSymbol>> out;
  for (const auto& s : symbols) {
    (hasWorkspaceSymbolProof(workspaceID, signerKey, s) ? out.first : out.second).push_back(s);
  }
  return out;
}

data::VerifyWorkspaceSyncSnapshot SignVerifyWorkspaceSnapshot(
    const std::vector<data::VerifyWorkspaceFile>& files,
    const std::vector<data::VerifyWorkspaceSymbol>& symbols, const attest::Signer& signer,
    data::VerifyWorkspace row) {
  row.ProjectRoot.clear();
  row.WorktreePath.clear();
  data::VerifyWorkspaceSyncSnapshot s;
  s.Workspace = std::move(row);
  s.Files = files;
  s.Symbols = symbols;
  const auto& w = s.Workspace;
  s.SummaryHash = data::ComputeVerifyWorkspaceSummaryHash(w);
  std::tie(s.Signature, s.Signer) = signer.SignBase64(attest::WorkspaceSnapshotCanonical(
      w.WorkspaceID, w.BaseRevision, w.InventoryHash, s.SummaryHash, w.LocalGeneration));
  const auto details = data::ComputeVerifyWorkspaceDetailsHash(symbols);
  if (!details.empty()) {
    s.DetailsHash = details;
    s.DetailsSignature = signer
                             .SignBase64(attest::WorkspaceDetailsCanonical(
                                 w.WorkspaceID, w.InventoryHash, details, w.LocalGeneration))
                             .first;
  }
  return s;
}

Status CheckVerifyWorkspaceSnapshot(std::string_view key,
                                    const data::VerifyWorkspaceSyncSnapshot& s,
                                    const std::set<std::string>& trustedSigners) {
  const auto trusted = lowered(trustedSigners);
  const auto& w = s.Workspace;
  if (w.WorkspaceID != key || base::TrimSpace(s.Signer).empty() ||
      base::TrimSpace(s.Signature).empty()) {
    return base::Fail("verify workspace snapshot identity is incomplete");
  }
  const auto [patch, inventory] = data::ComputeVerifyWorkspaceHashes(s.Files, s.Symbols);
  if (!base::EqualFold(patch, w.PatchHash) || !base::EqualFold(inventory, w.InventoryHash)) {
    return base::Fail("verify workspace snapshot inventory mismatch");
  }
  if (!base::EqualFold(data::ComputeVerifyWorkspaceSummaryHash(w), s.SummaryHash)) {
    return base::Fail("verify workspace snapshot summary mismatch");
  }
  if (!trustedSignature(
          trusted, s.Signer, s.Signature,
          attest::WorkspaceSnapshotCanonical(w.WorkspaceID, w.BaseRevision, w.InventoryHash,
                                             s.SummaryHash, w.LocalGeneration))) {
    return base::Fail("verify workspace snapshot signature is invalid");
  }
  for (const auto& sym : s.Symbols) {
    if (!hasWorkspaceSymbolProof(w.WorkspaceID, s.Signer, sym)) {
      return base::Fail(fmt::format("verify workspace symbol proof is invalid: {}", sym.SymbolID));
    }
  }
  const auto details = data::ComputeVerifyWorkspaceDetailsHash(s.Symbols);
  if (!base::EqualFold(details, s.DetailsHash)) {
    return base::Fail("verify workspace snapshot details mismatch");
  }
  if (!details.empty() &&
      !trustedSignature(trusted, s.Signer, s.DetailsSignature,
                        attest::WorkspaceDetailsCanonical(w.WorkspaceID, w.InventoryHash, details,
                                                          w.LocalGeneration))) {
    return base::Fail("verify workspace snapshot details signature is invalid");
  }
  return base::Ok();
}

attest::Digest VerifyCacheDigest(const data::VerifyCacheRecord& r) {
  return attest::canonicalFields(attest::kVerifyCacheDomain,
                                 {r.Kind, r.ContentHash, r.EngineVersion, r.PayloadHash});
}

Status CheckVerifyCacheRecord(std::string_view key, const data::VerifyCacheRecord& r,
                              const std::set<std::string>& trustedSigners) {
  const auto wire = WireCacheKey(r.Kind, r.EngineVersion, r.ContentHash);
  if (r.Kind.empty() || r.ContentHash.empty() || r.Signature.empty() || r.Signer.empty() ||
      wire.empty() || wire != key) {
    return base::Fail("verify cache record identity is incomplete");
  }
  if (!base::EqualFold(base::Sha256Hex(r.Payload), r.PayloadHash)) {
    return base::Fail("verify cache record payload hash mismatch");
  }
  if (!trustedSignature(lowered(trustedSigners), r.Signer, r.Signature, VerifyCacheDigest(r))) {
    return base::Fail("verify cache record signature is invalid");
  }
  return base::Ok();
}

Status ApplyVerifyCacheRecord(const data::VerifyWorkspaceRepo& repo, std::string_view root,
                              std::string_view key, data::VerifyCacheRecord r,
                              const std::set<std::string>& trustedSigners) {
  TRY_STATUS(CheckVerifyCacheRecord(key, r, trustedSigners));
  r.TrustState = "server";
  r.SyncState = "confirmed";
  TRY_STATUS(repo.PutCacheRecords(root, {r}));
  return repo.ConfirmCacheRecords(root, {r});
}

}  // namespace tessivane::cloudsync
