#include "internal/agentloop/node_runtime.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/compact.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/learnings.h"
#include "internal/agentloop/task_identity.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kConciseLimit = 4000;
constexpr size_t kDiagnosisLimit = 10256;
constexpr size_t kDiagnosisHead = 8000;
constexpr size_t kDiagnosisTail = 2000;
constexpr size_t kPublishedClamp = 16384;

std::string bbString(const nlohmann::json& bb, const std::string& key, bool* ok = nullptr) {
  if (ok) *ok = false;
  if (!bb.is_object()) return "";
  auto it = bb.find(key);
  if (it == bb.end() || !it->is_string()) return "";
  if (ok) *ok = true;
  return it->get<std::string>();
}

}  // namespace

std::string TaskInstancePrefix(std::string_view id) {
  if (id.size() < 3 || id[0] != 't') return "";
  size_t i = 1;
  while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
  if (i == 1 || i >= id.size() || id[i] != '.' || i + 1 >= id.size()) return "";
  return std::string(id.substr(0, i));
}

std::string ExecutionEvidenceBlackboardKey(const Node& node) {
  std::string scope(base::TrimSpace(node.ParentID));
  if (scope.empty()) scope = taskNodePrefix(node.ID);
  if (scope.empty()) scope = "global";
  return "agentloop/execution-evidence:" + scope;
}

std::string interpolate(std::string_view tmpl,
                        const std::vector<std::pair<std::string, std::string>>& vars) {
  std::string out(tmpl);
  for (const auto& [name, value] : vars) {
    out = base::ReplaceAll(out, "{{" + name + "}}", value);
    out = base::ReplaceAll(out, "{{ " + name + " }}", value);
  }
  return out;
}

