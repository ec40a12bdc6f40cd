#include "services/verification/verify_stats.h"

#include "internal/base/json.h"
#include "services/app_intel.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {

base::OrderedJson Stats::ToJSON() const {
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& it : LiveItems) items.push_back(it.ToJSON());
  return base::Obj()
      .FieldOmitEmpty("projectRoot", ProjectRoot)
      .Field("runId", RunID)
      .Field("revision", Revision)
      .FieldOmitEmpty("status", Status)
      .FieldOmitEmpty("phase", Phase)
      .FieldOmitEmpty("phaseLabel", PhaseLabel)
      .FieldOmitEmpty("completedFiles", CompletedFiles)
      .FieldOmitEmpty("totalFiles", TotalFiles)
      .FieldOmitEmpty("batch", Batch)
      .FieldOmitEmpty("batches", Batches)
      .FieldOmitEmpty("inFlight", InFlight)
      .FieldOmitEmpty("workerLimit", WorkerLimit)
      .FieldOmitEmpty("judgmentTotal", JudgmentTotal)
      .FieldOmitEmpty("judgmentCompleted", JudgmentCompleted)
      .FieldOmitEmpty("runJudgmentTotal", RunJudgmentTotal)
      .FieldOmitEmpty("runJudgmentCompleted", RunJudgmentCompleted)
      .Field("pendingExtraction", PendingExtraction)
      .Field("pendingEval", PendingEval)
      .Field("clean", Clean)
      .Field("warning", Warning)
      .Field("failed", Failed)
      .Field("unknown", Unknown)
      .Field("total", Total)
      .Field("running", Running)
      .Field("security", Security)
      .FieldOmitEmpty("rulesTotal", RulesTotal)
      .FieldOmitEmpty("rulesFailing", RulesFailing)
      .FieldOmitEmpty("rulesWarnings", RulesWarnings)
      .FieldOmitEmpty("rulesPassing", RulesPassing)
      .FieldOmitEmpty("rulesPending", RulesPending)
      .FieldOmitEmpty("rulesUnavailable", RulesUnavailable)
      .FieldOmitEmpty("lastValidatedAt", LastValidatedAt)
      .Field("generation", Generation)
      .FieldOmitEmpty("scopeKind", ScopeKind)
      .FieldOmitEmpty("scopeLabel", ScopeLabel)
      .FieldOmitEmpty("passKind", PassKind)
      .FieldOmitEmpty("passTotal", PassTotal)
      .FieldOmitEmpty("passDone", PassDone)
      .FieldOmitEmpty("liveItems", items)
      .FieldOmitEmpty("lastRunDurationMs", LastRunDurationMs)
      .FieldOmitEmpty("lastRunRate", LastRunRate)
      .FieldOmitEmpty("filesProcessed", FilesProcessed)
      .FieldOmitEmpty("stage", Stage)
      .FieldOmitEmpty("stageSinceMs", StageSinceMs)
      .FieldOmitEmpty("filesParsed", FilesParsed)
      .FieldOmitEmpty("symbolsTotal", SymbolsTotal)
      .Build();
}

std::string verifyPhaseLabel(std::string_view phase) {
  if (phase == "queued") return "Starting verification";
  if (phase == "extracting") return "Analyzing code";
  if (phase == "judging") return "Checking rules";
  if (phase == "complete") return "Verification complete";
  if (phase == "failed") return "Verification needs attention";
  if (phase == "interrupted") return "Previous verification was interrupted";
  return "Verification idle";
}

verifyUpdatedEvent verifyUpdatedEvent::From(const Stats& s) {
  return {s.ProjectRoot, s.RunID, s.Revision, s.Generation, s.Running, s.Status, s.Phase};
}

base::OrderedJson verifyUpdatedEvent::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("runId", RunID)
      .Field("revision", Revision)
      .Field("generation", Generation)
      .Field("running", Running)
      .FieldOmitEmpty("status", Status)
      .FieldOmitEmpty("phase", Phase)
      .Build();
}

