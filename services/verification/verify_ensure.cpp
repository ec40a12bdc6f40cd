// The requests that make the orchestrator verify a root (Ensure, EnsureIfStale, ensureChanged,
// Run, RunFile, Schedule, ScheduleFile, ReverifyFile), the admission and end of a pass, and the
// rules by which requests for a busy root are merged, deferred or queued.
#include <cstdio>
#include <set>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "services/phase_memory.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {
namespace {

constexpr std::chrono::seconds kDeferredEnsureInterval{5};
constexpr int kDeferredEnsureAttempts = 24;

const verifyClaimKey kClaimKey{};

bool isCanceled(const base::Status& st) {
  return !st && st.error().Is(base::ContextCanceled());
}

base::Status canceled() {
  return base::Fail(base::ContextCanceled());
}

// A process-wide set of roots.
class rootOnceSet {
 public:
  // True for the first call per root.
  bool claim(std::string_view root) {
    std::lock_guard lk(mu_);
    return roots_.emplace(root).second;
  }
  void release(std::string_view root) {
    std::lock_guard lk(mu_);
    roots_.erase(std::string(root));
  }

 private:
  std::mutex mu_;
  std::set<std::string> roots_;
};

rootOnceSet& sweptRoots() {
  static rootOnceSet s;
  return s;
}

}  // namespace

base::Context withVerifyClaim(const base::Context& ctx, uint64_t claim) {
  return base::Context::WithValue(ctx, &kClaimKey, std::make_shared<const uint64_t>(claim));
}

std::optional<uint64_t> verifyClaimFrom(const base::Context& ctx) {
  auto v = std::static_pointer_cast<const uint64_t>(ctx.Value(&kClaimKey));
  if (!v) return std::nullopt;
  return *v;
}

// ---- helpers ------------------------------------------------------------------------------------

void Orchestrator::SetPassHooks(verifyPassHooks h) {
  std::lock_guard lk(hooksMu);
  hooks = std::move(h);
}

verifyPassHooks Orchestrator::passHooks() {
  std::lock_guard lk(hooksMu);
  return hooks;
}

void Orchestrator::spawn(std::function<void()> fn) {
  ++tasks;
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    --self->tasks;
  }).detach();
}

