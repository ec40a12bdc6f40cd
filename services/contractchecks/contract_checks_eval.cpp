// Persisted-rule evaluation after a verification pass (a feeder, processor-bound preparers and
// model-bound judges) and the stability audit that re-judges a list of rules in the caller's task.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/llm/llm.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr int kAuditFreshBudget = 40;
constexpr size_t kAuditFailureCap = 8;

std::atomic<int64_t> laneWaitNanos{std::chrono::nanoseconds(std::chrono::seconds(10)).count()};

// Writes one plain log line.
struct lineLogger {
  void Warn(const std::string& line) const { base::LogLine(line); }
};
lineLogger logger() {
  return {};
}

int processorWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) - 2;
  return std::max(n, 2);
}

double round2(double v) {
  return std::round(v * 100.0) / 100.0;
}

}  // namespace

void setVerifierLaneWait(std::chrono::nanoseconds d) {
  laneWaitNanos = d.count();
}

base::Json throughputProps(int64_t items, int64_t files, std::chrono::nanoseconds elapsed) {
  base::Json p = base::Json::object();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  p["duration_ms"] = ms;
  double secs = std::chrono::duration<double>(elapsed).count();
  double msf = std::chrono::duration<double, std::milli>(elapsed).count();
  if (secs > 0) {
    if (items > 0) {
      p["symbols_per_sec"] = round2(static_cast<double>(items) / secs);
      p["ms_per_symbol"] = round2(msf / static_cast<double>(items));
    }
    if (files > 0) {
      p["files_per_sec"] = round2(static_cast<double>(files) / secs);
      p["ms_per_file"] = round2(msf / static_cast<double>(files));
    }
  }
  return p;
}

int ContractChecksService::persistedRuleEvalWidth() const {
  std::shared_lock lk(ruleEvalMu);
  if (ruleEvalConcurrency >= 1 && ruleEvalConcurrency <= 128) return ruleEvalConcurrency;
  return 128;
}

base::Status ContractChecksService::resetIntentVerdict(ContractCheck row) {
  row.Status = "asserted";
  row.Detail.clear();
  row.TestName.clear();
  row.LastRunAt = nowRFC();
  return saveRuleVerdictAndSync(std::move(row));
}

void ContractChecksService::EvaluatePersistedRules(const base::Context& ctx,
                                                   std::string_view root) {
  evaluatePersistedRules(ctx, root, {});
  llm::CloseCloudflareIdleConnections();
}

void ContractChecksService::EvaluatePersistedRulesInFiles(const base::Context& ctx,
                                                          std::string_view root,
                                                          const std::vector<std::string>& files) {
  evaluatePersistedRules(ctx, root, files);
  llm::CloseCloudflareIdleConnections();
}

RuleEvalSummary ContractChecksService::EvaluateAll(const base::Context& ctx) {
  if (!repo_ || !g_) return {};
  auto rows = repo_->ListByProjectRoot(projectRoot());
  if (!rows) return {};
  std::vector<ContractCheck> rules;
  for (auto& r : *rows)
    if (r.Kind == "rule") rules.push_back(std::move(r));
  return evaluateRuleChecks(ctx, rules);
}

void ContractChecksService::evaluatePersistedRules(const base::Context& ctx, std::string_view root,
                                                   const std::vector<std::string>& files) {
  if (!repo_ || !g_) return;
  if (files.empty()) {
    evaluatePersistedRulesIn(ctx, root, nullptr);
    return;
  }
  auto set = impactedFileSetForRoot(base::TrimSpace(root), files);
  evaluatePersistedRulesIn(ctx, root, &set);
}

