#include "services/agentloop/workspace_changed_closure.h"

#include <algorithm>
#include <map>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/agentloop/lenient_json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

using agentloop::EvidenceRef;
using agentloop::SourceSnapshot;

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

template <typename T, typename F>
nlohmann::ordered_json listOrNull(const std::vector<T>& list, F f) {
  if (list.empty()) return nullptr;
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : list) out.push_back(f(e));
  return out;
}

nlohmann::ordered_json spanJSON(const agentloop::SourceSpan& s) {
  return agentloop::ToJson(s);
}

nlohmann::ordered_json evidenceJSON(const EvidenceRef& e) {
  auto b = base::Obj()
               .Field("id", e.ID)
               .Field("path", e.Path)
               .Field("sha256", e.SHA256)
               .Field("status", e.Status);
  if (e.Span) b.Field("span", spanJSON(*e.Span));
  return b.Build();
}

nlohmann::ordered_json attestationJSON(const WorkspaceTrustAttestation& a) {
  return base::Obj()
      .Field("workdir", a.Workdir)
      .Field("runId", a.RunID)
      .Field("profile", a.Profile)
      .Field("manifestHash", a.ManifestHash)
      .Field("payloadHash", a.PayloadHash)
      .Field("signature", a.Signature)
      .Field("signer", a.Signer)
      .Build();
}

// The first 19 members.
base::Obj payloadObject(const ChangedClosureManifest& m) {
  base::Obj o;
  o.Field("schemaVersion", m.SchemaVersion)
      .Field("profile", m.Profile)
      .Field("runId", m.RunID)
      .Field("nodeId", m.NodeID)
      .Field("workdir", m.Workdir)
      .Field("changedFiles", m.ChangedFiles ? nlohmann::ordered_json(*m.ChangedFiles)
                                            : nlohmann::ordered_json(nullptr))
      .Field("sourceInventoryDigest", m.SourceInventoryDigest)
      .Field("runStartSourceInventorySha256", m.RunStartSourceInventorySHA256)
      .Field("runSourceInventorySha256", m.RunSourceInventorySHA256)
      .Field("actualSourceDelta",
             listOrNull(m.ActualSourceDelta, [](const auto& e) { return ToJSON(e); }))
      .Field("closureSha256", m.ClosureSHA256)
      .Field("closureFiles",
             listOrNull(m.ClosureFiles, [](const auto& e) { return agentloop::ToJson(e); }))
      .Field("closureSymbols", listOrNull(m.ClosureSymbols,
                                          [](const ChangedClosureSymbol& s) {
                                            return nlohmann::ordered_json{{"id", s.ID},
                                                                          {"path", s.Path},
                                                                          {"nodeHash", s.NodeHash}};
                                          }))
      .Field("sealedContractPath", m.SealedContractPath)
      .Field("sealedContractSha256", m.SealedContractSHA256)
      .Field("proofMapPath", m.ProofMapPath)
      .Field("proofMapSha256", m.ProofMapSHA256)
      .Field("verifierProfile", m.VerifierProfile)
      .Field("evidence", listOrNull(m.Evidence, evidenceJSON));
  return o;
}

base::Result<EvidenceRef> evidenceFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: evidence is not an object");
  EvidenceRef e;
  for (auto [key, field] : {std::pair{"id", &e.ID}, std::pair{"path", &e.Path},
                            std::pair{"sha256", &e.SHA256}, std::pair{"status", &e.Status}})
    if (auto st = lenient::text(j, key, field); !st) return base::Fail(st.error());
  if (const auto* s = lenient::member(j, "span"); s && !s->is_null()) {
    auto span = agentloop::SourceSpanFromJson(*s);
    if (!span) return base::Fail(span.error());
    e.Span = *span;
  }
  return e;
}

std::string sortKey(const EvidenceRef& e) {
  return e.ID + std::string(1, '\0') + e.Path;
}

}  // namespace

nlohmann::ordered_json ToJSON(const ChangedClosureManifest& m) {
  return payloadObject(m)
      .Field("manifestSha256", m.ManifestSHA256)
      .Field("attestation", attestationJSON(m.Attestation))
      .Build();
}

