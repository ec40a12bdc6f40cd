// Scope rule runs: prepare a scope (load its rules, settle those that need no model, read the
// source, build the judge window, fit the evidence, pick the chunk size), judge it chunk by
// chunk, settle each rule and hand the outcome to persistence.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

std::string rankKey(const ContractCheck& r) {
  std::string cat = base::ToLower(base::TrimSpace(r.Category));
  char rank = cat == "intent" ? '0' : cat == "functionality" ? '1' : '2';
  std::string k = r.ScopeID;
  k.push_back('\0');
  k.push_back(rank);
  k.push_back('\0');
  k += r.ID;
  return k;
}

std::pair<std::string, std::string> contextOutcome(const base::Context& ctx) {
  return {"error", "contract evaluation context: " +
                       ctx.Err().value_or(base::Error("context canceled")).message()};
}

}  // namespace

void sortSameSymbolExtractedPair(std::vector<ContractCheck>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ContractCheck& a, const ContractCheck& b) {
    return rankKey(a) < rankKey(b);
  });
}

std::pair<std::string, judgeWindow> ContractChecksService::scopeJudgeWindow(
    std::string_view root, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, std::string_view source, std::shared_ptr<fileEvidenceCache> cache) {
  judgeWindow w;
  w.source = std::string(source);
  w.lineStart = 1;
  std::string text(source);
  std::string name;
  int64_t symbolLine = 0;
  std::vector<core::FunctionDependency> deps;
  std::string usedBindings;
  if (scopeType == "symbol") {
    auto [live, ok] = liveSymbolIdentity(root, scopeID);
    if (ok) {
      name = std::string(base::TrimSpace(live.Name));
      symbolLine = live.LineStart;
      auto snap = snapshotForRoot(root);
      auto ev = symbolEvalSourceWith(root, cache.get(), live, snap.get());
      if (ev.ok) {
        if (ev.startLine < 0) {
          w.source = ev.numbered;
          w.lineStart = -1;
        } else {
          w.source = ev.text;
          w.lineStart = static_cast<int>(ev.startLine);
        }
        deps = ev.environment;
        usedBindings = formatUsedBindings(deps);
        text = ev.text;
      } else if (auto sw = symbolSourceWindowWith(root, cache.get(), live); sw.ok) {
        w.lineStart = static_cast<int>(sw.startLine);
      }
    }
  }
  w.evidence.CalleeIntents =
      formatJudgeCalleeIntents(extractedIntentsInFile(root, filePath, scopeID));
  w.evidence.UsedBindings = usedBindings;
  if (scopeType == "symbol" && !name.empty())
    w.evidence = buildJudgeEvidence(base::Context::Background(), cache.get(), root, filePath, name,
                                    scopeID, static_cast<int>(symbolLine), deps);
  return {text, w};
}

judgeWindow ContractChecksService::freshJudgeWindow(const ContractCheck& rule,
                                                    std::string_view source,
                                                    std::string_view language) {
  judgeWindow def;
  def.source = std::string(source);
  def.lineStart = 1;
  std::string root = rule.ProjectRoot.empty() ? projectRoot() : rule.ProjectRoot;
  if (base::TrimSpace(source).empty() || root.empty()) return def;
  auto cache = std::make_shared<fileEvidenceCache>(root);
  auto src = readScopeSourceForValidationAtWith(rule.ScopeType, rule.ScopeID, rule.FilePath, root,
                                                cache.get());
  if (!src || src->source != source) return def;
  auto [text, w] =
      scopeJudgeWindow(root, rule.ScopeType, rule.ScopeID, rule.FilePath, source, cache);
  auto [fitted, ok] = fitJudgeEvidence(modelID(), {rule}, w.source, language, rule.FilePath,
                                       w.lineStart, w.evidence);
  if (!ok) return def;
  w.evidence = fitted;
  return w;
}