void ContractChecksService::evaluatePersistedRulesIn(const base::Context& ctx,
                                                     std::string_view rootIn,
                                                     const std::unordered_set<std::string>* files) {
  if (!repo_ || !g_) return;
  std::string root(base::TrimSpace(rootIn));
  if (root.empty()) return;
  auto all = repo_->ListByProjectRoot(root);
  if (!all) {
    logger().Warn("contract checks: list rules for post-verify eval: " + all.error().message());
    return;
  }
  for (const auto& row : *all) {
    if (!isExtractedIntentSpec(row)) continue;
    if (row.Status == "asserted" && base::TrimSpace(row.TestName).empty()) continue;
    if (files && !checkTouchesFiles(*files, row)) continue;
    if (auto st = resetIntentVerdict(row); !st)
      logger().Warn("contract checks: reset leftover intent verdict " + row.ID + ": " +
                    st.error().message());
  }
  if (!files) {
    if (auto st = repo_->PruneEvalHolds(root); !st)
      logger().Warn("contract checks: prune evaluation holds: " + st.error().message());
  }
  auto selected = rulesNeedingVerifyEvalIn(root, files);
  if (!selected) {
    logger().Warn("contract checks: select rules for post-verify eval: " +
                  selected.error().message());
    return;
  }
  std::vector<ruleScopeJob> scopes;
  std::map<std::tuple<std::string, std::string, std::string>, size_t> index;
  for (const auto& r : *selected) {
    if (ctx.Done()) return;
    auto key = std::make_tuple(r.ScopeType, r.ScopeID, r.FilePath);
    auto [it, fresh] = index.emplace(key, scopes.size());
    if (fresh) scopes.push_back({{r.ScopeType, r.ScopeID, r.FilePath}, {}});
    scopes[it->second].jobs.push_back({r.ID, r.Status, persistedRuleEvalSymbol(root, r)});
  }
  std::stable_sort(scopes.begin(), scopes.end(), [](const ruleScopeJob& a, const ruleScopeJob& b) {
    return std::tie(a.key.file, a.key.id, a.key.typ) < std::tie(b.key.file, b.key.id, b.key.typ);
  });
  int width = persistedRuleEvalWidth();
  int64_t rules = 0;
  for (const auto& s : scopes) rules += static_cast<int64_t>(s.jobs.size());
  int64_t scopeCount = static_cast<int64_t>(scopes.size());
  int workers = processorWorkers();
  auto started = std::chrono::steady_clock::now();
  if (rules > 0) awaitVerifierLane(ctx);
  base::LogLine("[verify] rule eval start: " + std::to_string(rules) + " rules across " +
                std::to_string(scopeCount) + " scopes, llm_width=" +
                std::to_string(std::max(width, 1)) + " cpu_workers=" + std::to_string(workers));
  std::string key = projectKeyFor(root);
  trackEvent("verify_rule_eval_started", base::Json{{"root_key", key},
                                                    {"rules", rules},
                                                    {"scopes", scopeCount},
                                                    {"llm_width", width},
                                                    {"cpu_workers", workers}});
  auto cache = std::make_shared<fileEvidenceCache>(root);
  auto queue = newVerifyWriteQueue(this);
  runPersistedRulePipeline(ctx, base::Context::Background(), root, scopes, width, cache,
                           queue.get());
  queue->Flush();
  queue->Close();
  queue->ReportStats(root);
  auto elapsed = std::chrono::steady_clock::now() - started;
  base::Json props = throughputProps(rules, scopeCount, elapsed);
  props["root_key"] = key;
  props["rules"] = rules;
  props["scopes"] = scopeCount;
  trackEvent("verify_rule_eval_completed", props);
  std::string rate = props.contains("symbols_per_sec")
                         ? fmt::format("{}", props["symbols_per_sec"].get<double>())
                         : "<nil>";
  base::LogLine(
      "[verify] rule eval done: " + std::to_string(rules) + " rules in " +
      base::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed)) + " (" +
      rate + " rules/s)");
}

