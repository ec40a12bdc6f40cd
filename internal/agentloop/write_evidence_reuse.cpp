// Reuse of a coder's prior write, evidence invalidation after a rollback, and the task-owned
// source files a coder may replace after their own compile failure.
#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/failure_evidence.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/task_identity.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

bool canWrite(const Node& n) {
  const std::string p = n.EffectivePermission();
  return p == PermReadWrite || p == PermFull;
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

}  // namespace

bool isSourcePath(std::string_view path) {
  static const std::vector<std::string> kExts = {
      ".c",  ".h",   ".cc",  ".cs",  ".go",  ".js",  ".kt",  ".py",   ".rb",   ".rs",
      ".ts", ".php", ".mjs", ".tsx", ".cpp", ".cjs", ".jsx", ".java", ".swift"};
  const std::string ext = base::ToLower(base::filepath::Ext(path));
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

bool rollbackEvidencePathAffected(const std::string& path, const std::set<std::string>& restored) {
  for (const auto& r : restored)
    if (path == r || path.starts_with(r + "/")) return true;
  return false;
}

std::optional<std::pair<engineWriteEvidence, std::vector<std::string>>> reusablePriorCoderWrite(
    Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved) {
  if (e.Workdir.empty() || node.Agent != "coder" || !canWrite(node) || node.Attempts <= 1 ||
      !hasVisualTaskContract(&task) || approved.empty())
    return std::nullopt;
  const nlohmann::json bb = e.BlackboardCopy();
  if (!sameTaskReviewProtocolFailure(&e, node.ID, bb) && !sameTaskNonCodeFailure(&e, node.ID, bb))
    return std::nullopt;
  auto ev = decodeEngineWriteEvidence(node);
  if (!ev || !coderWriteEvidenceMatchesScope(&e, &node, task, approved, *ev)) return std::nullopt;
  const auto touched_it = bb.find(std::string(kTouchedKeyPrefix) + node.ID);
  const std::set<std::string> touched =
      touched_it == bb.end() ? std::set<std::string>() : pathSet(*touched_it);
  if (touched.empty()) return std::nullopt;
  for (const auto& p : touched)
    if (!ev->Files.contains(p)) return std::nullopt;
  std::vector<std::string> paths;
  for (const auto& [raw, digest] : ev->Files) {
    const std::string p = cleanEvidencePath(raw);
    if (p.empty() || !touched.contains(p) || blank(digest)) return std::nullopt;
    auto now = readCoderWriteDigest(e, p);
    if (!now || !now->Exists || now->Digest != digest) return std::nullopt;
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  return std::make_pair(std::move(*ev), std::move(paths));
}

void invalidateRolledBackCoderWriteEvidence(Engine& e, const std::vector<std::string>& restored) {
  if (!e.Graph || restored.empty()) return;
  const std::set<std::string> paths = taskScopePathSet(restored);
  if (paths.empty()) return;
  const nlohmann::json bb = e.BlackboardCopy();
  for (const NodePtr& n : e.Graph->NodesSorted()) {
    if (n->Agent != "coder" || !n->Outputs.is_object()) continue;
    if (n->Outputs.contains("engine_write_evidence")) {
      NodePtr task = coderWriteTaskNode(e, n);
      auto ev = decodeEngineWriteEvidence(*n);
      if (!ev ||
          !coderWriteEvidenceMatchesScope(&e, n.get(), *task, taskApprovedFiles(task.get()), *ev)) {
        revokeCoderWriteEvidence(e, *n);
        continue;
      }
      n->EraseOutput("reused_prior_write");
      e.SetBlackboard("reused_prior_write:" + n->ID, "");
      std::map<std::string, std::string> kept;
      bool affected = false;
      for (const auto& [p, digest] : ev->Files) {
        if (rollbackEvidencePathAffected(p, paths))
          affected = true;
        else
          kept[p] = digest;
      }
      if (!affected) {
        std::vector<std::string> all;
        for (const auto& [p, _] : ev->Files) all.push_back(p);
        publishCoderWriteProjection(e, *n, all);
        continue;
      }
      if (kept.empty()) {
        revokeCoderWriteEvidence(e, *n);
        continue;
      }
      engineWriteEvidence next = *ev;
      next.Files = kept;
      next.Authorities.clear();
      for (const auto& [p, _] : kept) next.Authorities[p] = ev->Authorities[p];
      next.EvidenceSHA256 =
          engineWriteEvidenceHash(next.Version, next.RunID, next.NodeID, next.TaskID,
                                  next.ScopeSHA256, next.Files, next.Authorities);
      auto text = encodeEngineWriteEvidence(next);
      if (!text) {
        revokeCoderWriteEvidence(e, *n);
        continue;
      }
      n->SetOutput("engine_write_evidence", *text);
      std::vector<std::string> keys;
      for (const auto& [p, _] : kept) keys.push_back(p);
      publishCoderWriteProjection(e, *n, keys);
      continue;
    }
    auto it = bb.find(std::string(kTouchedKeyPrefix) + n->ID);
    if (it == bb.end()) continue;
    for (const auto& p : pathSet(*it)) {
      if (rollbackEvidencePathAffected(p, paths)) {
        revokeCoderWriteEvidence(e, *n);
        break;
      }
    }
  }
}

std::optional<std::map<std::string, std::string>> compilerBackedTaskOwnedSourceReplacements(
    Engine& e, const Node& node, const Node& task, const std::vector<std::string>& approved,
    std::string_view previous_patch_evidence) {
  if (e.Workdir.empty() || node.Agent != "coder" || !canWrite(node) ||
      !hasVisualTaskContract(&task) || approved.empty() || blank(previous_patch_evidence))
    return std::nullopt;
  auto ev = decodeEngineWriteEvidence(node);
  if (!ev || !coderWriteEvidenceMatchesScope(&e, &node, task, approved, *ev)) return std::nullopt;
  const nlohmann::json seeded = e.BlackboardValue("agentloop/protected/seeded-paths");
  if (!seeded.is_object()) return std::nullopt;
  auto records = base::DecodeStrict(previous_patch_evidence);
  if (!records || !records->is_array()) return std::nullopt;
  auto failure = latestNodeFailure(e);
  if (!failure || failure->NodeID != node.ID) return std::nullopt;
  const std::string failure_detail(base::TrimSpace(failure->Detail));
  const std::string last_err(base::TrimSpace(node.LastErr));
  const std::set<std::string> scope = taskScopePathSet(approved);
  std::map<std::string, std::string> out;
  for (const auto& r : *records) {
    if (!r.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = r.find(k);
      return it != r.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (str("stage") != "compile" || str("status") != "failed") continue;
    auto compile = r.find("compile");
    if (compile == r.end() || !compile->is_object()) continue;
    auto ran = compile->find("ran");
    auto code = compile->find("exit_code");
    if (ran == compile->end() || !ran->is_boolean() || !ran->get<bool>() ||
        code == compile->end() || !code->is_number_integer() || code->get<int64_t>() == 0)
      continue;
    const std::string detail(base::TrimSpace(str("detail")));
    if (detail.empty() || detail != failure_detail || detail != last_err) continue;
    auto touched = r.find("touched_files");
    if (touched == r.end() || !touched->is_array()) continue;
    for (const auto& t : *touched) {
      if (!t.is_string()) continue;
      const std::string p = cleanEvidencePath(t.get<std::string>());
      if (p.empty() || !isSourcePath(p) || isTestPath(p) || !scope.contains(p)) continue;
      auto s = seeded.find(p);
      if (s != seeded.end()) continue;
      auto digest = ev->Files.find(p);
      auto auth = ev->Authorities.find(p);
      if (digest == ev->Files.end() || blank(digest->second) || auth == ev->Authorities.end() ||
          auth->second != "task_scope")
        continue;
      out[p] = digest->second;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tessivane::agentloop
