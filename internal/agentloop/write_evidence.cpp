#include "internal/agentloop/write_evidence.h"

#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/write_policy.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

constexpr std::string_view kFileDomain = "tessivane/agentloop/coder-write-file/v1";
constexpr std::string_view kScopeDomain = "tessivane/agentloop/coder-write-scope/v1";
constexpr std::string_view kAttestationDomain = "tessivane/agentloop/coder-write-attestation/v1";

const char* const kEvidenceKey = "engine_write_evidence";
const char* const kReusedKey = "reused_prior_write";

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

base::OrderedJson pathTable(const std::map<std::string, std::string>& m) {
  base::OrderedJson t = base::OrderedJson::object();
  for (const auto& [k, v] : m) t[k] = v;  // std::map iterates in byte order
  return t;
}

base::OrderedJson evidenceDocument(const engineWriteEvidence& ev) {
  return base::Obj()
      .Field("version", ev.Version)
      .Field("run_id", ev.RunID)
      .Field("node_id", ev.NodeID)
      .Field("task_id", ev.TaskID)
      .Field("scope_sha256", ev.ScopeSHA256)
      .Field("files", pathTable(ev.Files))
      .Field("authorities", pathTable(ev.Authorities))
      .Field("evidence_sha256", ev.EvidenceSHA256)
      .Build();
}

bool stringTable(const nlohmann::json& j, std::map<std::string, std::string>& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

std::vector<std::string> sortedKeys(const std::map<std::string, std::string>& m) {
  std::vector<std::string> out;
  for (const auto& [k, _] : m) out.push_back(k);
  return out;
}

}  // namespace

bool isCoderWriteAuthority(std::string_view a) {
  return coderWriteAuthorityRank(a) > 0;
}

int coderWriteAuthorityRank(std::string_view a) {
  if (a == "task_scope") return 1;
  if (a == "deterministic_recovery") return 2;
  if (a == "authorized_test_edit") return 3;
  if (a == "project_config") return 4;
  if (a == "workspace") return 5;
  if (a == "architect_override") return 6;
  return 0;
}

std::string coderWriteDigest(std::string_view domain, std::string_view payload) {
  std::string buf(domain);
  buf.push_back('\0');
  buf.append(payload);
  return "sha256:" + base::Sha256Hex(buf);
}

std::string engineWriteFileSHA256(std::string_view bytes) {
  return coderWriteDigest(kFileDomain, bytes);
}

std::set<std::string> pathSet(const nlohmann::json& value) {
  std::set<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (!v.is_string()) continue;
    std::string c = cleanEvidencePath(v.get<std::string>());
    if (!c.empty()) out.insert(std::move(c));
  }
  return out;
}

std::set<std::string> taskScopePathSet(const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    std::string c = cleanEvidencePath(p);
    if (!c.empty()) out.insert(std::move(c));
  }
  return out;
}

std::string coderWriteScopeSHA256(const Engine& e, const Node& node, const Node& task,
                                  const std::vector<std::string>& approved) {
  const base::OrderedJson doc = base::Obj()
                                    .Field("run_goal", e.Goal)
                                    .Field("node_id", node.ID)
                                    .Field("task_id", visualTaskID(&task))
                                    .Field("task_contract", taskAuthoritativeText(&task))
                                    .Field("approved_files", approved)
                                    .Build();
  auto text = base::Marshal(doc);
  return coderWriteDigest(kScopeDomain, text ? *text : "");
}

base::Result<std::string> encodeEngineWriteEvidence(const engineWriteEvidence& ev) {
  return base::Marshal(evidenceDocument(ev));
}

base::Result<std::string> encodeReusedPriorWrite(const reusedPriorWrite& note) {
  std::vector<std::string> paths = note.Paths;
  std::sort(paths.begin(), paths.end());
  return base::Marshal(base::Obj()
                           .Field("reason", note.Reason)
                           .Field("paths", paths)
                           .Field("evidence_sha256", note.EvidenceSHA256)
                           .Build());
}