void ContractChecksService::runPersistedRulePipeline(
    const base::Context& passCtx, const base::Context& judgeCtx, std::string_view rootIn,
    const std::vector<ruleScopeJob>& scopes, int width, std::shared_ptr<fileEvidenceCache> cache,
    verifyWriteQueue* queue) {
  std::string root(rootIn);
  int judges = std::max(width, 1);
  base::Channel<ruleScopeJob> jobs(0);
  base::Channel<preparedRuleScope> prepared(static_cast<size_t>(judges));
  auto bg = base::Context::Background();
  std::jthread feeder([&] {
    for (const auto& s : scopes) {
      if (passCtx.Done()) break;
      if (!jobs.Send(passCtx, s)) break;
    }
    jobs.Close();
  });
  base::WaitGroup preparers;
  int workers = processorWorkers();
  for (int i = 0; i < workers; ++i) {
    preparers.Go([&] {
      for (;;) {
        auto job = jobs.Recv(bg);
        if (!job) return;
        if (passCtx.Done() || job->jobs.empty()) continue;
        auto p = prepareRuleScope(root, job->key.typ, job->key.id, job->key.file, job->jobs, cache);
        if (!p) continue;
        (void)prepared.Send(passCtx, std::move(*p));
      }
    });
  }
  std::jthread closer([&] {
    preparers.Wait();
    prepared.Close();
  });
  base::WaitGroup judgeTasks;
  for (int i = 0; i < judges; ++i) {
    judgeTasks.Go([&] {
      for (;;) {
        auto p = prepared.Recv(bg);
        if (!p) return;
        if (passCtx.Done()) continue;
        admitPersistedScopeRules(root, p->scope.FilePath, p->jobs, queue);
        judgePreparedRuleScope(judgeCtx, &*p, queue);
      }
    });
  }
  judgeTasks.Wait();
}

void ContractChecksService::admitPersistedScopeRules(std::string_view root, std::string_view file,
                                                     const std::vector<ruleRunJob>& jobs,
                                                     verifyWriteQueue* queue) {
  std::vector<data::CheckStatusUpdate> updates;
  std::string symbol;
  for (const auto& j : jobs) {
    if (j.prev != "running") {
      data::CheckStatusUpdate u;
      u.ID = j.id;
      u.Status = "running";
      updates.push_back(std::move(u));
    }
    if (symbol.empty() && !j.symbol.empty()) symbol = j.symbol;
  }
  if (queue) {
    for (const auto& u : updates) queue->PutStatus(root, u.ID, u.Status);
  } else if (!updates.empty() && repo_) {
    if (auto st = repo_->UpdateStatusBatch(root, updates); !st)
      logger().Warn("contract checks: mark " + std::to_string(updates.size()) +
                    " rules running for post-verify eval: " + st.error().message());
  }
  auto hooks = persistedRuleEvalHooks();
  if (hooks.OnAdmit)
    hooks.OnAdmit(persistedRuleEvalLabel(file, jobs), std::string(file), symbol,
                  static_cast<int>(jobs.size()));
}

bool ContractChecksService::awaitVerifierLane(const base::Context& ctx) {
  if (!g_) return false;
  base::Context current = g_->CatalogChanged();
  {
    std::lock_guard lk(verifierLaneMu);
    // A catalogue signal ends when the catalogue changes and is then replaced: a stored signal
    // that has not ended is the current one.
    if (verifierLaneGaveUp && !verifierLaneGaveUp->Done()) return false;
  }
  std::string model = modelID();
  auto wait = std::chrono::nanoseconds(laneWaitNanos.load());
  if (g_->WaitForModel(ctx, model, wait)) return true;
  if (ctx.Done()) return false;
  base::LogLine("[verify] rule eval: no provider serves " + base::Quote(model) + " after " +
                base::FormatDuration(wait) +
                "; evaluations will record as unavailable until the catalog changes");
  std::lock_guard lk(verifierLaneMu);
  verifierLaneGaveUp = g_->CatalogChanged();
  return false;
}

int64_t ContractChecksService::countRulesNeedingEval(std::string_view root) const {
  if (!repo_) return 0;
  auto n = repo_->CountNeedingVerifyEvalHeld(root, ruleJudgeIdentity(), evalHoldClock());
  if (!n) {
    logger().Warn("contract checks: count rules needing eval: " + n.error().message());
    return 0;
  }
  return *n;
}