base::Result<ChangedClosureManifest> ChangedClosureManifestFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return base::Fail("json: changed-closure manifest is not an object");
  ChangedClosureManifest m;
  TRY_STATUS(lenient::integer(j, "schemaVersion", &m.SchemaVersion));
  std::pair<std::string_view, std::string*> texts[] = {
      {"profile", &m.Profile},
      {"runId", &m.RunID},
      {"nodeId", &m.NodeID},
      {"workdir", &m.Workdir},
      {"sourceInventoryDigest", &m.SourceInventoryDigest},
      {"runStartSourceInventorySha256", &m.RunStartSourceInventorySHA256},
      {"runSourceInventorySha256", &m.RunSourceInventorySHA256},
      {"closureSha256", &m.ClosureSHA256},
      {"sealedContractPath", &m.SealedContractPath},
      {"sealedContractSha256", &m.SealedContractSHA256},
      {"proofMapPath", &m.ProofMapPath},
      {"proofMapSha256", &m.ProofMapSHA256},
      {"verifierProfile", &m.VerifierProfile},
      {"manifestSha256", &m.ManifestSHA256}};
  for (auto& [key, field] : texts) TRY_STATUS(lenient::text(j, key, field));
  if (const auto* v = lenient::member(j, "changedFiles"); v && !v->is_null()) {
    std::vector<std::string> files;
    TRY_STATUS(lenient::texts(j, "changedFiles", &files));
    m.ChangedFiles = std::move(files);
  }
  TRY_STATUS(lenient::list(j, "actualSourceDelta", &m.ActualSourceDelta,
                           [](const nlohmann::json& e) -> base::Result<RunSourceDeltaEntry> {
                             if (!e.is_object())
                               return base::Fail("json: delta entry is not an object");
                             RunSourceDeltaEntry d;
                             for (auto [key, field] :
                                  {std::pair{"path", &d.Path}, std::pair{"kind", &d.Kind},
                                   std::pair{"beforeSha256", &d.BeforeSHA256},
                                   std::pair{"afterSha256", &d.AfterSHA256}})
                               TRY_STATUS(lenient::text(e, key, field));
                             return d;
                           }));
  TRY_STATUS(lenient::list(j, "closureFiles", &m.ClosureFiles, [](const nlohmann::json& e) {
    return agentloop::SourceSnapshotFromJson(e);
  }));
  TRY_STATUS(lenient::list(j, "closureSymbols", &m.ClosureSymbols,
                           [](const nlohmann::json& e) -> base::Result<ChangedClosureSymbol> {
                             if (!e.is_object()) return base::Fail("json: symbol is not an object");
                             ChangedClosureSymbol s;
                             for (auto [key, field] :
                                  {std::pair{"id", &s.ID}, std::pair{"path", &s.Path},
                                   std::pair{"nodeHash", &s.NodeHash}})
                               TRY_STATUS(lenient::text(e, key, field));
                             return s;
                           }));
  TRY_STATUS(lenient::list(j, "evidence", &m.Evidence, evidenceFromJSON));
  if (const auto* a = lenient::member(j, "attestation"); a && !a->is_null()) {
    if (!a->is_object()) return base::Fail(lenient::typeError(*a, "attestation"));
    auto& at = m.Attestation;
    for (auto [key, field] :
         {std::pair{"workdir", &at.Workdir}, std::pair{"runId", &at.RunID},
          std::pair{"profile", &at.Profile}, std::pair{"manifestHash", &at.ManifestHash},
          std::pair{"payloadHash", &at.PayloadHash}, std::pair{"signature", &at.Signature},
          std::pair{"signer", &at.Signer}})
      TRY_STATUS(lenient::text(*a, key, field));
  }
  return m;
}

