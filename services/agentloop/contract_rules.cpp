#include "services/agentloop/contract_rules.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/paths/folders.h"
#include "services/agentloop/proof_support.h"
#include "services/verify_signer.h"

namespace tessivane::services {

namespace {

const std::set<std::string>& receiptKinds() {
  static const std::set<std::string> k = {"fresh_snapshot", "guardian_audit",
                                          "resolved_proof_carriers", "dynamic_evidence",
                                          "proof_map"};
  return k;
}

base::Status checkKind(const std::string& kind) {
  if (!receiptKinds().contains(kind))
    return base::Fail("unsupported contract/rules artifact receipt kind " + base::Quote(kind));
  return base::Ok();
}

std::string trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

// Case-insensitive member lookup, as Go's decoder matches keys; an exact match wins.
const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!found && base::EqualFold(it.key(), key)) found = &it.value();
  }
  return found;
}

base::Status readStr(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field \"" +
                      std::string(key) + "\" of type string");
  *out = v->get<std::string>();
  return base::Ok();
}
base::Status readInt(const nlohmann::json& obj, std::string_view key, int64_t* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number_integer())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field \"" +
                      std::string(key) + "\" of type int");
  *out = v->get<int64_t>();
  return base::Ok();
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool insideRel(const std::string& rel) {
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../") &&
         !base::filepath::IsAbs(rel);
}

// The output path of a relative file below the canonical artifact folder, parents created with
// mode 0700 and proved not to leave it.
base::Result<std::string> outputFile(const std::string& canonical_dir, const std::string& rel) {
  return changedClosureOutputFile(canonical_dir, rel);
}

const nlohmann::json* bbFind(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return nullptr;
  auto it = vc->Blackboard->find(key);
  return it == vc->Blackboard->end() ? nullptr : &*it;
}

}  // namespace

// ---- scopes ----

bool isContractRulesTaskID(std::string_view id) {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$)");
  return RE2::FullMatch(id, re);
}

base::Result<contractRulesScope> contractRulesScopeFor(const agentloop::ValidateContext* vc) {
  if (!vc || trim(vc->RunID).empty())
    return base::Fail("contract/rules validation requires a run id");
  std::string task;
  if (vc->Node) task = trim(vc->Node->OutputText("task.id"));
  if (task.empty()) return contractRulesScope{"aggregate", "run-finalization", true};
  if (!isContractRulesTaskID(task))
    return base::Fail("task id " + base::Quote(task) +
                      " cannot be used as a contract/rules artifact scope");
  return contractRulesScope{"task-" + task, task, false};
}

base::Result<std::vector<std::string>> contractRulesStrictTouchedPaths(
    const std::string& key, const nlohmann::json& value) {
  if (!value.is_array())
    return base::Fail("accepted write key " + base::Quote(key) +
                      " has an unsupported ledger shape");
  std::vector<std::string> paths;
  for (const auto& e : value) {
    if (!e.is_string())
      return base::Fail("accepted write key " + base::Quote(key) + " contains a non-string path");
    paths.push_back(e.get<std::string>());
  }
  auto canon = canonicalChangedClosureFiles(paths);
  if (!canon)
    return base::Fail(base::Wrap(canon.error(),
                                 "accepted write key " + base::Quote(key) + " has an unsafe path"));
  return *canon;
}