std::string engineWriteEvidenceHash(int version, const std::string& run_id,
                                    const std::string& node_id, const std::string& task_id,
                                    const std::string& scope,
                                    const std::map<std::string, std::string>& files,
                                    const std::map<std::string, std::string>& authorities) {
  engineWriteEvidence ev{version, run_id, node_id, task_id, scope, files, authorities, ""};
  auto text = encodeEngineWriteEvidence(ev);
  return coderWriteDigest(kAttestationDomain, text ? *text : "");
}

std::string coderWriteAuthorityForPath(std::string_view workdir, std::string_view path,
                                       const std::set<std::string>& approved,
                                       std::string_view deterministic_evidence) {
  const std::string clean = cleanEvidencePath(path);
  if (clean.empty()) return "";
  WriteRequest req;
  req.Workdir = std::string(workdir);
  req.Path = clean;
  req.ApprovedFiles.assign(approved.begin(), approved.end());
  for (const auto& a : approved) req.ApprovedDirs.insert(fp::Dir(a));
  req.DeterministicEvidence = std::string(deterministic_evidence);
  return AuthorizeWrite(req).Authority;
}

void recordAcceptedCoderWriteAuthority(coderWriteAuthorityTable& table, std::string_view path,
                                       std::string_view authority) {
  const std::string clean = cleanEvidencePath(path);
  if (clean.empty() || !isCoderWriteAuthority(authority)) return;
  auto it = table.find(clean);
  const int stored = it == table.end() ? 0 : coderWriteAuthorityRank(it->second);
  if (coderWriteAuthorityRank(authority) >= stored) table[clean] = std::string(authority);
}

base::Status recordAcceptedCoderWrites(const Engine& e, acceptedCoderWriteLedger& ledger,
                                       const std::vector<std::string>& written,
                                       const coderWriteAuthorityTable& authorities) {
  for (const auto& path : taskScopePathSet(written)) {
    auto it = authorities.find(path);
    if (it == authorities.end() || !isCoderWriteAuthority(it->second))
      return base::Fail("engine-accepted write " + base::Quote(path) + " lacks a host authority");
    ASSIGN_OR_RETURN(coderWriteFileState st, readCoderWriteDigest(e, path));
    ledger[path] = {it->second, !st.Exists};
  }
  return base::Ok();
}

base::Result<coderWriteFileState> readCoderWriteDigest(const Engine& e, std::string_view path) {
  auto resolved = safeAgentWorkspacePath(e.Workdir, cleanEvidencePath(path));
  if (!resolved)
    return base::Fail("write evidence path is outside the guarded workspace: " + base::Quote(path));
  auto st = base::Stat(*resolved);
  if (!st) {
    if (base::IsNotExist(st.error())) return coderWriteFileState{};
    return base::Fail(base::Wrap(st.error(), "read write-evidence path " + base::Quote(path)));
  }
  if (!st->is_regular)
    return base::Fail("write-evidence path is not a regular file: " + base::Quote(path));
  auto data = base::ReadFile(*resolved);
  if (!data)
    return base::Fail(base::Wrap(data.error(), "read write-evidence bytes " + base::Quote(path)));
  return coderWriteFileState{engineWriteFileSHA256(*data), true};
}

base::Result<currentCoderWrites> currentCoderWriteDigests(const Engine& e,
                                                          const acceptedCoderWriteLedger& ledger) {
  currentCoderWrites out;
  for (const auto& [raw, w] : ledger) {
    const std::string path = cleanEvidencePath(raw);
    if (path.empty() || !isCoderWriteAuthority(w.Authority))
      return base::Fail("engine-accepted write lacks a valid authority");
    ASSIGN_OR_RETURN(coderWriteFileState st, readCoderWriteDigest(e, path));
    if (w.Deleted) {
      if (st.Exists)
        return base::Fail("engine-accepted delete " + base::Quote(path) +
                          " unexpectedly exists in the guarded workspace");
      out.Deleted.insert(path);
      continue;
    }
    if (!st.Exists)
      return base::Fail("engine-accepted write " + base::Quote(path) +
                        " is unexpectedly missing from the guarded workspace");
    out.Files[path] = st.Digest;
    out.Authorities[path] = w.Authority;
  }
  return out;
}

