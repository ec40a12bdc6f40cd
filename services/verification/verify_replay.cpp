// The replay of files saved (or scopes requested) while a pass ran for the same root, and the
// judging of persisted contract rules with its progress observer.
#include <algorithm>
#include <thread>

#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {
namespace {

// The plain cancellation error, not one that merely wraps it.
bool isPlainCancel(const base::Status& st) {
  return !st && st.error().causes().empty() && st.error().Is(base::ContextCanceled());
}

constexpr int kMaxRuleEvalWorkers = 128;

}  // namespace

// ---- the queue ----------------------------------------------------------------------------------

std::pair<queuedVerifyFile, bool> Orchestrator::nextQueuedFileLocked(std::string_view root) {
  auto it = queuedFiles.find(root);
  if (it == queuedFiles.end() || it->second.empty()) return {{}, false};
  // The map is ordered by path, byte-wise: the first entry has the smallest path.
  auto first = it->second.begin();
  queuedVerifyFile entry = std::move(first->second);
  it->second.erase(first);
  if (it->second.empty()) queuedFiles.erase(it);
  return {std::move(entry), true};
}

std::vector<parse::FileSource> Orchestrator::takeScopedQueuedLocked(std::string_view root) {
  std::vector<parse::FileSource> out;
  auto it = queuedFiles.find(root);
  if (it == queuedFiles.end()) return out;
  for (auto e = it->second.begin(); e != it->second.end();) {
    if (e->second.scoped) {
      out.push_back(std::move(e->second.source));
      e = it->second.erase(e);
    } else {
      ++e;
    }
  }
  if (it->second.empty()) queuedFiles.erase(it);
  return out;
}

void Orchestrator::drainQueuedFiles(std::string_view rootIn) {
  const std::string root(rootIn);
  for (;;) {
    std::unique_lock lk(mu);
    if (refusedLocked(root)) {
      queuedFiles.erase(root);
      queuedDispatch.erase(root);
      std::optional<deferredVerifyMirror> dropped;
      if (auto it = queuedMirrors.find(root); it != queuedMirrors.end()) {
        dropped = std::move(it->second);
        queuedMirrors.erase(it);
      }
      progress[root].phase = "complete";
      lk.unlock();
      if (dropped) finishDetachedRun(dropped->run);
      emitStats(root);
      return;
    }
    auto [entry, found] = nextQueuedFileLocked(root);
    if (!found) {
      queuedDispatch.erase(root);
      std::optional<deferredVerifyMirror> deferred;
      if (auto it = queuedMirrors.find(root); it != queuedMirrors.end()) {
        deferred = std::move(it->second);
        queuedMirrors.erase(it);
      }
      progress[root].phase = "complete";
      lk.unlock();
      emitStats(root);
      if (deferred) startDetachedMirror(root, deferred->run, deferred->ctx, deferred->mirror);
      passEnded(root, false);
      return;
    }
    const base::Context ctx = withVerifyCause(base::Context::Background(), entry.cause);
    if (entry.scoped) {
      std::vector<parse::FileSource> sources{std::move(entry.source)};
      for (auto& s : takeScopedQueuedLocked(root)) sources.push_back(std::move(s));
      lk.unlock();
      auto st = runInternal(ctx, root, std::nullopt, sources, false, true, false);
      if (!st && !isPlainCancel(st))
        printLine("[verify] replay " + std::to_string(sources.size()) + " changed file(s): " +
                  st.error().message() + "\n");
      continue;
    }
    lk.unlock();
    const std::string path = entry.source.Path;
    auto st = runInternal(ctx, root, entry.source, {}, false, true, false);
    if (!st && !isPlainCancel(st))
      printLine("[verify] replay saved file " + path + ": " + st.error().message() + "\n");
  }
}

// ---- persisted-rule judging ---------------------------------------------------------------------

void Orchestrator::evaluatePersistedRules(const base::Context& ctx, std::string_view root,
                                          const std::vector<std::string>& changed) {
  if (!svc || !svc->verifyGuardian()) return;
  if (changed.empty()) {
    evaluatePersistedRulesIn(ctx, root, nullptr);
    return;
  }
  const auto files = svc->impactedFileSetForRoot(root, changed);
  evaluatePersistedRulesIn(ctx, root, &files);
}