base::Result<contractRulesScopeFiles> contractRulesAcceptedFilesForScope(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate) {
  if (!vc) return base::Fail("contract/rules changed-file scope requires validation context");
  if (!aggregate && (!isContractRulesTaskID(task_id) || scope != "task-" + task_id))
    return base::Fail("contract/rules changed-file scope is not bound to one task");
  if (!vc->Blackboard || !vc->Blackboard->is_object())
    return base::Fail("contract/rules changed-file scope requires the accepted-write ledger");
  const auto& bb = *vc->Blackboard;
  if (!vc->Graph) {
    for (auto it = bb.begin(); it != bb.end(); ++it)
      if (it.key().starts_with("touched:"))
        return base::Fail("accepted write key " + base::Quote(it.key()) +
                          " cannot be attributed without the compiled visual graph");
    return contractRulesScopeFiles{};
  }
  std::vector<std::string> all, mine;
  for (auto it = bb.begin(); it != bb.end(); ++it) {
    const std::string& key = it.key();
    if (!key.starts_with("touched:")) continue;
    const std::string id = key.substr(8);
    if (id.empty())
      return base::Fail("accepted write key " + base::Quote(key) + " has no graph node identity");
    auto node = vc->Graph->Node(id);
    if (!node || node->ID != id)
      return base::Fail("accepted write key " + base::Quote(key) +
                        " cannot be attributed to the compiled visual graph");
    auto paths = contractRulesStrictTouchedPaths(key, it.value());
    if (!paths) return base::Fail(paths.error());
    const std::string node_task = node->OutputText("task.id");
    if (isContractRulesTaskID(node_task)) {
      all.insert(all.end(), paths->begin(), paths->end());
      if (!aggregate && node_task == task_id) mine.insert(mine.end(), paths->begin(), paths->end());
    } else if (aggregate && id == "final-recovery.final-recode") {
      all.insert(all.end(), paths->begin(), paths->end());
    } else {
      return base::Fail("accepted write key " + base::Quote(key) +
                        " is not bound to a stable visual task");
    }
  }
  auto canon_all = canonicalChangedClosureFiles(all);
  if (!canon_all) return base::Fail(canon_all.error());
  if (aggregate) return contractRulesScopeFiles{*canon_all, *canon_all};
  auto canon_mine = canonicalChangedClosureFiles(mine);
  if (!canon_mine) return base::Fail(canon_mine.error());
  return contractRulesScopeFiles{*canon_mine, *canon_all};
}

base::Result<contractRulesSourceChangeSet> contractRulesSourceChangeSetForScope(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate) {
  if (!vc || trim(vc->RunID).empty() || trim(vc->Workdir).empty())
    return base::Fail("source-change provenance requires a run id and workspace");
  auto files = contractRulesAcceptedFilesForScope(vc, scope, task_id, aggregate);
  if (!files) return base::Fail(files.error());
  std::vector<std::string> kept;
  for (const auto& f : files->Scope)
    if (classifyRunSourceInventoryPath(f).second) kept.push_back(f);
  const auto* raw = bbFind(vc, std::string(kRunSourceInventoryBlackboardKey));
  if (!raw)
    return base::Fail(
        "run-start source inventory is missing; this recording predates source-delta provenance "
        "and must be restarted");
  auto start = runSourceInventoryFromBlackboard(*raw, vc->RunID, vc->Workdir);
  if (!start) return base::Fail(base::Wrap(start.error(), "validate run-start source inventory"));
  auto current = captureRunSourceInventory(vc->RunID, vc->Workdir);
  if (!current)
    return base::Fail(base::Wrap(current.error(), "capture current run-source inventory"));
  auto delta = deriveRunSourceDelta(*start, *current);
  if (!delta) return base::Fail(delta.error());
  if (auto st = validateRunSourceDeltaOwned(*delta, files->All, goalNamedPathSet(*vc->Blackboard));
      !st)
    return base::Fail(st.error());
  std::set<std::string> delta_paths;
  for (const auto& d : *delta) delta_paths.insert(d.Path);
  std::vector<std::string> changed;
  for (const auto& f : kept)
    if (delta_paths.contains(f)) changed.push_back(f);
  if (auto st = validateRunSourceDeltaMatchesChangedFiles(*delta, changed); !st)
    return base::Fail(st.error());
  for (const auto& d : *delta)
    if (d.Kind == "deleted")
      return base::Fail("accepted source/config/test deletion " + base::Quote(d.Path) +
                        " cannot be certified without a deletion-proof contract");
  return contractRulesSourceChangeSet{changed, files->All, *start, *current, *delta};
}

// ---- artifacts record ----