bool validEngineWriteEvidenceFiles(const engineWriteEvidence& ev) {
  if (ev.Files.empty() || ev.Authorities.size() != ev.Files.size()) return false;
  for (const auto& [path, digest] : ev.Files) {
    if (path.empty() || cleanEvidencePath(path) != path || blank(digest)) return false;
    auto a = ev.Authorities.find(path);
    if (a == ev.Authorities.end() || !isCoderWriteAuthority(a->second)) return false;
  }
  for (const auto& [path, _] : ev.Authorities)
    if (!ev.Files.contains(path)) return false;
  return true;
}

std::optional<engineWriteEvidence> decodeEngineWriteEvidence(const Node& node) {
  const auto& raw = node.Out(kEvidenceKey);
  if (!raw.is_string() || blank(raw.get<std::string>())) return std::nullopt;
  auto doc = base::DecodeStrict(raw.get<std::string>());
  if (!doc || !doc->is_object()) return std::nullopt;
  engineWriteEvidence ev;
  auto str = [&](const char* key, std::string& out) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer() || version->get<int64_t>() != 2)
    return std::nullopt;
  ev.Version = 2;
  if (!str("run_id", ev.RunID) || !str("node_id", ev.NodeID) || !str("task_id", ev.TaskID) ||
      !str("scope_sha256", ev.ScopeSHA256) || !str("evidence_sha256", ev.EvidenceSHA256))
    return std::nullopt;
  if (!stringTable(doc->value("files", nlohmann::json()), ev.Files) ||
      !stringTable(doc->value("authorities", nlohmann::json()), ev.Authorities))
    return std::nullopt;
  if (blank(ev.EvidenceSHA256) || ev.Files.empty()) return std::nullopt;
  if (engineWriteEvidenceHash(ev.Version, ev.RunID, ev.NodeID, ev.TaskID, ev.ScopeSHA256, ev.Files,
                              ev.Authorities) != ev.EvidenceSHA256)
    return std::nullopt;
  return ev;
}

bool coderWriteEvidenceMatchesScope(const Engine* e, const Node* node, const Node& task,
                                    const std::vector<std::string>& approved,
                                    const engineWriteEvidence& ev) {
  if (!e || !node) return false;
  const std::string task_id = visualTaskID(&task);
  if (task_id.empty() || approved.empty()) return false;
  if (ev.RunID != e->RunID || ev.NodeID != node->ID || ev.TaskID != task_id) return false;
  if (ev.ScopeSHA256 != coderWriteScopeSHA256(*e, *node, task, approved)) return false;
  if (!validEngineWriteEvidenceFiles(ev)) return false;
  const auto scope = taskScopePathSet(approved);
  for (const auto& [path, authority] : ev.Authorities)
    if (authority == "task_scope" && !scope.contains(path)) return false;
  return true;
}

base::Result<std::optional<engineWriteEvidence>> priorCoderWriteEvidence(
    const Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved) {
  if (!node.Outputs.is_object() || !node.Outputs.contains(kEvidenceKey))
    return std::optional<engineWriteEvidence>();
  auto ev = decodeEngineWriteEvidence(node);
  if (!ev)
    return base::Fail("engine write evidence is malformed or has an invalid attestation hash");
  if (!validEngineWriteEvidenceFiles(*ev))
    return base::Fail("engine write evidence has an invalid retained path");
  if (!coderWriteEvidenceMatchesScope(&e, &node, task, approved, *ev))
    return std::optional<engineWriteEvidence>();
  return ev;
}