std::optional<preparedRuleScope> ContractChecksService::prepareRuleScope(
    std::string_view root, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, const std::vector<ruleRunJob>& jobs,
    std::shared_ptr<fileEvidenceCache> cache) {
  if (jobs.empty() || !repo_) return std::nullopt;
  if (!cache) cache = std::make_shared<fileEvidenceCache>(std::string(root));
  std::vector<ContractCheck> rows;
  std::map<std::string, std::string> prev;
  for (const auto& j : jobs) {
    auto row = repo_->Get(root, j.id);
    if (!row) continue;
    prev[row->ID] = j.prev;
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) return std::nullopt;
  sortSameSymbolExtractedPair(rows);
  rows = settleExtractedIntentSpecs(settleLockRules(rows));
  if (!rows.empty()) {
    std::string readRoot =
        rows.front().ProjectRoot.empty() ? projectRoot() : rows.front().ProjectRoot;
    auto src =
        readScopeSourceForValidationAtWith(scopeType, scopeID, filePath, readRoot, cache.get());
    if (src) {
      preparedRuleScope p;
      p.root = std::string(root);
      p.scope = {std::string(scopeType), std::string(scopeID), std::string(filePath)};
      p.jobs = jobs;
      p.prevByID = prev;
      p.language = src->language;
      auto [text, w] = scopeJudgeWindow(root, scopeType, scopeID, filePath, src->source, cache);
      std::string model = modelID();
      auto [fitted, ok] = fitJudgeEvidence(model, {rows.front()}, w.source, p.language,
                                           rows.front().FilePath, w.lineStart, w.evidence);
      if (ok) w.evidence = fitted;
      p.chunkSize = judgeChunkSizeFor(model, rows, w.source, p.language, rows.front().FilePath,
                                      w.lineStart, w.evidence);
      p.source = text;
      p.window = std::move(w);
      p.checks = std::move(rows);
      return p;
    }
    for (auto& r : rows) {
      ContractCheck c = r;
      c.Status = "error";
      c.Detail = "could not read source: " + src.error().message();
      c.LastRunAt = nowRFC();
      if (auto st = saveRuleVerdictAndSync(c); !st) {
        base::Log("contract checks")
            .Warn("contract checks: persist source-read evaluation error",
                  {{"check_id", c.ID}, {"err", st.error().message()}});
        continue;
      }
      noteRuleEvalOutcome(prev[c.ID], "error", "", c);
    }
  }
  refreshSidecar(scopeType, scopeID, filePath);
  return std::nullopt;
}

std::pair<std::string, std::string> ContractChecksService::evaluateRuleFreshContext(
    const base::Context& ctx, std::string_view prior, std::string_view source,
    std::string_view language, const ContractCheck& rule) {
  if (ctx.Done()) return contextOutcome(ctx);
  if (rule.Source == "lock") return evaluateLockRule(rule);
  if (rule.Source == "private") {
    if (!normalizePrivatePath(rule.ScopeID).empty())
      return {"passing", "This path is hidden from newly created container Agent workspaces."};
    return {"error", "private-file policy path is invalid"};
  }
  if (isExtractedIntentSpec(rule)) return {"asserted", ""};
  judgeWindow w = freshJudgeWindow(rule, source, language);
  auto res = judgeRulesNumberedContextExtra(ctx, modelID(), {rule}, w.source, language,
                                            rule.FilePath, w.lineStart, w.evidence);
  if (ctx.Done()) return contextOutcome(ctx);
  if (res) {
    if (auto it = res->find(rule.ID); it != res->end()) {
      if (it->second.Unavailable) return {"error", it->second.Reason};
      return settleRuleVerdictInWindow(ctx, prior, it->second, rule, language, w);
    }
    return {"error", std::string(errVerdictParse().message())};
  }
  if (res.error().Is(errContractEvidenceTooLarge())) return {"error", res.error().message()};
  return {"error", contractVerdictErrorDetail(res.error())};
}