nlohmann::ordered_json ToJSON(const contractRulesArtifacts& a) {
  return base::Obj()
      .Field("schemaVersion", a.SchemaVersion)
      .Field("runId", a.RunID)
      .Field("scope", a.Scope)
      .Field("taskId", a.TaskID)
      .FieldOmitEmpty("sealedContractPath", a.SealedContractPath)
      .FieldOmitEmpty("sealSha256", a.SealSHA256)
      .FieldOmitEmpty("snapshotPath", a.SnapshotPath)
      .FieldOmitEmpty("snapshotSha256", a.SnapshotSHA256)
      .FieldOmitEmpty("auditPath", a.AuditPath)
      .FieldOmitEmpty("auditSha256", a.AuditSHA256)
      .FieldOmitEmpty("carrierSetPath", a.CarrierSetPath)
      .FieldOmitEmpty("carrierSetSha256", a.CarrierSetSHA256)
      .FieldOmitEmpty("dynamicEvidencePath", a.DynamicEvidencePath)
      .FieldOmitEmpty("dynamicEvidenceSha256", a.DynamicEvidenceSHA256)
      .FieldOmitEmpty("proofMapPath", a.ProofMapPath)
      .FieldOmitEmpty("proofMapSha256", a.ProofMapSHA256)
      .FieldOmitEmpty("proofMapReceiptPath", a.ProofMapReceiptPath)
      .FieldOmitEmpty("snapshotReceiptPath", a.SnapshotReceiptPath)
      .FieldOmitEmpty("auditReceiptPath", a.AuditReceiptPath)
      .FieldOmitEmpty("carrierReceiptPath", a.CarrierReceiptPath)
      .FieldOmitEmpty("dynamicReceiptPath", a.DynamicReceiptPath)
      .Build();
}

base::Result<contractRulesArtifacts> contractRulesArtifactsFromJSON(const nlohmann::json& j) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal non-object into contractRulesArtifacts");
  contractRulesArtifacts a;
  base::Status st = readInt(j, "schemaVersion", &a.SchemaVersion);
  const std::pair<const char*, std::string*> fields[] = {
      {"runId", &a.RunID},
      {"scope", &a.Scope},
      {"taskId", &a.TaskID},
      {"sealedContractPath", &a.SealedContractPath},
      {"sealSha256", &a.SealSHA256},
      {"snapshotPath", &a.SnapshotPath},
      {"snapshotSha256", &a.SnapshotSHA256},
      {"auditPath", &a.AuditPath},
      {"auditSha256", &a.AuditSHA256},
      {"carrierSetPath", &a.CarrierSetPath},
      {"carrierSetSha256", &a.CarrierSetSHA256},
      {"dynamicEvidencePath", &a.DynamicEvidencePath},
      {"dynamicEvidenceSha256", &a.DynamicEvidenceSHA256},
      {"proofMapPath", &a.ProofMapPath},
      {"proofMapSha256", &a.ProofMapSHA256},
      {"proofMapReceiptPath", &a.ProofMapReceiptPath},
      {"snapshotReceiptPath", &a.SnapshotReceiptPath},
      {"auditReceiptPath", &a.AuditReceiptPath},
      {"carrierReceiptPath", &a.CarrierReceiptPath},
      {"dynamicReceiptPath", &a.DynamicReceiptPath}};
  for (const auto& [k, p] : fields)
    if (st) st = readStr(j, k, p);
  if (!st) return base::Fail(st.error());
  return a;
}

base::Result<contractRulesArtifacts> contractRulesArtifactsFor(const agentloop::ValidateContext* vc,
                                                               const std::string& scope,
                                                               const std::string& task_id, bool) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object())
    return base::Fail("contract/rules artifacts are unavailable before the preceding visible card");
  const auto* raw = bbFind(vc, "contract_rules/" + scope + "/artifacts");
  if (!raw)
    return base::Fail("contract/rules artifacts for " + scope +
                      " are missing from the visible preceding card");
  if (!raw->is_object())
    return base::Fail("contract/rules artifacts for " + scope +
                      " have an unsupported persisted shape");
  auto rec = contractRulesArtifactsFromJSON(*raw);
  if (!rec)
    return base::Fail(base::Wrap(rec.error(), "decode persisted contract/rules artifact handoff"));
  if (rec->SchemaVersion != 2 || rec->RunID != vc->RunID || rec->Scope != scope ||
      rec->TaskID != task_id)
    return base::Fail("contract/rules artifacts for " + scope +
                      " are stale or belong to another run");
  return rec;
}

void contractRulesPublishArtifacts(const agentloop::ValidateContext* vc,
                                   contractRulesArtifacts& record) {
  if (!vc) return;
  record.SchemaVersion = 2;
  vc->SetBlackboard("contract_rules/" + record.Scope + "/artifacts", ToJSON(record));
}

// ---- receipts ----