ChangedClosureManifest normalizeChangedClosureManifest(ChangedClosureManifest m) {
  m.Profile = m.Profile.empty() ? std::string(kTrustProfileWholeWorkspace)
                                : normalizeWorkspaceTrustProfile(m.Profile);
  for (auto* f :
       {&m.RunID, &m.NodeID, &m.RunStartSourceInventorySHA256, &m.RunSourceInventorySHA256})
    *f = trim(*f);
  m.Workdir = canonicalTrustWorkspace(m.Workdir);
  if (auto files =
          canonicalChangedClosureFiles(m.ChangedFiles.value_or(std::vector<std::string>{}));
      files && m.ChangedFiles) {
    m.ChangedFiles = std::move(*files);
  } else {
    m.ChangedFiles.reset();
  }
  std::sort(m.ClosureFiles.begin(), m.ClosureFiles.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::sort(m.ClosureSymbols.begin(), m.ClosureSymbols.end(),
            [](const auto& a, const auto& b) { return a.ID < b.ID; });
  std::sort(m.Evidence.begin(), m.Evidence.end(),
            [](const auto& a, const auto& b) { return sortKey(a) < sortKey(b); });
  return m;
}

base::Result<std::string> ChangedClosureManifest::CanonicalPayload() const {
  ChangedClosureManifest m = normalizeChangedClosureManifest(*this);
  if (!isRunSourceInventoryDigest(m.RunStartSourceInventorySHA256) ||
      !isRunSourceInventoryDigest(m.RunSourceInventorySHA256))
    return base::Fail("changed-closure manifest is missing valid run-source provenance");
  if (auto st = validateRunSourceDeltaMatchesChangedFiles(
          m.ActualSourceDelta, m.ChangedFiles.value_or(std::vector<std::string>{}));
      !st)
    return base::Fail(base::Wrap(st.error(), "changed-closure manifest source-delta provenance"));
  auto delta = normalizeRunSourceDelta(m.ActualSourceDelta);
  if (!delta) return base::Fail(delta.error());
  m.ActualSourceDelta = std::move(*delta);
  return base::Marshal(payloadObject(m).Build());
}

base::Status writeChangedClosureManifest(const std::string& path, const ChangedClosureManifest& m) {
  auto bytes = base::MarshalIndent(ToJSON(normalizeChangedClosureManifest(m)));
  if (!bytes) return base::Fail(bytes.error());
  const std::string dir = base::filepath::Dir(path);
  const std::string tmp =
      base::filepath::Join(dir, ".changed-closure-manifest-" + base::RandomHex(8) + ".json");
  struct cleanup {
    std::string p;
    ~cleanup() { (void)base::Remove(p); }
  } remove{tmp};
  TRY_STATUS(base::WriteFile(tmp, *bytes, 0600));
  TRY_STATUS(base::Chmod(tmp, 0600));
  return base::Rename(tmp, path);
}

std::string changedClosureAttestationMessage(std::string_view manifest_hash,
                                             std::string_view workdir, std::string_view run_id) {
  std::string msg = "tessivane/changed-closure-attestation/v1";
  for (std::string_view part : {manifest_hash, workdir, run_id}) {
    msg.push_back('\0');
    msg.append(part);
  }
  msg.push_back('\0');
  msg.append("changed_closure");
  return msg;
}

base::Status signChangedClosureManifest(ChangedClosureManifest& m,
                                        const verify::attest::Signer& signer) {
  m = normalizeChangedClosureManifest(std::move(m));
  auto payload = m.CanonicalPayload();
  if (!payload) return base::Fail(payload.error());
  m.ManifestSHA256 = changedClosureHash(kChangedClosureManifestDomain, *payload);
  const std::string msg = changedClosureAttestationMessage(m.ManifestSHA256, m.Workdir, m.RunID);
  auto [sig, key] = signer.SignBase64(base::AsBytes(msg));
  m.Attestation = WorkspaceTrustAttestation{.Workdir = m.Workdir,
                                            .RunID = m.RunID,
                                            .Profile = m.Profile,
                                            .ManifestHash = m.ManifestSHA256,
                                            .PayloadHash = m.ManifestSHA256,
                                            .Signature = sig,
                                            .Signer = key};
  return base::Ok();
}

base::Result<ChangedClosureManifest> readAndValidateChangedClosureManifest(
    const std::string& artifact_dir, const std::string& path, const std::string& expected_signer) {
  auto resolved = changedClosureArtifactFile(artifact_dir, path, "changed closure manifest");
  if (!resolved) return base::Fail(resolved.error());
  auto bytes = base::ReadFile(*resolved);
  if (!bytes) return base::Fail(bytes.error());
  auto doc = base::DecodeStrict(*bytes);
  if (!doc) return base::Fail(doc.error());
  auto decoded = ChangedClosureManifestFromJSON(*doc);
  if (!decoded) return base::Fail(decoded.error());
  ChangedClosureManifest m = normalizeChangedClosureManifest(std::move(*decoded));
  if (m.SchemaVersion != 2 || m.Profile != kTrustProfileChangedClosure || m.RunID.empty() ||
      m.Workdir.empty() || !isRunSourceInventoryDigest(m.RunStartSourceInventorySHA256) ||
      !isRunSourceInventoryDigest(m.RunSourceInventorySHA256))
    return base::Fail("manifest has invalid schema/profile/run/workdir");
  if (auto st = validateRunSourceDeltaMatchesChangedFiles(
          m.ActualSourceDelta, m.ChangedFiles.value_or(std::vector<std::string>{}));
      !st)
    return base::Fail(base::Wrap(st.error(), "manifest has invalid source-delta provenance"));
  auto payload = m.CanonicalPayload();
  if (!payload) return base::Fail(payload.error());
  if (m.ManifestSHA256.empty() ||
      m.ManifestSHA256 != changedClosureHash(kChangedClosureManifestDomain, *payload))
    return base::Fail("manifest payload hash mismatch");
  const auto& a = m.Attestation;
  if (a.Workdir != m.Workdir || a.RunID != m.RunID || a.Profile != m.Profile ||
      a.ManifestHash != m.ManifestSHA256 || a.PayloadHash != m.ManifestSHA256)
    return base::Fail("manifest attestation does not bind payload identity");
  if (base::TrimSpace(expected_signer).empty() || expected_signer != a.Signer)
    return base::Fail(
        "manifest signer does not match this installation's changed-closure identity");
  const std::string msg = changedClosureAttestationMessage(m.ManifestSHA256, m.Workdir, m.RunID);
  if (!verify::attest::Verify(a.Signer, a.Signature, base::AsBytes(msg)))
    return base::Fail("manifest signature is invalid");
  return m;
}

bool changedClosureManifestMatchesReport(const ChangedClosureManifest& m,
                                         const WorkspaceTrustReport& r) {
  if (m.Profile != kTrustProfileChangedClosure || m.RunID != r.RunID ||
      !sameTrustWorkspace(m.Workdir, r.Workdir) ||
      m.SourceInventoryDigest != r.SourceInventoryDigest ||
      m.RunStartSourceInventorySHA256 != r.RunStartSourceInventorySHA256 ||
      m.RunSourceInventorySHA256 != r.RunSourceInventorySHA256 ||
      m.ClosureSHA256 != r.ClosureSHA256 || m.SealedContractSHA256 != r.SealedContractSHA256 ||
      m.ProofMapSHA256 != r.ProofMapSHA256 || m.VerifierProfile != r.VerifierProfile ||
      m.ActualSourceDelta.size() != r.ActualSourceDelta.size())
    return false;
  for (size_t i = 0; i < m.ActualSourceDelta.size(); ++i) {
    const auto& a = m.ActualSourceDelta[i];
    const auto& b = r.ActualSourceDelta[i];
    if (a.Path != b.Path || a.Kind != b.Kind || a.BeforeSHA256 != b.BeforeSHA256 ||
        a.AfterSHA256 != b.AfterSHA256)
      return false;
  }
  return true;
}

bool changedClosureEvidenceEqual(const std::vector<EvidenceRef>& a,
                                 const std::vector<EvidenceRef>& b) {
  if (a.size() != b.size()) return false;
  std::map<std::string, const EvidenceRef*> byKey;
  for (const auto& e : a)
    if (!byKey.emplace(sortKey(e), &e).second) return false;
  for (const auto& e : b) {
    auto it = byKey.find(sortKey(e));
    if (it == byKey.end()) return false;
    const EvidenceRef& x = *it->second;
    if (x.SHA256 != e.SHA256 || x.Status != e.Status || x.Span != e.Span) return false;
  }
  return true;
}

}  // namespace tessivane::services