namespace {
void takeCounts(Stats& s, const data::VerifyStatsCounts& c) {
  s.PendingExtraction = c.PendingExtraction;
  s.PendingEval = c.PendingEval;
  s.Clean = c.Clean;
  s.Warning = c.Warning;
  s.Failed = c.Failed;
  s.Unknown = c.Unknown;
  s.Total = c.Total;
  s.Security = c.Security;
}

// The stats of a run state, without its counts.
Stats statsFromRun(std::string_view root, const data::VerifyRunState& r) {
  Stats s;
  s.ProjectRoot = std::string(root);
  s.RunID = r.RunID;
  s.Revision = r.Revision;
  s.Status = r.Status;
  s.Phase = r.Phase;
  s.PhaseLabel = verifyPhaseLabel(r.Phase);
  s.CompletedFiles = r.CompletedFiles;
  s.TotalFiles = r.TotalFiles;
  s.Batch = r.Batch;
  s.Batches = r.Batches;
  s.InFlight = r.InFlight;
  s.WorkerLimit = r.WorkerLimit;
  s.JudgmentTotal = r.JudgmentTotal;
  s.JudgmentCompleted = r.JudgmentCompleted;
  s.RunJudgmentTotal = r.RunJudgmentTotal;
  s.RunJudgmentCompleted = r.RunJudgmentCompleted;
  s.Running = r.Running;
  return s;
}
}  // namespace

Stats statsFromVerifySnapshot(std::string_view root, const data::VerifySnapshot& snap) {
  const auto& r = snap.Run;
  const auto& c = snap.Counts;
  Stats s = statsFromRun(root, r);
  takeCounts(s, c);
  s.RulesTotal = c.RulesTotal;
  s.RulesFailing = c.RulesFailing;
  s.RulesWarnings = c.RulesWarnings;
  s.RulesPassing = c.RulesPassing;
  s.RulesPending = c.RulesPending;
  s.RulesUnavailable = c.RulesUnavailable;
  s.LastValidatedAt = r.CompletedAt;
  s.Generation = r.Revision;
  return s;
}

Stats statsFromProgress(std::string_view root, bool running, const verifyProgress& p,
                        const data::VerifyStatsCounts& counts, base::Clock::time_point now) {
  auto run = runStateFromProgress(root, running, p);
  run.Revision = p.generation;
  Stats s = statsFromRun(root, run);
  takeCounts(s, counts);
  s.Generation = p.generation;
  return attachLiveVerifyStatus(std::move(s), p, now);
}

Stats attachLiveVerifyStatus(Stats s, const verifyProgress& p, base::Clock::time_point now) {
  s.PassKind = p.passKind;
  if (p.passKind == "extracting") {
    s.PassTotal = p.totalFiles;
    s.PassDone = p.completedFiles;
  } else {
    s.PassTotal = p.judgmentTotal;
    s.PassDone = p.judgmentDone;
  }
  s.LiveItems = p.liveItems;
  s.LastRunDurationMs = p.lastRunDurationMs;
  s.LastRunRate = p.lastRunRate;
  s.FilesProcessed = p.filesProcessed;
  if (s.FilesProcessed == 0 && !s.Running) s.FilesProcessed = p.totalFiles;
  if (s.Running && isVerifyStageName(p.lastStage)) {
    s.Stage = p.lastStage;
    if (p.lastStageAt != base::Clock::time_point{})
      s.StageSinceMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(now - p.lastStageAt).count();
    s.FilesParsed = p.filesParsed;
    s.SymbolsTotal = p.symbolsTotal;
  }
  return s;
}