nlohmann::ordered_json ToJSON(const contractRulesArtifactReceipt& r) {
  return base::Obj()
      .Field("schemaVersion", r.SchemaVersion)
      .Field("kind", r.Kind)
      .Field("runId", r.RunID)
      .Field("scope", r.Scope)
      .Field("taskId", r.TaskID)
      .Field("workdir", r.Workdir)
      .Field("artifact", r.Artifact)
      .Field("artifactSha256", r.ArtifactSHA256)
      .Field("contractSealSha256", r.ContractSealSHA256)
      .FieldOmitEmpty("snapshotSha256", r.SnapshotSHA256)
      .FieldOmitEmpty("auditSha256", r.AuditSHA256)
      .Field("signer", r.Signer)
      .Field("signature", r.Signature)
      .Build();
}

base::Result<std::string> contractRulesArtifactReceiptPayload(
    const contractRulesArtifactReceipt& r) {
  const std::string artifact = trim(r.Artifact);
  return base::Marshal(
      base::Obj()
          .Field("schemaVersion", r.SchemaVersion)
          .Field("kind", trim(r.Kind))
          .Field("runId", trim(r.RunID))
          .Field("scope", trim(r.Scope))
          .Field("taskId", trim(r.TaskID))
          .Field("workdir", canonicalTrustWorkspace(r.Workdir))
          .Field("artifact", artifact.empty() ? "" : base::filepath::Clean(artifact))
          .Field("artifactSha256", trim(r.ArtifactSHA256))
          .Field("contractSealSha256", trim(r.ContractSealSHA256))
          .FieldOmitEmpty("snapshotSha256", trim(r.SnapshotSHA256))
          .FieldOmitEmpty("auditSha256", trim(r.AuditSHA256))
          .Build());
}

std::string contractRulesReceiptRelativePath(const std::string& scope, const std::string& kind) {
  return base::filepath::Join("verification", "contract-rules", scope, "receipts", kind + ".json");
}

base::Result<std::pair<std::string, std::string>> readContractRulesArtifactBytes(
    const std::string& artifact_dir, const std::string& path, const std::string& label) {
  auto dir = canonicalCoverageDir(artifact_dir, "contract/rules artifact directory");
  if (!dir) return base::Fail(dir.error());
  auto resolved = changedClosureArtifactFile(*dir, path, label);
  if (!resolved) return base::Fail(resolved.error());
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", *resolved, errno));
  fdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::Fail(base::PathError("stat", *resolved, errno));
  if (!S_ISREG(opened.st_mode))
    return base::Fail(label + " " + base::Quote(path) + " is not a regular file");
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", *resolved, errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  auto again = base::filepath::EvalSymlinks(*resolved);
  if (!again) return base::Fail(base::Wrap(again.error(), "re-resolve " + label));
  if (base::filepath::Clean(*again) != *resolved || !changedClosurePathContains(*dir, *again))
    return base::Fail(label + " changed or escaped the run artifact directory while being read");
  struct stat now {};
  if (::lstat(resolved->c_str(), &now) != 0 || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino)
    return base::Fail(label + " changed while being read");
  return std::pair<std::string, std::string>{*resolved, std::move(bytes)};
}

base::Status writeContractRulesJSONBytes(const std::string& path, std::string_view bytes) {
  std::string tmpl = base::filepath::Join(base::filepath::Dir(path), ".contract-rules-XXXXXX.json");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemps(buf.data(), 5);
  if (fd < 0) return base::Fail(base::PathError("createtemp", tmpl, errno));
  const std::string tmp(buf.data());
  struct remover {
    std::string p;
    ~remover() { ::unlink(p.c_str()); }
  } cleanup{tmp};
  {
    fdCloser closer{fd};
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", tmp, errno));
      }
      off += static_cast<size_t>(w);
    }
    if (::fchmod(fd, 0600) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return base::Fail(base::PathError("rename", tmp, errno));
  return base::Ok();
}

base::Status writeContractRulesJSON(const std::string& path, const nlohmann::ordered_json& value) {
  auto bytes = base::MarshalIndent(value);
  if (!bytes) return base::Fail(bytes.error());
  return writeContractRulesJSONBytes(path, *bytes);
}