int64_t ContractChecksService::countRulesNeedingEvalIn(
    std::string_view root, const std::unordered_set<std::string>* files) const {
  if (repo_ && files) {
    auto rows = rulesNeedingVerifyEvalIn(root, files);
    if (!rows) {
      logger().Warn("contract checks: list rules needing scoped eval: " + rows.error().message());
      return 0;
    }
    return static_cast<int64_t>(rows->size());
  }
  return countRulesNeedingEval(root);
}

RuleEvalSummary ContractChecksService::evaluateRuleChecks(const base::Context& ctx,
                                                          const std::vector<ContractCheck>& rows) {
  RuleEvalSummary sum;
  int fresh = 0;
  int64_t skipped = 0;
  std::map<std::string, std::set<std::string>> heldByRoot;
  auto tally = [&sum](const ContractCheck& row, std::string_view status) {
    if (status == "error") {
      ++sum.RulesError;
    } else if (status == "failing") {
      ++sum.RulesFailing;
      if (sum.Failures.size() < kAuditFailureCap) sum.Failures.push_back(ruleFailureFromRow(row));
    } else if (status == "passing") {
      ++sum.RulesPassing;
    } else if (status == "warning") {
      ++sum.RulesWarnings;
    }
  };
  for (const auto& row : rows) {
    if (row.Kind != "rule" || !row.Enabled) continue;
    std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
    if (row.Status == "error") {
      auto it = heldByRoot.find(root);
      if (it == heldByRoot.end()) {
        std::set<std::string> held;
        if (repo_)
          if (auto h = repo_->HeldErrorIDs(root, ruleJudgeIdentity(), evalHoldClock())) held = *h;
        it = heldByRoot.emplace(root, std::move(held)).first;
      }
      if (it->second.count(row.ID)) {
        ++skipped;
        continue;
      }
    }
    if (isExtractedIntentSpec(row)) {
      if (row.Status != "asserted" || !base::TrimSpace(row.TestName).empty())
        if (auto st = resetIntentVerdict(row); !st)
          logger().Warn("contract checks: persist intent-spec reset for " + row.ID + ": " +
                        st.error().message());
      continue;
    }
    if (ctx.Done()) break;
    ++sum.RulesTotal;
    auto src =
        readScopeSourceForValidationAtWith(row.ScopeType, row.ScopeID, row.FilePath, root, nullptr);
    if (!src) {
      ContractCheck c = row;
      c.Status = "error";
      c.Detail = "could not read source: " + src.error().message();
      c.LastRunAt = nowRFC();
      ++sum.RulesError;
      if (auto st = saveRuleVerdictAndSync(c); !st)
        logger().Warn("contract checks: persist audit source-read error for " + row.ID + ": " +
                      st.error().message());
      else
        noteRuleEvalOutcome(row.Status, "error", "", c);
      continue;
    }
    std::string fp = ruleSourceFingerprint(src->source, row.Text);
    bool reuse =
        fp == row.SourceFingerprint &&
        (row.Status == "passing" || ((row.Status == "failing" || row.Status == "warning") &&
                                     !isPreLadderFailureProvenance(storedProvenance(row.Detail))));
    if (reuse) {
      ++sum.RulesCached;
      tally(row, row.Status);
      continue;
    }
    if (fresh >= kAuditFreshBudget) {
      ++skipped;
      continue;
    }
    auto [status, detail] = evaluateRuleFreshContext(base::Context::Background(), row.Status,
                                                     src->source, src->language, row);
    ++fresh;
    if (auto st = persistRuleVerdict(row.Status, status, detail, fp, row); !st) {
      logger().Warn("contract checks: persist audit verdict for " + row.ID + ": " +
                    st.error().message());
      ++sum.RulesError;
      continue;
    }
    ContractCheck judged = row;
    judged.Status = status;
    judged.Detail = detail;
    tally(judged, status);
    refreshSidecar(row.ScopeType, row.ScopeID, row.FilePath);
  }
  if (skipped > 0) {
    sum.RulesSkipped = skipped;
    logger().Warn("contract checks: stability audit hit the " + std::to_string(kAuditFreshBudget) +
                  "-rule budget; " + std::to_string(skipped) +
                  " changed rules left unevaluated (stale)");
  }
  return sum;
}

}  // namespace tessivane::services