std::string ResolveTemplateToken(const nlohmann::json& bb, std::string_view token) {
  std::string_view t = base::TrimSpace(token);
  if (!t.starts_with("out:")) return "";
  t.remove_prefix(4);
  const size_t hash = t.find('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 >= t.size()) return "";
  const std::string key(t.substr(0, hash));
  if (key.find_first_of(" \t\r\n{}") != std::string::npos) return "";
  const std::string_view path = t.substr(hash + 1);
  if (!bb.is_object()) return "";
  auto it = bb.find("pub:" + key);
  if (it == bb.end()) return "";
  nlohmann::json v = *it;
  if (v.is_string()) {
    auto parsed = detail::ParseJSON(v.get<std::string>());
    if (!parsed) return "";
    v = std::move(*parsed);
  }
  const nlohmann::json* cur = &v;
  for (std::string_view seg : base::Split(path, ".")) {
    if (!cur->is_object()) return "";
    auto f = cur->find(std::string(seg));
    if (f == cur->end()) return "";
    cur = &*f;
  }
  std::string text;
  if (cur->is_string()) {
    text = cur->get<std::string>();
  } else if (auto m = base::Marshal(*cur)) {
    text = *m;
  }
  if (text.size() <= kPublishedClamp) return text;
  // Head and tail kept around a marker, within the clamp.
  constexpr std::string_view kCut = "\n\u2026\n";
  const size_t keep = kPublishedClamp - kCut.size();
  std::string head(base::TruncateBytes(text, keep / 2));
  std::string_view tail = std::string_view(text).substr(text.size() - (keep - keep / 2));
  while (!tail.empty() && (static_cast<unsigned char>(tail.front()) & 0xC0) == 0x80)
    tail.remove_prefix(1);
  return head + std::string(kCut) + std::string(tail);
}

bool nodeWantsConciseAnswer(const Node& node) {
  if (!node.Spec.is_object()) return false;
  auto it = node.Spec.find("concise");
  return it != node.Spec.end() && it->is_boolean() && it->get<bool>();
}

std::string interpolateRuntimeForNode(Engine& e, std::string_view tmpl, const NodePtr& node) {
  if (tmpl.empty() || tmpl.find("{{") == std::string_view::npos) return std::string(tmpl);
  const nlohmann::json bb = e.BlackboardCopy();
  std::vector<std::pair<std::string, std::string>> vars;
  vars.emplace_back("goal", VisualObjectiveForNode(e.Goal, node.get()));
  vars.emplace_back("run.goal", e.Goal);
  const std::string prefix = node ? taskNodePrefix(node->ID) : "";
  bool ok = false;
  const std::string last_failure = bbString(bb, "flow:last_failure", &ok);
  if (ok &&
      (!node || prefix.empty() || prefix == taskNodePrefix(bbString(bb, "flow:last_failed_node"))))
    vars.emplace_back("evidence", last_failure);
  const std::string ledger = bbString(bb, "flow:failures", &ok);
  if (ok) vars.emplace_back("errors", node ? failureLedgerForNode(ledger, node->ID) : ledger);
  if (node) {
    const std::string ev = bbString(bb, ExecutionEvidenceBlackboardKey(*node), &ok);
    if (ok) vars.emplace_back("execution_evidence", ev);
  }
  if (std::string l = taskLearningsPromptBlock(bb, node); !l.empty())
    vars.emplace_back("task.learnings", l);
  const std::string guidance = bbString(bb, humanGuidanceKeyForNode(node), &ok);
  if (ok) vars.emplace_back("guidance", std::string(base::TrimSpace(guidance)));
  for (const auto& [k, v] : bb.items()) {
    if (!k.starts_with("out:") || !v.is_string()) continue;
    const std::string projection = bbString(bb, "flow:prompt_projection:" + k.substr(4));
    vars.emplace_back(
        k, !projection.empty() ? projection : clampDiagnosisInterpolation(k, v.get<std::string>()));
  }
  std::string out = interpolate(tmpl, vars);
  // Every remaining "{{ ... }}" (no braces inside) resolves to a published value or vanishes.
  std::string result;
  size_t last = 0, i = 0;
  while ((i = out.find("{{", i)) != std::string::npos) {
    size_t j = i + 2;
    while (j < out.size() && out[j] != '{' && out[j] != '}') ++j;
    if (j + 1 >= out.size() || out[j] != '}' || out[j + 1] != '}') {
      ++i;
      continue;
    }
    result.append(out, last, i - last);
    result += ResolveTemplateToken(bb, std::string_view(out).substr(i + 2, j - i - 2));
    last = i = j + 2;
  }
  result.append(out, last);
  return result;
}

std::string clampDiagnosisInterpolation(std::string_view key, std::string_view value) {
  if (key.find("diagnose") == std::string_view::npos || value.size() <= kDiagnosisLimit)
    return std::string(value);
  return std::string(value.substr(0, kDiagnosisHead)) +
         "\n\n[\u2026diagnosis truncated to head+tail for the prompt; the full text is retained "
         "in the run recording\u2026]\n\n" +
         std::string(value.substr(value.size() - kDiagnosisTail));
}

std::string failureLedgerForNode(std::string_view ledger, std::string_view node_id) {
  const std::string prefix = taskNodePrefix(node_id);
  constexpr std::string_view kEntry = "--- attempt ";
  if (prefix.empty() || ledger.find(kEntry) == std::string_view::npos) return std::string(ledger);
  std::vector<std::string> kept;
  for (std::string_view raw : base::Split(ledger, kEntry)) {
    const std::string_view piece = base::TrimSpace(raw);
    if (piece.empty() || piece.find(" ---") == std::string_view::npos) continue;
    const std::string_view header = piece.substr(0, std::min(piece.find('\n'), piece.size()));
    const size_t dot = header.rfind(" \u00b7 ");
    const size_t end = header.rfind(" ---");
    if (dot == std::string_view::npos || end == std::string_view::npos || dot >= end) continue;
    const size_t from = dot + std::string_view(" \u00b7 ").size();
    if (from > end) continue;
    const std::string id(base::TrimSpace(header.substr(from, end - from)));
    if (taskNodePrefix(id) == prefix) kept.push_back(std::string(kEntry) + std::string(piece));
  }
  return base::Join(kept, "\n");
}

std::vector<MemoryRecord> scopedRecalledMemories(const std::vector<MemoryRecord>& records,
                                                 std::string_view run_id,
                                                 std::string_view node_id) {
  const std::string prefix = taskNodePrefix(node_id);
  std::vector<MemoryRecord> out;
  for (const auto& r : records) {
    if (r.RunID != run_id || (!prefix.empty() && taskNodePrefix(r.NodeID) == prefix))
      out.push_back(r);
  }
  return out;
}

std::vector<std::string> touchedPathsFromBlackboard(const nlohmann::json& bb) {
  std::set<std::string> paths;
  if (bb.is_object()) {
    for (const auto& [k, v] : bb.items()) {
      if (!k.starts_with(kTouchedKeyPrefix) || !v.is_array()) continue;
      for (const auto& p : v) {
        if (!p.is_string()) continue;
        std::string c = base::filepath::Clean(p.get<std::string>());
        if (c != ".") paths.insert(std::move(c));
      }
    }
  }
  return {paths.begin(), paths.end()};
}

std::string clampConciseNodeOutput(const Node& node, std::string_view text) {
  if (!nodeWantsConciseAnswer(node) || (node.Output && node.Output->Format == "json") ||
      text.size() <= kConciseLimit)
    return std::string(text);
  return std::string(text.substr(0, kConciseLimit)) +
         "\n\n[truncated by the host: this card's contract is a short answer, and only the "
         "first 4000 characters are carried to the next card]";
}

int64_t blackboardInt(const nlohmann::json& bb, const std::string& key) {
  if (!bb.is_object()) return 0;
  auto it = bb.find(key);
  return it == bb.end() ? 0 : lenientInt(*it);
}

}  // namespace tessivane::agentloop