base::Result<contractRulesVerifiedArtifact> readVerifiedContractRulesArtifactReceipt(
    const std::string& artifact_dir, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool, const std::string& kind, const std::string& artifact_path,
    const std::string& run_id, const std::string& seal_sha256,
    const std::string& signer_public_hex) {
  if (auto st = checkKind(kind); !st) return base::Fail(st.error());
  auto dir = canonicalCoverageDir(artifact_dir, "contract/rules artifact directory");
  if (!dir) return base::Fail(dir.error());
  auto ws = canonicalCoverageDir(workspace, "contract/rules workspace");
  if (!ws) return base::Fail(ws.error());
  auto artifact =
      readContractRulesArtifactBytes(*dir, artifact_path, "contract/rules receipt artifact");
  if (!artifact) return base::Fail(artifact.error());
  auto rel = base::filepath::Rel(*dir, artifact->first);
  if (!rel || !insideRel(*rel))
    return base::Fail("contract/rules receipt artifact escapes the run directory");
  auto receipt_file = readContractRulesArtifactBytes(
      *dir, contractRulesReceiptRelativePath(scope, kind), "contract/rules artifact receipt");
  if (!receipt_file) return base::Fail(receipt_file.error());
  auto doc = base::DecodeStrict(receipt_file->second);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "decode contract/rules artifact receipt"));
  if (!doc->is_object())
    return base::Fail("decode contract/rules artifact receipt: json: cannot unmarshal " +
                      std::string(doc->type_name()) + " into receipt");
  contractRulesArtifactReceipt r;
  base::Status st = readInt(*doc, "schemaVersion", &r.SchemaVersion);
  const std::pair<const char*, std::string*> fields[] = {
      {"kind", &r.Kind},
      {"runId", &r.RunID},
      {"scope", &r.Scope},
      {"taskId", &r.TaskID},
      {"workdir", &r.Workdir},
      {"artifact", &r.Artifact},
      {"artifactSha256", &r.ArtifactSHA256},
      {"contractSealSha256", &r.ContractSealSHA256},
      {"snapshotSha256", &r.SnapshotSHA256},
      {"auditSha256", &r.AuditSHA256},
      {"signer", &r.Signer},
      {"signature", &r.Signature}};
  for (const auto& [k, p] : fields)
    if (st) st = readStr(*doc, k, p);
  if (!st) return base::Fail(base::Wrap(st.error(), "decode contract/rules artifact receipt"));
  const bool bound = r.SchemaVersion == 1 && trim(r.Kind) == kind &&
                     trim(r.RunID) == trim(run_id) && trim(r.Scope) == scope &&
                     trim(r.TaskID) == task_id && canonicalTrustWorkspace(r.Workdir) == *ws &&
                     base::filepath::Clean(trim(r.Artifact)) == *rel &&
                     trim(r.ContractSealSHA256) == trim(seal_sha256) &&
                     trim(r.Signer) == trim(signer_public_hex);
  if (!bound)
    return base::Fail(
        "contract/rules artifact receipt is not bound to the expected run, scope, artifact, and "
        "proof inputs");
  if (trim(r.ArtifactSHA256).empty() ||
      trim(r.ArtifactSHA256) != changedClosureHash(kContractRulesArtifactDomain, artifact->second))
    return base::Fail("contract/rules receipt artifact digest does not match verified bytes");
  auto payload = contractRulesArtifactReceiptPayload(r);
  if (!payload) return base::Fail(payload.error());
  const std::string message =
      std::string(kContractRulesReceiptDomain) + std::string(1, '\0') + *payload;
  if (!verify::attest::Verify(trim(r.Signer), trim(r.Signature), base::AsBytes(message)))
    return base::Fail("contract/rules artifact receipt signature is invalid");
  return contractRulesVerifiedArtifact{artifact->first, std::move(artifact->second), r};
}

base::Result<contractRulesVerifiedArtifact> validateContractRulesArtifactReceipt(
    const std::string& artifact_dir, const std::string& workspace, const std::string& scope,
    const std::string& task_id, bool aggregate, const std::string& kind,
    const std::string& artifact_path, const std::string& run_id, const std::string& seal_sha256,
    const std::string& snapshot_sha256, const std::string& audit_sha256,
    const std::string& signer_public_hex) {
  auto v = readVerifiedContractRulesArtifactReceipt(artifact_dir, workspace, scope, task_id,
                                                    aggregate, kind, artifact_path, run_id,
                                                    seal_sha256, signer_public_hex);
  if (!v) return v;
  if (trim(v->Receipt.SnapshotSHA256) != trim(snapshot_sha256) ||
      trim(v->Receipt.AuditSHA256) != trim(audit_sha256))
    return base::Fail(
        "contract/rules artifact receipt is not bound to the expected run, scope, artifact, and "
        "proof inputs");
  return v;
}