void Orchestrator::printLine(const std::string& line) const {
  if (opts.Stdout) {
    opts.Stdout(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Orchestrator::logLine(const std::string& line) const {
  opts.Telemetry.Log(line);
}

bool Orchestrator::busyLocked(std::string_view root) const {
  return runningLocked(root) || leftoverJudging.contains(root);
}

bool Orchestrator::refusedLocked(std::string_view root) const {
  if (stopped) return true;
  auto it = suspended.find(root);
  return it != suspended.end() && it->second > 0;
}

void Orchestrator::setInputFingerprint(std::string_view root, std::string_view fingerprint) {
  std::lock_guard lk(mu);
  progress[std::string(root)].inputFingerprint = std::string(fingerprint);
}

// ---- Ensure -------------------------------------------------------------------------------------

base::Status Orchestrator::Ensure(const base::Context& ctx, std::string_view root) {
  if (coalesceEnsure(ctx, root)) return base::Ok();
  auto snap = snapshotForRoot(ctx, root);
  if (!snap) return base::Fail(base::Wrap(snap.error(), "wait for project index"));
  const verifyPassHooks h = passHooks();
  if (workspaces && *workspaces) {
    data::DBHandle db = workspaces->DB(root);
    if (h.repairUncheckedExtractedRulesOnce) h.repairUncheckedExtractedRulesOnce(db, root);
    resetInterruptedRunningRulesOnce(db, root);
  }
  if (h.sweepStaleCorpusRows) {
    if (auto st = h.sweepStaleCorpusRows(root); !st)
      logLine("verify: could not sweep stale corpus rows for " + std::string(root) + ": " +
              st.error().message());
  }
  const verifyOracleConfig cfg = currentOracle();
  bool settling = false;
  bool waived = false;
  {
    std::lock_guard lk(mu);
    settling = laneSettling ? laneSettling() : false;
    waived = settleWaived.erase(std::string(root)) > 0;
  }
  if (verifyOracleEnabled() && settling && !waived) {
    deferEnsure(root, ctx);
    return base::Ok();
  }
  const bool oracle = cfg.llm != nullptr;
  const std::string fingerprint =
      h.inputFingerprint ? h.inputFingerprint(cfg.modelID, oracle, **snap) : std::string();
  auto repo = functionsRepo();
  if (!isForceComputeArmed(root) && repo) {
    auto stored = repo->Snapshot(root);
    if (!stored) return base::Fail(base::Wrap(stored.error(), "read verification lifecycle"));
    const auto& last = stored->Run;
    const auto& counts = stored->Counts;
    if (last.Status == "complete" && last.InputFingerprint == fingerprint &&
        counts.PendingExtraction <= 0 && counts.PendingEval <= 0) {
      if (h.keepLedgerBasis) h.keepLedgerBasis(root, cfg.modelID, oracle, **snap);
      if (svc->verifyGuardian() && svc->countRulesNeedingEval(root) != 0)
        return judgeLeftoverRules(ctx, root);
      settleAbandonedJudgingPhase(root, *stored);
      return base::Ok();
    }
    if (last.Status == "complete" && last.InputFingerprint != fingerprint &&
        counts.PendingExtraction == 0 && counts.PendingEval == 0 && h.verifyByLedger) {
      auto fallback = [&] { return run(ctx, root, std::nullopt, true); };
      auto [handled, st] = h.verifyByLedger(ctx, root, cfg.modelID, oracle, fallback, **snap);
      if (handled) return st;
    }
  }
  return run(ctx, root, std::nullopt, true);
}

base::Status Orchestrator::EnsureIfStale(const base::Context& ctx, std::string_view rootIn) {
  const std::string root(base::TrimSpace(rootIn));
  if (root.empty() || IsRunning(root)) return base::Ok();
  auto repo = functionsRepo();
  if (!repo) return base::Ok();
  bool settling = false;
  {
    std::lock_guard lk(mu);
    settling = laneSettling ? laneSettling() : false;
  }
  if (verifyOracleEnabled() && settling) return base::Ok();
  auto stored = repo->Snapshot(root);
  if (!stored) return base::Fail(base::Wrap(stored.error(), "read verification lifecycle"));
  if (stored->Run.InputFingerprint.empty()) return base::Ok();
  auto snap = snapshotForRoot(ctx, root);
  if (!snap) return base::Fail(base::Wrap(snap.error(), "wait for project index"));
  const verifyOracleConfig cfg = currentOracle();
  const bool oracle = cfg.llm != nullptr;
  const verifyPassHooks h = passHooks();
  const base::Context caused = withDefaultVerifyCause(ctx, ActivityCause{.Trigger = "index_moved"});
  const bool complete = stored->Run.Status == "complete";
  if (complete && stored->Counts.PendingExtraction == 0 && stored->Counts.PendingEval == 0 &&
      h.verifyByLedger) {
    auto fallback = [&] { return Ensure(caused, root); };
    auto [handled, st] = h.verifyByLedger(caused, root, cfg.modelID, oracle, fallback, **snap);
    if (handled) return st;
  }
  const std::string fingerprint =
      h.inputFingerprint ? h.inputFingerprint(cfg.modelID, oracle, **snap) : std::string();
  if (fingerprint != stored->Run.InputFingerprint) return Ensure(caused, root);
  if (complete && h.keepLedgerBasis) h.keepLedgerBasis(root, cfg.modelID, oracle, **snap);
  return base::Ok();
}

// ---- changed files ------------------------------------------------------------------------------

base::Status Orchestrator::EnsureChanged(const base::Context& ctx, std::string_view root,
                                         const std::vector<std::string>& changed) {
  return ensureChanged(ctx, root, changed, [&] { return Ensure(ctx, root); });
}

base::Status Orchestrator::ensureChanged(const base::Context& ctxIn, std::string_view root,
                                         const std::vector<std::string>& changed,
                                         const std::function<base::Status()>& fallback) {
  if (base::TrimSpace(root).empty() || changed.empty()) return base::Ok();
  const base::Context ctx =
      withDefaultVerifyCause(ctxIn, filesChangedCause(root, changed, ActivityCause{}));
  auto absRoot = base::filepath::Abs(root);
  if (!absRoot) return base::Fail(base::Wrap(absRoot.error(), "resolve project root"));
  const verifyPassHooks h = passHooks();
  std::vector<std::string> paths =
      h.changedSinceVerified ? h.changedSinceVerified(ctx, root, changed) : changed;

  std::vector<parse::FileSource> sources;
  std::vector<std::string> deleted;
  for (const auto& raw : paths) {
    std::string rel(base::TrimSpace(raw));
    if (rel.empty()) continue;
    if (base::filepath::IsAbs(rel)) {
      auto r = base::filepath::Rel(*absRoot, base::filepath::Clean(rel));
      if (!r) continue;
      rel = *r;
    }
    base::Result<parse::FileSource> prepared =
        h.prepareFile ? h.prepareFile(root, rel)
                      : base::Result<parse::FileSource>(
                            base::Fail("verify: the verification corpus is unavailable"));
    if (!prepared) {
      if (h.deletedRelPath) {
        if (auto [gone, ok] = h.deletedRelPath(*absRoot, rel); ok) deleted.push_back(gone);
      }
      continue;
    }
    sources.push_back(std::move(*prepared));
  }
  if (!deleted.empty() && h.forgetFilePaths) {
    if (auto st = h.forgetFilePaths(root, deleted); !st) return st;
  }
  if (!deleted.empty()) {
    if (h.withImportersOf) sources = h.withImportersOf(ctx, root, deleted, std::move(sources));
    if (sources.empty())
      return h.settleDeletion ? h.settleDeletion(ctx, root, deleted) : base::Ok();
  }
  if (sources.empty()) return base::Ok();
  std::vector<std::string> sourcePaths;
  for (const auto& s : sources) sourcePaths.push_back(s.Path);
  if (h.scopeCoversMostOfCorpus && h.scopeCoversMostOfCorpus(ctx, root, sourcePaths))
    return fallback ? fallback() : base::Ok();
  for (const auto& d : deleted) sources.push_back(parse::FileSource{d, std::nullopt});
  return runScopedSources(ctx, root, sources);
}

base::Status Orchestrator::runScopedSources(const base::Context& ctx, std::string_view root,
                                            const std::vector<parse::FileSource>& sources) {
  if (sources.empty()) return base::Ok();
  sweepStaleCorpusRowsOnce(root);
  return runInternal(ctx, root, std::nullopt, sources, false, false, false);
}

// ---- one file, full passes ----------------------------------------------------------------------

base::Status Orchestrator::RunFile(const base::Context& ctx, std::string_view root,
                                   std::string_view rel) {
  const verifyPassHooks h = passHooks();
  if (!h.prepareFile) return base::Fail("verify: the verification corpus is unavailable");
  ASSIGN_OR_RETURN(parse::FileSource file, h.prepareFile(root, rel));
  if (h.canSkipUnchangedFile && h.canSkipUnchangedFile(root, file.Path, file.Src.value_or("")))
    return base::Ok();
  return run(ctx, root, file, false);
}

base::Status Orchestrator::Run(const base::Context& ctx, std::string_view root) {
  return run(ctx, root, std::nullopt, true);
}

base::Status Orchestrator::run(const base::Context& ctx, std::string_view root,
                               const std::optional<parse::FileSource>& file, bool mirrorAfter) {
  if (file) {
    sweepStaleCorpusRowsOnce(root);
  } else if (auto sweep = passHooks().sweepStaleCorpusRows) {
    if (auto st = sweep(root); !st)
      logLine("verify: could not sweep stale corpus rows for " + std::string(root) + ": " +
              st.error().message());
  }
  return runInternal(ctx, root, file, {}, mirrorAfter, false, false);
}

void Orchestrator::sweepStaleCorpusRowsOnce(std::string_view root) {
  if (root.empty()) return;
  if (!sweptRoots().claim(root)) return;
  auto sweep = passHooks().sweepStaleCorpusRows;
  if (!sweep) return;
  if (auto st = sweep(root); !st) {
    sweptRoots().release(root);
    logLine("verify: could not sweep stale corpus rows for " + std::string(root) + ": " +
            st.error().message());
  }
}

// ---- scheduled passes ---------------------------------------------------------------------------

base::Status Orchestrator::Schedule(std::string_view root) {
  return schedule(root, std::nullopt, true, ActivityCause{.Trigger = "requested"});
}

base::Status Orchestrator::ScheduleFile(std::string_view root, std::string_view path,
                                        std::string_view content) {
  if (auto skip = passHooks().canSkipUnchangedFile; skip && skip(root, path, content)) {
    emitStats(root);
    return base::Ok();
  }
  return schedule(root, parse::FileSource{std::string(path), std::string(content)}, false,
                  ActivityCause{.Trigger = "file_saved",
                                .Actor = "user",
                                .FilePaths = {std::string(path)},
                                .FileCount = 1});
}

base::Status Orchestrator::ReverifyFile(std::string_view root, std::string_view path,
                                        std::string_view content) {
  return schedule(root, parse::FileSource{std::string(path), std::string(content)}, false,
                  ActivityCause{.Trigger = "rule_answered",
                                .Actor = "user",
                                .FilePaths = {std::string(path)},
                                .FileCount = 1});
}

base::Status Orchestrator::schedule(std::string_view rootIn,
                                    const std::optional<parse::FileSource>& file,
                                    bool mirrorAfter, const ActivityCause& cause) {
  const std::string root(rootIn);
  uint64_t claim = 0;
  std::shared_ptr<oneShot> start;
  {
    std::unique_lock lk(mu);
    if (refusedLocked(root)) return canceled();
    if (running.contains(root) || queuedDispatch.contains(root)) {
      if (file && !file->Path.empty())
        queuedFiles[root][file->Path] = queuedVerifyFile{*file, cause, false};
      lk.unlock();
      if (file) emitStats(root);
      return base::Ok();
    }
    running.insert(root);
    if (auto it = claimSeq.find(root); it != claimSeq.end()) claim = it->second;
    start = std::make_shared<oneShot>();
    starting[root] = start;
    verifyProgress& p = progress[root];
    p.phase = "queued";
    p.status = "running";
  }
  if (auto st = beginPersistedRun(root); !st) {
    {
      std::lock_guard lk(mu);
      running.erase(root);
      if (auto it = starting.find(root); it != starting.end() && it->second == start)
        starting.erase(it);
      verifyProgress& p = progress[root];
      p.phase = "failed";
      p.status = "failed";
    }
    start->close();
    return base::Fail(base::Wrap(st.error(), "schedule verification"));
  }
  {
    std::lock_guard lk(mu);
    if (auto it = starting.find(root); it != starting.end() && it->second == start)
      starting.erase(it);
    start->close();
    if (refusedLocked(root)) {
      running.erase(root);
      return canceled();
    }
  }
  emitStats(root);
  std::optional<parse::FileSource> copy;
  if (file) copy = parse::FileSource{file->Path, file->Src};
  spawn([self = shared_from_this(), root, copy = std::move(copy), mirrorAfter, cause, claim] {
    base::Context ctx = withVerifyClaim(withVerifyCause(base::Context::Background(), cause), claim);
    auto st = self->runInternal(ctx, root, copy, {}, mirrorAfter, false, true);
    if (!st && !st.error().Is(base::ContextCanceled()))
      self->printLine("[verify] scheduled scan " + root + ": " + st.error().message() + "\n");
  });
  return base::Ok();
}

// ---- deferral while the verifier lane settles ---------------------------------------------------

std::shared_ptr<base::Timer> Orchestrator::armDeferredEnsureLocked(std::string root,
                                                                   std::function<void()> fire) {
  auto timer = clock->AfterFunc(kDeferredEnsureInterval, std::move(fire));
  deferredEnsures[std::move(root)] = timer;
  return timer;
}

void Orchestrator::deferEnsure(std::string_view rootIn, const base::Context& ctx) {
  const std::string root(rootIn);
  auto [cause, hasCause] = verifyCauseFrom(ctx);
  auto freshContext = [cause, hasCause] {
    base::Context bg = base::Context::Background();
    return hasCause ? withVerifyCause(bg, cause) : bg;
  };
  std::lock_guard lk(mu);
  if (stopped || deferredEnsures.contains(root)) return;
  auto attempts = std::make_shared<int>(0);
  auto fire = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakFire = fire;
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  *fire = [weak, weakFire, root, attempts, freshContext] {
    auto self = weak.lock();
    if (!self) return;
    bool settling = false;
    {
      std::lock_guard lk(self->mu);
      if (self->stopped) {
        self->deferredEnsures.erase(root);
        return;
      }
      settling = self->laneSettling ? self->laneSettling() : false;
    }
    if (settling) {
      ++*attempts;
      if (*attempts < kDeferredEnsureAttempts) {
        std::lock_guard lk(self->mu);
        auto again = weakFire.lock();
        if (!self->stopped && again) self->armDeferredEnsureLocked(root, [again] { (*again)(); });
        return;
      }
      {
        std::lock_guard lk(self->mu);
        self->deferredEnsures.erase(root);
        self->settleWaived.insert(root);
      }
      self->printLine("[verify] deferred ensure " + root + ": lane still settling after " +
                      std::to_string(kDeferredEnsureAttempts) +
                      " retries; running once with the gate waived so the result is visible\n");
      if (auto st = self->Ensure(freshContext(), root); !st)
        self->printLine("[verify] waived ensure " + root + ": " + st.error().message() + "\n");
      return;
    }
    {
      std::lock_guard lk(self->mu);
      self->deferredEnsures.erase(root);
    }
    if (auto st = self->Ensure(freshContext(), root); !st)
      self->printLine("[verify] deferred ensure " + root + ": " + st.error().message() + "\n");
  };
  armDeferredEnsureLocked(root, [fire] { (*fire)(); });
}

// ---- merged requests ----------------------------------------------------------------------------

bool Orchestrator::coalesceEnsure(const base::Context& ctx, std::string_view root) {
  std::lock_guard lk(mu);
  if (!busyLocked(root)) return false;
  if (!stopped) {
    auto it = coalescedEnsures.find(root);
    const bool owed = it != coalescedEnsures.end() && it->second.owed;
    coalescedEnsures.insert_or_assign(std::string(root), coalescedEnsure{ctx, owed});
  }
  return true;
}

void Orchestrator::passEnded(std::string_view rootIn, bool interrupted) {
  const std::string root(rootIn);
  std::optional<coalescedEnsure> taken;
  bool refused;
  {
    std::lock_guard lk(mu);
    auto it = coalescedEnsures.find(root);
    if (it == coalescedEnsures.end()) return;
    if (interrupted) it->second.owed = true;
    if (busyLocked(root)) return;
    taken = std::move(it->second);
    coalescedEnsures.erase(it);
    refused = refusedLocked(root);
  }
  const coalescedEnsure& entry = *taken;
  if (!interrupted && !entry.owed) return;
  if (refused || entry.ctx.Done()) return;
  logLine("[verify] " + root + ": the pass a newer request waited on was interrupted; running it "
          "again");
  spawn([self = shared_from_this(), root, ctx = entry.ctx] {
    auto st = self->Ensure(ctx, root);
    if (!st && !st.error().Is(base::ContextCanceled()))
      self->logLine("[verify] superseding pass " + root + ": " + st.error().message());
  });
}

// ---- leftover judging ---------------------------------------------------------------------------

bool Orchestrator::claimLeftoverJudge(std::string_view root) {
  std::lock_guard lk(mu);
  if (stopped || busyLocked(root)) return false;
  leftoverJudging.emplace(root);
  return true;
}

void Orchestrator::finishLeftoverJudge(std::string_view root) {
  {
    std::lock_guard lk(mu);
    leftoverJudging.erase(std::string(root));
    if (busyLocked(root)) return;
    verifyProgress& p = progress[std::string(root)];
    p.phase = "complete";
    p.status = "complete";
    p.passKind.clear();
    p.liveItems.clear();
  }
  emitStats(root);
}

base::Status Orchestrator::judgeLeftoverRules(const base::Context& ctx, std::string_view rootIn) {
  if (!svc) return base::Ok();
  const std::string root(rootIn);
  if (!claimLeftoverJudge(root)) {
    coalesceEnsure(ctx, root);
    return base::Ok();
  }
  auto [judgeCtx, cancel] = base::Context::WithCancel(ctx);
  {
    std::lock_guard lk(mu);
    leftoverCancels[root] = cancel;
  }
  evaluatePersistedRules(judgeCtx, root, {});
  std::optional<base::Error> err = judgeCtx.Err();
  {
    std::lock_guard lk(mu);
    leftoverCancels.erase(root);
  }
  cancel();
  finishLeftoverJudge(root);
  passEnded(root, judgeCtx.Err().has_value());
  if (err) return base::Fail(*err);
  return base::Ok();
}

void Orchestrator::settleAbandonedJudgingPhase(std::string_view root,
                                               const data::VerifySnapshot& stored) {
  if (stored.Run.Phase != "judging") return;
  {
    std::lock_guard lk(mu);
    if (busyLocked(root)) return;
    verifyProgress& p = progress[std::string(root)];
    p.phase = "complete";
    p.status = "complete";
  }
  emitStats(root);
}

// ---- admission and end of a pass ----------------------------------------------------------------

base::Status Orchestrator::runInternal(const base::Context& ctx, std::string_view rootIn,
                                       const std::optional<parse::FileSource>& file,
                                       const std::vector<parse::FileSource>& sources,
                                       bool mirrorAfter, bool fromReplay, bool scheduled) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  const std::string root(rootIn);
  auto [passCtx, cancel] = base::Context::WithCancel(ctx);
  auto run = std::make_shared<verifyRun>();
  run->root = root;
  run->cancel = cancel;
  {
    std::unique_lock lk(mu);
    if (refusedLocked(root)) {
      if (scheduled) running.erase(root);
      lk.unlock();
      cancel();
      return canceled();
    }
    if (scheduled) {
      const auto claim = verifyClaimFrom(ctx);
      auto it = claimSeq.find(root);
      const uint64_t current = it == claimSeq.end() ? 0 : it->second;
      if (claim && *claim != current) {
        lk.unlock();
        cancel();
        return canceled();
      }
    }
    bool busy = false;
    if (!scheduled) busy = running.contains(root) || (queuedDispatch.contains(root) && !fromReplay);
    if (busy) {
      const ActivityCause cause = verifyCauseFrom(ctx).first;
      const bool withFiles = (file && !file->Path.empty()) || !sources.empty();
      if (file && !file->Path.empty())
        queuedFiles[root][file->Path] = queuedVerifyFile{*file, cause, false};
      for (const auto& s : sources)
        if (!s.Path.empty()) queuedFiles[root][s.Path] = queuedVerifyFile{s, cause, true};
      if (!file && sources.empty() && !stopped) {
        auto it = coalescedEnsures.find(root);
        const bool owed = it != coalescedEnsures.end() && it->second.owed;
        coalescedEnsures.insert_or_assign(root, coalescedEnsure{ctx, owed});
      }
      lk.unlock();
      if (withFiles) emitStats(root);
      cancel();
      return base::Ok();
    }
    if (!scheduled) running.insert(root);
    verifyProgress& p = progress[root];
    p.phase = "extracting";
    p.status = "running";
    active.insert(run);
  }

  base::Status result = base::Ok();
  if (!scheduled) {
    if (auto st = beginPersistedRun(root); !st)
      result = base::Fail(base::Wrap(st.error(), "start verification run"));
  }
  if (result) {
    if (opts.SystemActivityStarted) {
      std::string change;
      if (file) {
        change = file->Path;
      } else if (sources.size() == 1) {
        change = sources.front().Path;
      }
      opts.SystemActivityStarted(ctx, root, currentRunID(root), change);
    }
    emitStats(root);
    if (auto err = passCtx.Err()) {
      result = base::Fail(*err);
    } else if (auto pass = passHooks().pass) {
      result = pass(passCtx, root, file, sources, mirrorAfter);
    }
  }

  const bool interrupted = isCanceled(result);
  bool startReplay = false;
  bool mirrorNow = false;
  bool deferredMirror = false;
  bool replayPending = false;
  bool releaseMemory = false;
  verifyProgress endRecord;
  {
    std::lock_guard lk(mu);
    running.erase(root);
    auto q = queuedFiles.find(root);
    const bool waiting = !stopped && q != queuedFiles.end() && !q->second.empty();
    verifyProgress& p = progress[root];
    if (waiting) {
      p.phase = "queued";
      p.status = "running";
      if (!queuedDispatch.contains(root)) {
        queuedDispatch.insert(root);
        startReplay = true;
      }
    } else if (queuedDispatch.contains(root)) {
      p.phase = "queued";
      p.status = "running";
    } else {
      const char* end = result ? "complete" : interrupted ? "interrupted" : "failed";
      p.phase = end;
      p.status = end;
    }
    mirrorNow = mirrorAfter && !stopped && !passCtx.Done() && mirror != nullptr;
    if (mirrorNow && (waiting || queuedDispatch.contains(root))) {
      queuedMirrors.insert_or_assign(root, deferredVerifyMirror{run, passCtx, mirror});
      deferredMirror = true;
    }
    if (!mirrorNow) active.erase(run);
    replayPending = startReplay || queuedDispatch.contains(root);
    endRecord = progress[root];
    releaseMemory = mirrorAfter && !passCtx.Done();
  }
  if (opts.SystemActivityStats) {
    services::Stats s = statsFromProgress(root, false, endRecord, Stats(root), now());
    const char* end = result ? "complete" : interrupted ? "interrupted" : "failed";
    s.Status = end;
    s.Phase = end;
    opts.SystemActivityStats(s);
  }
  emitStats(root);
  if (startReplay)
    spawn([self = shared_from_this(), root] { self->drainQueuedFiles(root); });
  if (!mirrorNow) {
    run->finish();
  } else if (!deferredMirror) {
    startDetachedMirror(root, run, passCtx, mirror);
  }
  if (releaseMemory) releaseLargePhaseMemory("contract-verification");
  if (!replayPending) llm::CloseCloudflareIdleConnections();
  passEnded(root, interrupted);
  return result;
}

}  // namespace tessivane::services
