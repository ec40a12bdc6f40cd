// What the commit of judged outcomes does before it stores them: join each outcome to its
// indexed symbol and to the rules already stored for it, build the rows to upsert, the stale rule
// ids and the signed function rows; and, on the submitting task, precompute the evaluation source
// of outcomes whose stored verdicts may be reused.
#include <algorithm>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "services/verification/verify_rule_rows.h"
#include "services/verification/rule_producer.h"

namespace tessivane::services {

namespace {

std::string noLeadingSlash(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return std::string(p);
}

using checksBySymbol = std::map<std::string, std::vector<data::ContractCheck>>;

// The file's stored checks of scope "symbol", grouped by symbol in stored order.
base::Result<checksBySymbol> storedBySymbol(const data::ContractChecksRepo& repo,
                                            std::string_view root, std::string_view file) {
  ASSIGN_OR_RETURN(auto rows, repo.ListByFile(root, file));
  checksBySymbol out;
  for (auto& c : rows)
    if (c.ScopeType == "symbol") out[c.ScopeID].push_back(std::move(c));
  return out;
}

}  // namespace

bool mayReuseStoredVerdict(const std::vector<rulegen::ExtractedRule>& rules,
                           const std::vector<data::ContractCheck>& stored) {
  if (stored.empty()) return false;
  std::map<std::string, const data::ContractCheck*> byHash;
  for (const auto& c : stored)
    if (c.Source == "extracted" && !c.RuleHash.empty()) byHash[c.RuleHash] = &c;
  for (const auto& r : rules) {
    auto it = byHash.find(r.RuleHash);
    if (it == byHash.end()) continue;
    const auto& c = *it->second;
    if (base::TrimSpace(c.NodeHash).empty() || c.NodeHash != r.NodeHash) continue;
    if (isReusableExtractedVerdict(c)) return true;
  }
  return false;
}

base::Result<oracleReconciliation> RuleProducer::reconcileOracleOutcomes(
    std::string_view root, const std::vector<funcOutcome>& outcomes) const {
  oracleReconciliation out;
  if (outcomes.empty()) return out;
  auto repo = svc ? svc->contractChecksRepo() : nullptr;
  if (!repo) return base::Fail("verify: oracle reconciliation requires contract-checks storage");
  indexer::SnapshotPtr snap = currentSnapshot();
  // Without the pass's cache each evaluation source is read afresh.
  fileEvidenceCache* cache = evidence.get();

  std::vector<const funcOutcome*> sorted;
  sorted.reserve(outcomes.size());
  for (const auto& o : outcomes) sorted.push_back(&o);
  std::stable_sort(sorted.begin(), sorted.end(), [](const funcOutcome* a, const funcOutcome* b) {
    std::string fa = noLeadingSlash(a->filePath), fb = noLeadingSlash(b->filePath);
    if (fa != fb) return fa < fb;
    if (a->start != b->start) return a->start < b->start;
    return a->qualifiedName < b->qualifiedName;
  });

  std::map<std::string, std::vector<indexer::core::SymbolRecord>> symbolsByFile;
  std::map<std::string, checksBySymbol> storedByFile;
  std::set<std::string> handled;
  for (const funcOutcome* o : sorted) {
    std::string file = noLeadingSlash(o->filePath);
    if (!storedByFile.contains(file)) {
      symbolsByFile[file] = symbolsInFile(file, snap.get());
      ASSIGN_OR_RETURN(storedByFile[file], storedBySymbol(*repo, root, file));
    }
    auto j = joinSymbolAt(symbolsByFile[file], o->name, o->start);
    if (!j.ok || !handled.insert(j.id).second) continue;
    const auto& stored = storedByFile[file][j.id];

    extractedEvalSourceFunc evalSource;
    if (o->evalSourceReady) {
      std::string text = o->evalSource;
      evalSource = [text] { return text; };
    } else {
      struct lazy {
        bool done = false;
        std::string text;
      };
      auto memo = std::make_shared<lazy>();
      std::string r(root), id = j.id;
      auto keep = snap;
      evalSource = [memo, r, id, file, cache, keep] {
        if (!memo->done) {
          memo->text = extractedEvalSource(r, id, file, cache, keep.get());
          memo->done = true;
        }
        return memo->text;
      };
    }
    auto rows = extractedRuleRowsLazy(root, j.id, file, o->rules, stored, evalSource);
    std::set<std::string> ids;
    for (const auto& row : rows) {
      ids.insert(row.ID);
      out.upserts.push_back(row);
    }
    for (const auto& c : stored)
      if (c.Source == "extracted" && !ids.contains(c.ID)) out.stale.push_back(c.ID);

    auto overlaid = overlayExtractedRowStatus(o->rules, rows);
    std::map<std::string, bool> enabledByHash;
    std::set<std::string> dismissedHashes;
    for (const auto& row : rows) {
      if (row.Source == "extracted" && !row.RuleHash.empty())
        enabledByHash[row.RuleHash] = row.Enabled;
      if (!row.Dismissal.empty() && !row.RuleHash.empty()) dismissedHashes.insert(row.RuleHash);
    }
    std::vector<rulegen::ExtractedRule> enforced;
    for (const auto& r : overlaid) {
      auto it = enabledByHash.find(r.RuleHash);
      if (it == enabledByHash.end() || it->second) enforced.push_back(r);
    }
    data::VerifyFunction fn = summaryWithEnforcedRules(*o, j.id, file, awaitEval, enforced);
    for (const auto& r : o->rules)
      if (dismissedHashes.contains(r.RuleHash)) --fn.RulesTotal;
    sign(fn, o->rules);
    out.functions.push_back(std::move(fn));
  }
  return out;
}

void RuleProducer::prepareOracleOutcomes(std::string_view root,
                                         std::vector<funcOutcome>& outcomes) const {
  auto repo = svc ? svc->contractChecksRepo() : nullptr;
  if (!repo || outcomes.empty() || !evidence) return;
  indexer::SnapshotPtr snap = currentSnapshot();
  std::map<std::string, checksBySymbol> storedByFile;
  for (auto& o : outcomes) {
    if (o.evalSourceReady || o.rules.empty()) continue;
    std::string file = noLeadingSlash(o.filePath);
    auto j = joinSymbolAt(symbolsInFile(file, snap.get()), o.name, o.start);
    if (!j.ok) continue;
    auto it = storedByFile.find(file);
    if (it == storedByFile.end()) {
      auto loaded = storedBySymbol(*repo, root, file);
      if (!loaded) continue;  // not remembered: the next outcome of the file tries again
      it = storedByFile.emplace(file, std::move(*loaded)).first;
    }
    const auto& stored = it->second[j.id];
    if (!mayReuseStoredVerdict(o.rules, stored)) continue;
    o.evalSource = extractedEvalSource(root, j.id, file, evidence.get(), snap.get());
    o.evalSourceReady = true;
  }
}

}  // namespace tessivane::services