base::Result<std::string> writeContractRulesArtifactAndReceipt(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const std::string& kind, const std::string& artifact_path,
    const std::string& artifact_bytes, const std::string& seal_sha256,
    const contractRulesSignerSource& signer_source, const std::string& snapshot_sha256,
    const std::string& audit_sha256) {
  if (!vc || trim(vc->ArtifactDir).empty() || trim(vc->RunID).empty())
    return base::Fail("contract/rules artifact receipt requires run artifact context");
  std::optional<verify::attest::Signer> signer;
  if (signer_source) signer = signer_source();
  if (!signer) return base::Fail("contract/rules artifact receipt signer is unavailable");
  if (auto st = checkKind(kind); !st) return base::Fail(st.error());
  auto dir = canonicalCoverageDir(vc->ArtifactDir, "contract/rules artifact directory");
  if (!dir) return base::Fail(dir.error());
  auto ws = canonicalCoverageDir(vc->Workdir, "contract/rules workspace");
  if (!ws) return base::Fail(ws.error());
  const std::string escapes = "contract/rules receipt artifact escapes the run directory";
  std::string rel = trim(artifact_path);
  if (base::filepath::IsAbs(rel)) {
    const std::string clean = base::filepath::Clean(rel);
    auto r1 = base::filepath::Rel(base::filepath::Clean(trim(vc->ArtifactDir)), clean);
    if (r1 && insideRel(*r1)) {
      rel = *r1;
    } else {
      auto r2 = base::filepath::Rel(*dir, clean);
      if (!r2 || !insideRel(*r2)) return base::Fail(escapes);
      rel = *r2;
    }
  }
  rel = rel.empty() ? "" : base::filepath::Clean(rel);
  if (!insideRel(rel)) return base::Fail(escapes);
  auto artifact_file = outputFile(*dir, rel);
  if (!artifact_file) return base::Fail(artifact_file.error());
  contractRulesArtifactReceipt r{
      .SchemaVersion = 1,
      .Kind = kind,
      .RunID = vc->RunID,
      .Scope = scope,
      .TaskID = task_id,
      .Workdir = *ws,
      .Artifact = rel,
      .ArtifactSHA256 = changedClosureHash(kContractRulesArtifactDomain, artifact_bytes),
      .ContractSealSHA256 = seal_sha256,
      .SnapshotSHA256 = snapshot_sha256,
      .AuditSHA256 = audit_sha256};
  auto payload = contractRulesArtifactReceiptPayload(r);
  if (!payload) return base::Fail(payload.error());
  const std::string message =
      std::string(kContractRulesReceiptDomain) + std::string(1, '\0') + *payload;
  auto [sig, pub] = signer->SignBase64(base::AsBytes(message));
  r.Signature = sig;
  r.Signer = pub;
  auto receipt_file = outputFile(*dir, contractRulesReceiptRelativePath(scope, kind));
  if (!receipt_file) return base::Fail(receipt_file.error());
  if (auto st = writeContractRulesJSONBytes(*artifact_file, artifact_bytes); !st)
    return base::Fail(st.error());
  if (auto st = writeContractRulesJSON(*receipt_file, ToJSON(r)); !st)
    return base::Fail(st.error());
  auto back = validateContractRulesArtifactReceipt(*dir, *ws, scope, task_id, aggregate, kind,
                                                   *artifact_file, vc->RunID, seal_sha256,
                                                   snapshot_sha256, audit_sha256, pub);
  if (!back) return base::Fail(base::Wrap(back.error(), "contract/rules receipt readback"));
  return *receipt_file;
}