void Orchestrator::evaluatePersistedRulesIn(const base::Context& ctx, std::string_view rootIn,
                                            const std::unordered_set<std::string>* files) {
  if (!svc || !svc->verifyGuardian()) return;
  const std::string root(rootIn);
  const int64_t count = svc->countRulesNeedingEvalIn(root, files);
  int workers = oracleConcurrency();
  if (workers <= 0 || workers > kMaxRuleEvalWorkers) workers = kMaxRuleEvalWorkers;
  setPhase(root, "judging");
  setPassKind(root, "rules");
  setWorkerLimit(root, workers);
  noteStageName(root, "judge");
  replaceJudgmentWindow(root, count);
  svc->setPersistedRuleEvalConcurrency(workers);

  std::weak_ptr<Orchestrator> weak = weak_from_this();
  verifyRuleEvalObserver observer;
  observer.OnAdmit = [weak, root](const std::string& label, const std::string& file,
                                  const std::string& symbol, int) {
    auto self = weak.lock();
    if (!self) return;
    self->noteLiveWork(root, liveWorkItem{label, file, symbol, "running", "rule"});
    self->emitStatsCoalesced(root);
  };
  observer.OnJudgeStart = [weak, root] {
    if (auto self = weak.lock()) self->adjustInFlight(root, +1);
  };
  observer.OnJudgeDone = [weak, root] {
    if (auto self = weak.lock()) self->adjustInFlight(root, -1);
  };
  observer.OnRulesDone = [weak, root](const std::string& label, const std::string& file,
                                      const std::string& symbol, int n) {
    auto self = weak.lock();
    if (!self) return;
    self->noteLiveWork(root, liveWorkItem{label, file, symbol, "done", "rule"});
    self->advanceRuleJudgments(root, n);
  };
  svc->setPersistedRuleEvalObserver(std::move(observer));
  struct clearObserver {
    ContractChecksForVerify* svc;
    ~clearObserver() { svc->setPersistedRuleEvalObserver({}); }
  } clear{svc.get()};
  emitStats(root);
  svc->evaluatePersistedRulesIn(ctx, root, files);
}

// ---- progress of judging ------------------------------------------------------------------------

void Orchestrator::setWorkerLimit(std::string_view root, int64_t n) {
  std::lock_guard lk(mu);
  progress[std::string(root)].workerLimit = std::max<int64_t>(n, 0);
}

void Orchestrator::replaceJudgmentWindow(std::string_view root, int64_t n) {
  n = std::max<int64_t>(n, 0);
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.judgmentTotal = n;
  p.judgmentDone = 0;
  p.judgmentCountedTotal = n;
}

void Orchestrator::advanceRuleJudgments(std::string_view root, int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lk(mu);
    verifyProgress& p = progress[std::string(root)];
    p.judgmentDone += n;
    if (p.judgmentTotal > 0) p.judgmentDone = std::min(p.judgmentDone, p.judgmentTotal);
    p.runJudgmentDone += n;
    if (p.runJudgmentTotal > 0) p.runJudgmentDone = std::min(p.runJudgmentDone, p.runJudgmentTotal);
  }
  emitStatsCoalesced(root);
}

// ---- marks of tests -----------------------------------------------------------------------------

std::map<std::string, queuedVerifyFile> Orchestrator::queuedFilesOf(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = queuedFiles.find(root);
  return it == queuedFiles.end() ? std::map<std::string, queuedVerifyFile>{} : it->second;
}

bool Orchestrator::hasQueuedDispatch(std::string_view root) {
  std::lock_guard lk(mu);
  return queuedDispatch.contains(root);
}

std::optional<coalescedEnsure> Orchestrator::coalescedEnsureOf(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = coalescedEnsures.find(root);
  if (it == coalescedEnsures.end()) return std::nullopt;
  return it->second;
}

bool Orchestrator::hasDeferredEnsure(std::string_view root) {
  std::lock_guard lk(mu);
  return deferredEnsures.contains(root);
}

int Orchestrator::suspendedCount(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = suspended.find(root);
  return it == suspended.end() ? 0 : it->second;
}

}  // namespace tessivane::services
