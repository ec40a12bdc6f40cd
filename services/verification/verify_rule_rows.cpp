#include "services/verification/verify_rule_rows.h"

#include <map>
#include <optional>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {

std::string extractedRuleID(std::string_view symbolID, std::string_view ruleHash) {
  std::string in = "extracted";
  in.push_back('\0');
  in += symbolID;
  in.push_back('\0');
  in += ruleHash;
  auto digest = base::Sha256(in);
  return "ext_" + base::HexEncode(std::span<const uint8_t>(digest.data(), 12));
}

bool isReusableExtractedVerdict(const data::ContractCheck& row) {
  const std::string& s = row.Status;
  if (s != "passing" && s != "warning" && s != "failing") return false;
  if ((s == "failing" || s == "warning") &&
      isPreLadderFailureProvenance(storedProvenance(row.Detail)))
    return false;
  auto test = base::TrimSpace(row.TestName);
  return test == "judge:rule" || base::HasPrefix(test, "discharge:");
}

bool shouldReuseExtractedVerdict(const extractedEvalSourceFunc& evalSource,
                                 const data::ContractCheck& stored,
                                 const data::ContractCheck& next) {
  if (base::TrimSpace(stored.NodeHash).empty() || stored.NodeHash != next.NodeHash) return false;
  if (!isReusableExtractedVerdict(stored)) return false;
  std::string source = evalSource ? evalSource() : "";
  if (base::TrimSpace(source).empty()) return true;
  if (base::TrimSpace(stored.SourceFingerprint).empty()) return false;
  return stored.SourceFingerprint == ruleSourceFingerprint(source, next.Text);
}

std::vector<data::ContractCheck> extractedRuleRowsLazy(
    std::string_view root, std::string_view symbolID, std::string_view filePath,
    const std::vector<rulegen::ExtractedRule>& rules,
    const std::vector<data::ContractCheck>& stored, const extractedEvalSourceFunc& evalSource) {
  std::map<std::string, const data::ContractCheck*> byHash;
  for (const auto& row : stored)
    if (row.Source == "extracted" && !row.RuleHash.empty()) byHash[row.RuleHash] = &row;
  std::vector<data::ContractCheck> out;
  out.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    data::ContractCheck row;
    row.ProjectRoot = std::string(root);
    row.ScopeType = "symbol";
    row.ScopeID = std::string(symbolID);
    row.FilePath = std::string(filePath);
    row.Kind = "rule";
    row.Text = rule.Claim;
    row.Status = rule.Status == "failing" && !rule.Blocking ? "warning" : rule.Status;
    row.Detail = rule.Detail;
    row.TestName = rule.Checker.empty() ? "" : "discharge:" + rule.Checker;
    row.Position = static_cast<int64_t>(i);
    row.RuleHash = rule.RuleHash;
    row.NodeHash = rule.NodeHash;
    row.Category = rule.Category;
    row.Severity = rule.SeverityLevel;
    row.Blocking = rule.Blocking;
    row.LineStart = rule.LineStart;
    row.LineEnd = rule.LineEnd;
    row.Enabled = true;
    row.Source = "extracted";
    auto it = byHash.find(rule.RuleHash);
    if (it == byHash.end()) {
      row.ID = extractedRuleID(symbolID, rule.RuleHash);
      out.push_back(std::move(row));
      continue;
    }
    const data::ContractCheck& old = *it->second;
    row.ID = old.ID;
    row.CreatedAt = old.CreatedAt;
    row.Enabled = old.Enabled && old.Dismissal.empty();
    row.Dismissal = old.Dismissal;
    row.DismissedAt = old.DismissedAt;
    row.DismissedBy = old.DismissedBy;
    row.DismissalRunID = old.DismissalRunID;
    row.DismissalReason = old.DismissalReason;
    if (shouldReuseExtractedVerdict(evalSource, old, row)) {
      row.Status = old.Status;
      row.Detail = old.Detail;
      row.TestName = old.TestName;
      row.SourceFingerprint = old.SourceFingerprint;
      row.LastRunAt = old.LastRunAt;
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<rulegen::ExtractedRule> overlayExtractedRowStatus(
    const std::vector<rulegen::ExtractedRule>& rules,
    const std::vector<data::ContractCheck>& rows) {
  std::vector<rulegen::ExtractedRule> out = rules;
  std::map<std::string, const data::ContractCheck*> byHash;
  for (const auto& row : rows)
    if (!row.RuleHash.empty()) byHash[row.RuleHash] = &row;
  for (auto& rule : out) {
    auto it = byHash.find(rule.RuleHash);
    if (it == byHash.end() || !isReusableExtractedVerdict(*it->second)) continue;
    const std::string& s = it->second->Status;
    if (s == "failing" || s == "passing") {
      rule.Status = s;
    } else if (s == "warning") {
      rule.Status = "failing";
      rule.Blocking = false;
    }
  }
  return out;
}

std::string extractedEvalSource(std::string_view root, std::string_view symbolID,
                                std::string_view filePath, fileEvidenceCache* cache,
                                const indexer::Snapshot* snapshot) {
  if (base::TrimSpace(symbolID).empty() || !snapshot) return "";
  std::string id(symbolID);
  if (auto it = snapshot->SymbolByID.find(id); it != snapshot->SymbolByID.end())
    if (auto ev = symbolEvalSourceWith(root, cache, it->second, snapshot); ev.ok) return ev.text;
  std::string file(filePath);
  const indexer::core::SymbolRecord* found = nullptr;
  if (auto it = snapshot->SymbolsByFile.find(file);
      it != snapshot->SymbolsByFile.end() && !it->second.empty()) {
    for (const auto& s : it->second)
      if (s.SymbolID == id) {
        found = &s;
        break;
      }
  } else {
    for (const auto& s : snapshot->Symbols)
      if (s.FilePath == file && s.SymbolID == id) {
        found = &s;
        break;
      }
  }
  if (!found) return "";
  auto ev = symbolEvalSourceWith(root, cache, *found, snapshot);
  return ev.ok ? ev.text : "";
}

extractedEvalSourceFunc lazyExtractedEvalSource(std::string_view root,
                                                const indexer::Snapshot* snapshot,
                                                std::string_view symbolID,
                                                std::string_view filePath,
                                                fileEvidenceCache* cache) {
  struct state {
    std::string root, symbolID, filePath;
    const indexer::Snapshot* snapshot;
    fileEvidenceCache* cache;
    std::optional<std::string> text;
  };
  auto st = std::make_shared<state>(
      state{std::string(root), std::string(symbolID), std::string(filePath), snapshot, cache, {}});
  return [st] {
    if (!st->text)
      st->text = extractedEvalSource(st->root, st->symbolID, st->filePath, st->cache, st->snapshot);
    return *st->text;
  };
}

}  // namespace tessivane::services