base::Result<contractRulesVerifiedArtifact> verifyContractRulesArtifactReceipt(
    const agentloop::ValidateContext* vc, const std::string& scope, const std::string& task_id,
    bool aggregate, const std::string& kind, const std::string& artifact_path,
    const std::string& receipt_path, const std::string& seal_sha256,
    const std::string& snapshot_sha256, const std::string& audit_sha256,
    const contractRulesSignerSource& signer_source) {
  if (!vc || trim(vc->ArtifactDir).empty() || trim(vc->Workdir).empty() || trim(vc->RunID).empty())
    return base::Fail(
        "contract/rules receipt verification requires run artifact and workspace context");
  std::optional<verify::attest::Signer> signer;
  if (signer_source) signer = signer_source();
  if (!signer) return base::Fail("contract/rules artifact receipt signer is unavailable");
  if (trim(receipt_path).empty())
    return base::Fail(kind + " receipt is missing from the visible preceding card");
  auto given =
      changedClosureArtifactFile(vc->ArtifactDir, receipt_path, "contract/rules artifact receipt");
  if (!given) return base::Fail(given.error());
  auto expected =
      changedClosureArtifactFile(vc->ArtifactDir, contractRulesReceiptRelativePath(scope, kind),
                                 "expected contract/rules artifact receipt");
  if (!expected) return base::Fail(expected.error());
  if (*given != *expected)
    return base::Fail(kind + " receipt is not stored at its deterministic run-private path");
  return validateContractRulesArtifactReceipt(
      vc->ArtifactDir, vc->Workdir, scope, task_id, aggregate, kind, artifact_path, vc->RunID,
      seal_sha256, snapshot_sha256, audit_sha256, signer->PublicHex());
}

agentloop::ValidationResult contractRulesReceiptFailure(const std::string& validator,
                                                        const contractRulesSignerSource& signer,
                                                        const std::string& context,
                                                        const base::Error& err) {
  const bool has_signer = signer && signer().has_value();
  return agentloop::ValidationResult{
      .Passed = false,
      .Name = validator,
      .Evidence = trim(context + ": " + err.message()),
      .Disposition = has_signer ? "invalid_attestation" : "verification_unavailable"};
}

// ---- audit capability ----

nlohmann::ordered_json ToJSON(const targetRuleFixAuditCapability& c) {
  return base::Obj()
      .Field("runId", c.RunID)
      .Field("checkIds", c.CheckIDs)
      .Field("bindingFingerprint", c.BindingFingerprint)
      .Build();
}