data::VerifyRunState runStateFromProgress(std::string_view root, bool running,
                                          const verifyProgress& p) {
  data::VerifyRunState state;
  state.ProjectRoot = std::string(root);
  state.RunID = p.runID;
  state.InputFingerprint = p.inputFingerprint;
  state.Status = p.status;
  state.Phase = p.phase;
  state.Running = running;
  state.CompletedFiles = p.completedFiles;
  state.TotalFiles = p.totalFiles;
  state.Batch = p.batch;
  state.Batches = p.batches;
  state.InFlight = p.inFlight;
  state.WorkerLimit = p.workerLimit;
  state.JudgmentTotal = p.judgmentTotal;
  state.JudgmentCompleted = p.judgmentDone;
  state.RunJudgmentTotal = p.runJudgmentTotal;
  state.RunJudgmentCompleted = p.runJudgmentDone;
  return state;
}

data::VerifySnapshot overlayLiveVerifyRun(bool live, data::VerifySnapshot snap,
                                          const verifyProgress& p) {
  if (!live) return snap;
  auto& r = snap.Run;
  r.Running = true;
  r.Status = "running";
  r.CompletedAt.clear();
  if (!p.phase.empty() && p.phase != "complete")
    r.Phase = p.phase;
  else if (r.Phase == "complete" || r.Phase == "idle" || r.Phase.empty())
    r.Phase = "judging";
  r.JudgmentTotal = p.judgmentTotal;
  r.JudgmentCompleted = p.judgmentDone;
  r.RunJudgmentTotal = p.runJudgmentTotal;
  r.RunJudgmentCompleted = p.runJudgmentDone;
  r.InFlight = p.inFlight;
  r.WorkerLimit = p.workerLimit;
  return snap;
}

// ---- throttle -----------------------------------------------------------------------------------

statsThrottle::statsThrottle(std::chrono::nanoseconds intervalIn,
                             std::function<void(const std::string&)> emitIn,
                             std::shared_ptr<base::SteadyClock> clockIn)
    : interval(intervalIn),
      emit(std::move(emitIn)),
      clock(clockIn ? std::move(clockIn) : base::RealSteadyClock()) {}

void statsThrottle::request(const std::string& key) {
  if (!emit) return;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    const auto now = clock->Now();
    auto it = last.find(key);
    if (it != last.end() && now - it->second < interval) {
      if (trailing.contains(key)) return;
      const auto wait = interval - (now - it->second);
      trailing[key] = clock->AfterFunc(wait, [self = shared_from_this(), key] { self->fire(key); });
      return;
    }
    last[key] = now;
  }
  emit(key);
}

void statsThrottle::fire(const std::string& key) {
  {
    std::lock_guard lk(mu);
    trailing.erase(key);
    if (stopped) return;
    last[key] = clock->Now();
  }
  emit(key);
}

void statsThrottle::stop() {
  std::lock_guard lk(mu);
  stopped = true;
  for (auto& [key, timer] : trailing)
    if (timer) timer->Stop();
  trailing.clear();
}

// ---- stats of the orchestrator ------------------------------------------------------------------

data::VerifyStatsCounts Orchestrator::Stats(std::string_view root) {
  auto repo = functionsRepo();
  if (!repo) return {};
  auto counts = repo->Stats(root);
  return counts ? *counts : data::VerifyStatsCounts{};
}

base::Result<services::Stats> Orchestrator::SnapshotResult(std::string_view root) {
  auto repo = functionsRepo();
  if (!repo) {
    auto [p, live] = progressDetails(root);
    return statsFromProgress(root, live, p, Stats(root), now());
  }
  ASSIGN_OR_RETURN(data::VerifySnapshot snap, repo->Snapshot(root));
  if (!snap.Run.Running || IsRunning(root)) {
    auto [p, live] = progressDetails(root);
    auto overlaid = overlayLiveVerifyRun(live, snap, p);
    return attachLiveVerifyStatus(statsFromVerifySnapshot(root, overlaid), p, now());
  }
  // The stored run says running but no pass of this process runs it: an earlier process ended
  // while it ran.
  ASSIGN_OR_RETURN(data::VerifySnapshot rewritten, repo->MarkInterrupted(root));
  auto stats = statsFromVerifySnapshot(root, rewritten);
  emitVerifyUpdated(stats);
  return stats;
}

