#include "internal/agentloop/failure_evidence.h"

#include <algorithm>
#include <set>

#include "internal/agentloop/codec.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/source_guards.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

std::string bbString(const nlohmann::json& bb, const char* key) {
  if (!bb.is_object()) return "";
  auto it = bb.find(key);
  return it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string trimmed(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

bool nonCodeClass(std::string c) {
  if (c == "unsupported_verifier") c = "verification_unavailable";
  return c == "transient" || c == "environment" || c == "stale_index" || c == "oracle_error" ||
         c == "verification_unavailable";
}

}  // namespace

std::optional<Event> latestNodeFailure(Engine& e) {
  const auto log = e.EventLog();
  for (auto it = log.rbegin(); it != log.rend(); ++it)
    if (it->Type == "node_failed") return *it;
  return std::nullopt;
}

bool sameTaskNonCodeFailure(Engine* e, const std::string& node_id, const nlohmann::json& bb) {
  if (!e || !e->Graph) return false;
  const std::string prefix = taskNodePrefix(node_id);
  const std::string last = bbString(bb, "flow:last_failed_node");
  if (prefix.empty() || last.empty() || taskNodePrefix(last) != prefix) return false;
  auto n = e->Graph->Node(last);
  return n && nonCodeClass(trimmed(n->ErrClass));
}

bool sameTaskReviewProtocolFailure(Engine* e, const std::string& node_id,
                                   const nlohmann::json& bb) {
  if (!e || !e->Graph) return false;
  const std::string prefix = taskNodePrefix(node_id);
  if (prefix.empty()) return false;
  const std::string verdict_id = prefix + ".review-verdict";
  if (bbString(bb, "flow:last_failed_node") != verdict_id) return false;
  auto ev = latestNodeFailure(*e);
  if (!ev || ev->NodeID != verdict_id) return false;
  auto n = e->Graph->Node(verdict_id);
  if (!n || n->Kind != "rule" || !n->Outputs.is_object()) return false;
  const auto& evidence = n->Out("evidence");
  if (!evidence.is_string()) return false;
  const std::string ev_text = trimmed(evidence.get<std::string>());
  if (ev_text.empty() || trimmed(ev->Detail) != ev_text ||
      trimmed(bbString(bb, "flow:last_failure")) != ev_text)
    return false;
  const std::string lower = base::ToLower(ev_text);
  for (std::string_view opening : {"review produced no structured verdict;",
                                   "review returned a malformed or missing json verdict;",
                                   "review json has no unambiguous approve/block verdict;",
                                   "review did not return the required json verdict;"})
    if (lower.starts_with(opening)) return true;
  return false;
}

bool reviewActionRequiresStructuredVerdict(Engine* e, const NodePtr& node) {
  if (!e || !e->Graph || !node || node->Agent != "reviewer") return false;
  const std::string perm = node->EffectivePermission();
  if (perm == PermReadWrite || perm == PermFull) return false;
  if (node->ID != "review" && !node->ID.ends_with(".review")) return false;
  const std::string prefix = taskNodePrefix(node->ID);
  auto v = e->Graph->Node(prefix.empty() ? "review-verdict" : prefix + ".review-verdict");
  if (!v || v->Kind != "rule" || v->Spec.is_null() || (v->Spec.is_object() && v->Spec.empty()))
    return false;
  nlohmann::json spec = v->Spec;
  if (spec.is_string()) {
    auto parsed = detail::ParseJSON(spec.get<std::string>());
    if (!parsed) return false;
    spec = std::move(*parsed);
  }
  if (!spec.is_object()) return false;
  auto val = spec.find("validator");
  if (val == spec.end() || !val->is_object()) return false;
  auto t = val->find("type");
  return t != val->end() && t->is_string() && trimmed(t->get<std::string>()) == "review_verdict";
}

std::string sameTaskDeterministicFailureEvidence(Engine* e, const std::string& node_id,
                                                 const nlohmann::json& bb) {
  if (!e || !e->Graph) return "";
  const std::string prefix = taskNodePrefix(node_id);
  const std::string last = bbString(bb, "flow:last_failed_node");
  if (prefix.empty() || taskNodePrefix(last) != prefix) return "";
  std::string kind;
  if (last.ends_with(".test"))
    kind = "test";
  else if (last.ends_with(".rule"))
    kind = "rule";
  else
    return "";
  auto ev = latestNodeFailure(*e);
  if (!ev || ev->NodeID != last) return "";
  auto n = e->Graph->Node(last);
  if (!n || n->Kind != kind || n->Status != StatusFailed || !n->Outputs.is_object()) return "";
  const auto& evidence = n->Out("evidence");
  if (!evidence.is_string()) return "";
  const std::string text = trimmed(evidence.get<std::string>());
  if (text.empty() || text != trimmed(n->LastErr) || text != trimmed(ev->Detail) ||
      text != trimmed(bbString(bb, "flow:last_failure")))
    return "";
  return text;
}

bool deterministicEvidenceNamesWorkspacePath(std::string_view workdir, std::string_view evidence,
                                             std::string_view path) {
  const std::string clean = cleanEvidencePath(path);
  if (clean.empty() || clean == "." || clean == ".." || clean.starts_with("../") ||
      fp::IsAbs(clean))
    return false;
  for (const auto& alias : deterministicEvidencePathAliases(workdir, clean))
    if (planLineExactPathSpanFrom(evidence, alias, 0)) return true;
  return false;
}

std::vector<std::string> deterministicEvidencePathAliases(std::string_view workdir,
                                                          std::string_view path) {
  std::set<std::string> set;
  auto add = [&](std::string_view s) {
    std::string t(base::TrimSpace(s));
    if (!t.empty()) set.insert(std::move(t));
  };
  add(path);
  add("./" + std::string(path));
  for (const auto& s : moduleSpecifierSpellings(workdir, path)) add(s);
  if (!base::TrimSpace(workdir).empty()) {
    if (auto abs = fp::Abs(workdir)) {
      const std::string joined = fp::Join(*abs, std::string(path));
      add(joined);
      if (auto r = resolveAgentExistingPath(joined)) add(*r);
    }
  }
  std::vector<std::string> urls;
  for (const auto& s : set) {
    if (!s.starts_with("/")) continue;
    for (std::string_view scheme : {"file:", "file://", "file://localhost"})
      urls.push_back(std::string(scheme) + s);
  }
  set.insert(urls.begin(), urls.end());
  std::vector<std::string> out(set.begin(), set.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

bool isPlanPathTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '_' || c == '[' || c == ']' || c == '\\';
}

bool planPathEndsAtBoundary(std::string_view text, size_t offset) {
  if (offset >= text.size()) return true;
  const char c = text[offset];
  if (c == '.') return offset + 1 == text.size() || !isPlanPathTokenByte(text[offset + 1]);
  return !isPlanPathTokenByte(c);
}

std::optional<std::pair<size_t, size_t>> planLineExactPathSpanFrom(std::string_view line,
                                                                   std::string_view path,
                                                                   size_t start) {
  if (path.empty()) return std::nullopt;
  size_t from = start;
  while (from <= line.size()) {
    const size_t i = line.find(path, from);
    if (i == std::string_view::npos) return std::nullopt;
    const size_t end = i + path.size();
    if ((i == 0 || !isPlanPathTokenByte(line[i - 1])) && planPathEndsAtBoundary(line, end))
      return std::make_pair(i, end);
    from = i + 1;
  }
  return std::nullopt;
}

}  // namespace tessivane::agentloop
