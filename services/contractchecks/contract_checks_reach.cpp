// Rule reach: which files a change reaches, whether it reaches a rule's scope, which rules need
// a verification evaluation, and the labels of a scope of rules.
#include <algorithm>
#include <deque>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/indexer/core/core.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

bool allHexOrDash(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return false;
  return true;
}

bool discharged(const ContractCheck& r) {
  return base::HasPrefix(base::TrimSpace(r.TestName), "discharge:");
}

}  // namespace

std::string normRel(std::string_view path) {
  auto t = base::TrimSpace(path);
  if (t.empty()) return "";
  return base::filepath::Clean(std::string(t));
}

std::unordered_set<std::string> impactedFileSetFromSnapshot(const std::vector<std::string>& files,
                                                            const IndexSnapshot* snapshot) {
  std::unordered_set<std::string> out;
  std::vector<std::string> norm;
  for (const auto& f : files)
    if (auto n = normRel(f); !n.empty()) {
      out.insert(n);
      norm.push_back(n);
    }
  if (snapshot)
    for (const auto& p : indexer::RelatedFilesFromSnapshot(norm, *snapshot))
      if (auto n = normRel(p); !n.empty()) out.insert(n);
  return out;
}

std::unordered_set<std::string> ContractChecksService::impactedFileSetForRoot(
    std::string_view root, const std::vector<std::string>& files) const {
  auto idx = indexerForRoot(root);
  if (!idx) return impactedFileSetFromSnapshot(files, nullptr);
  std::unordered_set<std::string> out;
  for (const auto& f : files)
    if (auto n = normRel(f); !n.empty()) out.insert(n);
  std::vector<std::string> norm(out.begin(), out.end());
  for (const auto& p : idx->RelatedFiles(norm))
    if (auto n = normRel(p); !n.empty()) out.insert(n);
  return out;
}

bool checkTouchesFiles(const std::unordered_set<std::string>& set, const ContractCheck& rule) {
  if (set.empty()) return false;
  if (base::TrimSpace(rule.FilePath).empty() && base::TrimSpace(rule.ScopeID).empty()) return true;
  if (rule.ScopeType == "directory") {
    std::string folder(base::Trim(normRel(rule.ScopeID), "/"));
    for (const auto& f : set) {
      if (folder.empty() || folder == "." || f == folder || base::HasPrefix(f, folder + "/"))
        return true;
    }
    return false;
  }
  if (!rule.FilePath.empty() && set.count(normRel(rule.FilePath))) return true;
  return rule.ScopeType == "file" && set.count(normRel(rule.ScopeID));
}

bool ruleNeedsVerifyEval(const ContractCheck& rule) {
  if (rule.Kind != "rule" || !rule.Enabled) return false;
  if (isExtractedIntentSpec(rule)) return false;
  if (discharged(rule)) return false;
  const std::string& s = rule.Status;
  if (s == "error" || s == "stale" || s == "asserted" || s == "running" || s == "not_run")
    return true;
  if (s == "failing" || s == "warning") {
    if (base::TrimSpace(rule.TestName).empty()) return true;
    return isPreLadderFailureProvenance(storedProvenance(rule.Detail));
  }
  return false;
}

bool ruleNeedsVerifyEvalAfterChange(const ContractCheck& rule) {
  if (ruleNeedsVerifyEval(rule)) return true;
  return (rule.Status == "failing" || rule.Status == "warning") && !isExtractedIntentSpec(rule) &&
         !discharged(rule) && rule.Kind == "rule" && rule.Enabled;
}

std::string persistedRuleEvalLabel(std::string_view file, const std::vector<ruleRunJob>& jobs) {
  std::string f(base::TrimSpace(file));
  if (!f.empty()) {
    std::string label(base::TrimSpace(indexer::core::FileDisplayLabel(f)));
    return label.empty() ? f : label;
  }
  for (const auto& j : jobs)
    if (!j.id.empty()) return j.id;
  return "rules";
}

std::string symbolIDHint(std::string_view id) {
  auto t = base::TrimSpace(id);
  if (auto colon = t.rfind(':'); colon != std::string_view::npos && colon + 1 < t.size()) {
    auto tail = t.substr(colon + 1);
    if (!(tail.size() >= 8 && allHexOrDash(tail))) return std::string(tail);
  }
  if (t.size() >= 8 && allHexOrDash(t)) return "";
  return std::string(t);
}

std::string ContractChecksService::persistedRuleEvalSymbol(std::string_view root,
                                                           const ContractCheck& rule) const {
  if (base::TrimSpace(rule.ScopeType) != "symbol") return "";
  if (auto n = base::TrimSpace(rule.ScopeName); !n.empty()) return std::string(n);
  if (auto [live, ok] = liveSymbolIdentity(root, rule.ScopeID); ok) {
    if (auto n = base::TrimSpace(live.Name); !n.empty()) return std::string(n);
  }
  return symbolIDHint(rule.ScopeID);
}

}  // namespace tessivane::services