std::optional<std::vector<std::string>> canonicalTargetRuleCheckIDs(
    const std::vector<std::string>& ids) {
  static const RE2 re(R"(^[A-Za-z0-9][A-Za-z0-9_.:-]{0,191}$)");
  std::set<std::string> out;
  for (const auto& id : ids) {
    const std::string t = trim(id);
    if (!RE2::FullMatch(t, re)) return std::nullopt;
    out.insert(t);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::optional<targetRuleFixAuditCapability> targetRuleFixAuditCapabilityForRun(
    const std::string& run_id, const std::optional<targetRuleBinding>& binding) {
  if (!binding || trim(run_id).empty() || trim(binding->Fingerprint).empty()) return std::nullopt;
  auto ids = canonicalTargetRuleCheckIDs(binding->CheckIDs);
  if (!ids) return std::nullopt;
  return targetRuleFixAuditCapability{trim(run_id), *ids, trim(binding->Fingerprint)};
}

std::optional<targetRuleFixAuditCapability> targetRuleFixAuditCapabilityFromBlackboard(
    const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  targetRuleFixAuditCapability c;
  if (!readStr(value, "runId", &c.RunID) ||
      !readStr(value, "bindingFingerprint", &c.BindingFingerprint))
    return std::nullopt;
  std::vector<std::string> stored;
  if (const auto* ids = member(value, "checkIds"); ids && !ids->is_null()) {
    if (!ids->is_array()) return std::nullopt;
    for (const auto& e : *ids) {
      if (!e.is_string()) return std::nullopt;
      stored.push_back(e.get<std::string>());
    }
  }
  if (trim(c.RunID).empty() || trim(c.BindingFingerprint).empty()) return std::nullopt;
  auto canon = canonicalTargetRuleCheckIDs(stored);
  if (!canon) return std::nullopt;
  std::set<std::string> plain;
  for (const auto& s : stored)
    if (auto t = trim(s); !t.empty()) plain.insert(t);
  if (std::vector<std::string>(plain.begin(), plain.end()) != *canon) return std::nullopt;
  return targetRuleFixAuditCapability{trim(c.RunID), *canon, trim(c.BindingFingerprint)};
}

std::string contractRulesSnapshotErrorText(const contractRulesSnapshotError* e) {
  return e ? e->Detail : "fresh contract/rules snapshot failed";
}

// ---- installation signer ----

std::optional<verify::attest::Signer> changedClosureSignerCache::Get() {
  std::string path = path_;
  if (path.empty()) {
    auto data = paths::AppDataDir();
    if (!data) {
      std::lock_guard lock(mu_);
      return signer_;
    }
    path = base::filepath::Join(*data, "agentloop", "changed-closure", "signing.key");
  }
  return signerFor(path);
}

std::optional<verify::attest::Signer> changedClosureSignerCache::signerFor(
    const std::string& key_path) {
  std::lock_guard lock(mu_);
  if (signer_) return signer_;
  signer_ = loadOrCreateSigner(key_path);
  return signer_;
}

base::Result<verify::attest::Signer> changedClosureWorkspaceTrustEvaluator::currentSigner() {
  std::optional<verify::attest::Signer> s = signer ? signer() : std::nullopt;
  if (!s) return base::Fail("changed closure signing identity is unavailable");
  return *s;
}

std::optional<verify::attest::Signer> defaultChangedClosureSigner() {
  static changedClosureSignerCache cache;
  return cache.Get();
}


}  // namespace tessivane::services

namespace tessivane::services {

namespace {
constexpr std::string_view kCertifiedProjectionsKey =
    "agentloop/guardian-proof-audit/certified-projections";
}

std::string contractRulesClauseTaskID(std::string_view clause_id) {
  const size_t slash = clause_id.find('/');
  if (slash == std::string_view::npos || slash == 0) return "";
  return std::string(clause_id.substr(0, slash));
}

std::string contractRulesClauseProofID(std::string_view clause_id, std::string_view proof_kind) {
  const std::string payload = trim(clause_id) + std::string(1, '\0') + trim(proof_kind);
  const std::string hash = changedClosureHash("tessivane/contract-rules-proof/v2", payload);
  return "proof/" + hash.substr(7, 20);
}

std::string contractRulesClauseSummary(std::string_view clause) {
  const std::string t = trim(clause);
  if (t.empty()) return "no clause text recorded";
  if (t.size() <= 140) return t;
  return t.substr(0, 140) + "\u2026";
}

std::optional<std::vector<std::string>> contractRulesCanonicalStrings(
    const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const auto& s : list)
    if (auto t = trim(s); !t.empty()) out.insert(t);
  if (out.empty()) return std::nullopt;
  return std::vector<std::string>(out.begin(), out.end());
}

bool contractRulesSameStrings(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  return contractRulesCanonicalStrings(a) == contractRulesCanonicalStrings(b);
}

std::string contractRulesWorkspaceRunnerExecutable(const std::string& workdir,
                                                   const std::string& program) {
  if (trim(workdir).empty() || program.empty() || program.find('/') != std::string::npos ||
      program.find('\\') != std::string::npos)
    return "";
  const std::string path = base::filepath::Join(workdir, "node_modules", ".bin", program);
  auto info = base::Stat(path);
  if (!info || info->is_dir) return "";
  return path;
}

std::string shortSHA(std::string_view text) {
  std::string t = trim(text);
  if (t.starts_with("sha256:")) t = t.substr(7);
  return t.substr(0, std::min<size_t>(t.size(), 12));
}

bool contractRulesProjectionAlreadyAudited(const agentloop::ValidateContext* vc,
                                           const std::string& key) {
  if (!vc || trim(key).empty()) return false;
  const auto* set = bbFind(vc, std::string(kCertifiedProjectionsKey));
  if (!set || !set->is_object()) return false;
  auto it = set->find(key);
  return it != set->end() && it->is_boolean() && it->get<bool>();
}

bool contractRulesProjectionReusableForScope(const agentloop::ValidateContext* vc,
                                             const std::string& scope, const std::string& task_id,
                                             bool aggregate, const std::string& snapshot_hash) {
  if (!contractRulesProjectionAlreadyAudited(vc, snapshot_hash)) return false;
  auto rec = contractRulesArtifactsFor(vc, scope, task_id, aggregate);
  return rec && !trim(rec->AuditPath).empty() && !trim(rec->AuditSHA256).empty();
}

void contractRulesRecordAuditedProjection(const agentloop::ValidateContext* vc,
                                          const std::string& hash) {
  if (!vc || trim(hash).empty()) return;
  // One locked read-modify-write of the run's set, so audits of parallel scopes keep each
  // other's entries.
  vc->UpdateBlackboard(std::string(kCertifiedProjectionsKey), [&](const nlohmann::json& current) {
    nlohmann::json next = current.is_object() ? current : nlohmann::json::object();
    next[hash] = true;
    return next;
  });
}

}  // namespace tessivane::services