coderWriteAttestation attestCoderWrite(const Engine* e, const Node& node, const Node& task,
                                       const std::vector<std::string>& approved,
                                       const acceptedCoderWriteLedger& ledger) {
  coderWriteAttestation out;
  if (!e || e->Workdir.empty() || node.Agent != "coder" || !hasVisualTaskContract(&task) ||
      approved.empty())
    return out;
  out.Handled = true;
  auto fail = [&](base::Error err) {
    out.Err = std::move(err);
    return out;
  };
  auto prior = priorCoderWriteEvidence(*e, node, task, approved);
  if (!prior) return fail(prior.error());
  auto current = currentCoderWriteDigests(*e, ledger);
  if (!current) return fail(current.error());
  std::map<std::string, std::string> files, authorities;
  if (*prior) {
    for (const auto& [path, digest] : (*prior)->Files) {
      auto a = (*prior)->Authorities.find(path);
      if (cleanEvidencePath(path) != path || path.empty() || a == (*prior)->Authorities.end() ||
          !isCoderWriteAuthority(a->second) || blank(digest))
        return fail(base::Error("engine write evidence has an invalid retained path: " +
                                base::Quote(path)));
      if (current->Deleted.contains(path) || current->Files.contains(path)) continue;
      auto now = readCoderWriteDigest(*e, path);
      if (!now || !now->Exists || now->Digest != digest)
        return fail(base::Error("stale engine write evidence for " + base::Quote(path) +
                                " no longer matches the guarded workspace"));
      files[path] = digest;
      authorities[path] = a->second;
    }
  }
  for (const auto& [path, digest] : current->Files) {
    files[path] = digest;
    authorities[path] = current->Authorities[path];
  }
  if (files.empty()) return out;
  engineWriteEvidence ev{kEngineWriteEvidenceVersion,
                         e->RunID,
                         node.ID,
                         visualTaskID(&task),
                         coderWriteScopeSHA256(*e, node, task, approved),
                         files,
                         authorities,
                         ""};
  ev.EvidenceSHA256 = engineWriteEvidenceHash(ev.Version, ev.RunID, ev.NodeID, ev.TaskID,
                                              ev.ScopeSHA256, ev.Files, ev.Authorities);
  auto text = encodeEngineWriteEvidence(ev);
  if (!text) return fail(text.error());
  out.JSON = std::move(*text);
  out.Paths = sortedKeys(files);
  return out;
}

void publishCoderWriteProjection(Engine& e, Node& node, const std::vector<std::string>& paths) {
  if (!paths.empty()) {
    node.SetOutput("touched", paths);
    e.SetBlackboard(std::string(kTouchedKeyPrefix) + node.ID, paths);
    return;
  }
  node.EraseOutput("touched");
  e.SetBlackboard(std::string(kTouchedKeyPrefix) + node.ID, nlohmann::json::array());
}

std::pair<bool, base::Status> attachCoderWriteEvidence(Engine* e, Node& node, const Node& task,
                                                       const std::vector<std::string>& approved,
                                                       const acceptedCoderWriteLedger& ledger) {
  coderWriteAttestation a = attestCoderWrite(e, node, task, approved, ledger);
  if (!a.Handled) return {false, base::Ok()};
  if (a.Err) {
    node.EraseOutput(kEvidenceKey);
    node.EraseOutput(kReusedKey);
    publishCoderWriteProjection(*e, node, {});
    return {true, base::Fail(*a.Err)};
  }
  if (a.JSON.empty()) {
    node.EraseOutput(kEvidenceKey);
    node.EraseOutput(kReusedKey);
    publishCoderWriteProjection(*e, node, {});
    return {true, base::Ok()};
  }
  node.SetOutput(kEvidenceKey, a.JSON);
  if (!ledger.empty()) node.EraseOutput(kReusedKey);
  publishCoderWriteProjection(*e, node, a.Paths);
  return {true, base::Ok()};
}

void revokeCoderWriteEvidence(Engine& e, Node& node) {
  if (!node.Outputs.is_object()) return;
  node.EraseOutput(kEvidenceKey);
  node.EraseOutput(kReusedKey);
  publishCoderWriteProjection(e, node, {});
  e.SetBlackboard("reused_prior_write:" + node.ID, "");
}

NodePtr coderWriteTaskNode(const Engine& e, const NodePtr& node) {
  NodePtr t = e.Graph ? e.owningTask(node) : nullptr;
  return t ? t : node;
}

}  // namespace tessivane::agentloop