services::Stats Orchestrator::Snapshot(std::string_view root) {
  if (auto s = SnapshotResult(root)) return *s;
  auto [p, live] = progressDetails(root);
  return statsFromProgress(root, live, p, Stats(root), now());
}

void Orchestrator::emitStats(std::string_view root) {
  if (auto s = nextStatsSnapshotResult(root)) emitVerifyUpdated(*s);
}

void Orchestrator::emitStatsCoalesced(std::string_view root) {
  if (!statsThrottle_) {
    emitStats(root);
    return;
  }
  statsThrottle_->request(std::string(root));
}

base::Result<services::Stats> Orchestrator::nextStatsSnapshotResult(std::string_view root) {
  std::lock_guard persist(persistMu);
  return nextStatsSnapshotLockedResult(root);
}

base::Result<services::Stats> Orchestrator::nextStatsSnapshotLockedResult(std::string_view root) {
  auto [p, isRunning] = currentProgress(root);
  auto repo = functionsRepo();
  if (!repo) {
    verifyProgress copy;
    {
      std::lock_guard lk(mu);
      verifyProgress& rec = progress[std::string(root)];
      ++rec.generation;
      copy = rec;
    }
    return statsFromProgress(root, isRunning, copy, Stats(root), now());
  }
  data::VerifyRunState state = runStateFromProgress(root, isRunning, p);
  ASSIGN_OR_RETURN(data::VerifySnapshot snap, repo->SaveRunState(root, state));
  {
    std::lock_guard lk(mu);
    verifyProgress& rec = progress[std::string(root)];
    if (rec.runID != 0 && snap.Run.RunID != 0 && rec.runID != snap.Run.RunID)
      rec.inputFingerprint = snap.Run.InputFingerprint;
    rec.runID = snap.Run.RunID;
    rec.generation = snap.Run.Revision;
    rec.status = snap.Run.Status;
  }
  return statsFromVerifySnapshot(root, snap);
}

void Orchestrator::emitCommittedVerifySnapshot(std::string_view rootIn,
                                               const data::VerifySnapshot& snap) {
  std::string root(rootIn.empty() ? std::string_view(snap.Run.ProjectRoot) : rootIn);
  if (root.empty()) return;
  data::VerifySnapshot overlaid;
  {
    std::lock_guard persist(persistMu);
    std::lock_guard lk(mu);
    verifyProgress& rec = progress[root];
    if (snap.Run.Revision < rec.generation) return;
    const bool live = running.contains(root) || queuedDispatch.contains(root) ||
                      (queuedFiles.contains(root) && !queuedFiles.find(root)->second.empty());
    overlaid = overlayLiveVerifyRun(live, snap, rec);
    if (rec.runID != 0 && overlaid.Run.RunID != 0 && rec.runID != overlaid.Run.RunID)
      rec.inputFingerprint = overlaid.Run.InputFingerprint;
    rec.runID = overlaid.Run.RunID;
    rec.generation = overlaid.Run.Revision;
    rec.status = overlaid.Run.Status;
    rec.phase = overlaid.Run.Phase;
  }
  emitVerifyUpdated(statsFromVerifySnapshot(root, overlaid));
}

void Orchestrator::emitVerifyUpdated(const services::Stats& stats) {
  if (opts.SystemActivityStats) opts.SystemActivityStats(stats);
  if (opts.PublishVerificationStats) opts.PublishVerificationStats(stats);
  PublishAppIntel("verify", stats.ProjectRoot, stats.Revision, stats.Running, stats.Phase);
  if (opts.EmitVerifyUpdated)
    opts.EmitVerifyUpdated(base::Json(verifyUpdatedEvent::From(stats).ToJSON()));
}

}  // namespace tessivane::services