void ContractChecksService::judgePreparedRuleScope(const base::Context& ctx,
                                                   const preparedRuleScope* scope,
                                                   verifyWriteQueue* queue) {
  if (!scope || scope->checks.empty()) return;
  auto hooks = persistedRuleEvalHooks();
  std::string label = persistedRuleEvalLabel(scope->scope.FilePath, scope->jobs);
  std::string symbol;
  for (const auto& j : scope->jobs)
    if (!j.symbol.empty()) {
      symbol = j.symbol;
      break;
    }
  std::shared_ptr<scopeVerdictTracker> tracker;
  if (queue && hooks.OnRulesDone) {
    auto done = hooks.OnRulesDone;
    std::string file = scope->scope.FilePath;
    tracker = std::make_shared<scopeVerdictTracker>(
        [done, label, file, symbol](int n) { done(label, file, symbol, n); });
  }
  size_t chunk = static_cast<size_t>(std::max(scope->chunkSize, 1));
  for (size_t begin = 0; begin < scope->checks.size(); begin += chunk) {
    std::vector<ContractCheck> rows(
        scope->checks.begin() + static_cast<ptrdiff_t>(begin),
        scope->checks.begin() +
            static_cast<ptrdiff_t>(std::min(begin + chunk, scope->checks.size())));
    if (hooks.OnJudgeStart) hooks.OnJudgeStart();
    auto batch = judgeRulesNumberedContextExtra(ctx, modelID(), rows, scope->window.source,
                                                scope->language, rows.front().FilePath,
                                                scope->window.lineStart, scope->window.evidence);
    if (hooks.OnJudgeDone) hooks.OnJudgeDone();
    bool transient =
        !batch && classifyRuleEvalFailure(contractVerdictErrorDetail(batch.error())) == "transient";
    int counted = 0;
    for (const auto& row : rows) {
      auto started = std::chrono::steady_clock::now();
      std::string prior;
      if (auto it = scope->prevByID.find(row.ID); it != scope->prevByID.end()) prior = it->second;
      std::pair<std::string, std::string> outcome;
      if (transient) {
        outcome = {"error", contractVerdictErrorDetail(batch.error())};
      } else if (!batch || !batch->count(row.ID)) {
        outcome = evaluateRuleFreshContext(ctx, prior, scope->source, scope->language, row);
      } else if (const auto& v = batch->at(row.ID); v.Unavailable) {
        outcome = {"error", v.Reason};
      } else {
        outcome = settleRuleVerdictInWindow(ctx, prior, v, row, scope->language, scope->window);
      }
      std::string fp = ruleSourceFingerprint(scope->source, row.Text);
      if (queue) {
        queueRuleVerdict(queue, tracker, prior, outcome.first, outcome.second, fp, row);
      } else if (auto st = persistRuleVerdict(prior, outcome.first, outcome.second, fp, row); !st) {
        base::Log("contract checks")
            .Warn("contract checks: persist batched rule verdict",
                  {{"check_id", row.ID}, {"err", st.error().message()}});
        continue;
      } else if (isJudgedStatus(outcome.first)) {
        ++counted;
      }
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - started)
                    .count();
      trackEvent("contract_rule_evaluated", base::Json{{"check_id", row.ID},
                                                       {"status", outcome.first},
                                                       {"duration_ms", ms},
                                                       {"has_source_file", true},
                                                       {"batched", batch.has_value()}});
    }
    if (!queue && hooks.OnRulesDone && counted > 0)
      hooks.OnRulesDone(label, scope->scope.FilePath, symbol, counted);
  }
  if (tracker) tracker->seal();
  refreshSidecar(scope->scope.Type, scope->scope.ID, scope->scope.FilePath);
}

void ContractChecksService::runRuleValidationsWithEvidenceGated(
    std::string_view root, std::string_view scopeType, std::string_view scopeID,
    std::string_view filePath, const std::vector<ruleRunJob>& jobs,
    std::shared_ptr<fileEvidenceCache> cache) {
  if (jobs.empty()) return;
  if (!cache) cache = std::make_shared<fileEvidenceCache>(std::string(root));
  auto prepared = prepareRuleScope(root, scopeType, scopeID, filePath, jobs, cache);
  if (prepared) judgePreparedRuleScope(base::Context::Background(), &*prepared, nullptr);
}

}  // namespace tessivane::services
