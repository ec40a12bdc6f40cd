#include "services/verification/verify_progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>

#include "internal/analytics/analytics.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

int64_t msSince(base::Clock::time_point from, base::Clock::time_point now) {
  return duration_cast<milliseconds>(now - from).count();
}

const char verifyActivityKey = 0;

}  // namespace

base::OrderedJson liveWorkItem::ToJSON() const {
  return base::Obj()
      .Field("name", Name)
      .FieldOmitEmpty("file", File)
      .FieldOmitEmpty("symbol", Symbol)
      .Field("state", State)
      .FieldOmitEmpty("kind", Kind)
      .Build();
}

bool isVerifyStageName(std::string_view stage) {
  static constexpr std::array<std::string_view, 9> names = {
      "parse", "graph", "lookup", "extract", "verify", "oracle", "persist", "judge", "total"};
  return std::find(names.begin(), names.end(), stage) != names.end();
}

void recordCompletedPass(verifyProgress& p, base::Clock::time_point now) {
  if (p.startedAt == base::Clock::time_point{}) return;
  const auto elapsed = now - p.startedAt;
  p.lastRunDurationMs = duration_cast<milliseconds>(elapsed).count();
  const int64_t items = p.runJudgmentDone != 0 ? p.runJudgmentDone : p.completedFiles;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  if (seconds > 0 && items > 0) p.lastRunRate = static_cast<double>(items) / seconds;
  if (p.totalFiles > 0) p.filesProcessed = p.totalFiles;
  p.passKind.clear();
  p.liveItems.clear();
  p.startedAt = {};
}

namespace {
void countWindowTotal(verifyProgress& p, int64_t total) {
  if (total == p.judgmentCountedTotal) return;
  p.runJudgmentTotal += total - p.judgmentCountedTotal;
  p.runJudgmentTotal = std::max(p.runJudgmentTotal, p.runJudgmentDone);
  p.judgmentCountedTotal = total;
}
}  // namespace

void applyJudgmentProgress(verifyProgress& p, int64_t total, int64_t done) {
  total = std::max<int64_t>(total, 0);
  done = std::clamp<int64_t>(done, 0, total);
  countWindowTotal(p, total);
  if (done > p.judgmentDone)
    p.runJudgmentDone = std::min(p.runJudgmentDone + (done - p.judgmentDone), p.runJudgmentTotal);
  p.judgmentTotal = total;
  p.judgmentDone = done;
}

void advanceCommittedJudgments(verifyProgress& p, int64_t total, int64_t committed) {
  total = std::max<int64_t>(total, 0);
  countWindowTotal(p, total);
  p.judgmentTotal = total;
  const int64_t step =
      std::min(std::max<int64_t>(committed, 0), std::max<int64_t>(total - p.judgmentDone, 0));
  p.judgmentDone += step;
  p.runJudgmentDone = std::min(p.runJudgmentDone + step, p.runJudgmentTotal);
}

// ---- telemetry ----------------------------------------------------------------------------------

void verifyTelemetrySink::Log(std::string_view line) const {
  if (log)
    log(line);
  else
    base::LogLine(line);
}

void verifyTelemetrySink::Track(std::string_view event, const base::Json& props) const {
  if (track)
    track(event, props);
  else
    analytics::Track(event, props);
}

std::string verifyTelemetrySink::RootKey(std::string_view root) const {
  return rootKey ? rootKey(root) : std::string();
}

base::Clock::time_point verifyTelemetrySink::Now() const {
  return clock ? clock->Now() : base::Clock::now();
}

std::string verifyDurationText(std::chrono::nanoseconds d) {
  const auto ms = std::chrono::round<milliseconds>(d);
  return base::FormatDuration(ms);
}

void phaseTimer::Enter(std::string_view root, std::string_view phase, int64_t runID,
                       const base::Json& extra) {
  const auto now = sink_.Now();
  std::optional<phaseMark> prev;
  {
    std::lock_guard lk(mu);
    auto it = current.find(root);
    if (it != current.end()) prev = it->second;
    current[std::string(root)] = phaseMark{std::string(phase), now, runID};
  }
  if (prev && prev->phase == phase) return;
  base::Json props = base::Json::object();
  props["phase"] = phase;
  props["run_id"] = runID;
  props["root_key"] = sink_.RootKey(root);
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) props[k] = v;
  if (prev) {
    props["previous_phase"] = prev->phase;
    props["previous_phase_ms"] = msSince(prev->started, now);
    sink_.Log(fmt::format("[verify] phase {} -> {} (previous took {}) run={}", prev->phase, phase,
                          verifyDurationText(now - prev->started), runID));
  } else {
    sink_.Log(fmt::format("[verify] phase -> {} run={}", phase, runID));
  }
  sink_.Track("verify_phase_changed", props);
}

void phaseTimer::Finish(std::string_view root, const base::Json& extra) {
  const auto now = sink_.Now();
  phaseMark mark;
  {
    std::lock_guard lk(mu);
    auto it = current.find(root);
    if (it == current.end()) return;
    mark = it->second;
    current.erase(it);
  }
  base::Json props = base::Json::object();
  props["phase"] = mark.phase;
  props["phase_ms"] = msSince(mark.started, now);
  props["run_id"] = mark.runID;
  props["root_key"] = sink_.RootKey(root);
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) props[k] = v;
  sink_.Log(fmt::format("[verify] phase {} finished in {} run={}", mark.phase,
                        verifyDurationText(now - mark.started), mark.runID));
  sink_.Track("verify_phase_finished", props);
}

stageTelemetry::stageTelemetry(std::string rootIn, int64_t run, verifyTelemetrySink sink)
    : root(std::move(rootIn)), runID(run), sink_(std::move(sink)), start(sink_.Now()) {}

namespace {
void sampleTimings(base::Json& props, const verify::pipeline::StageSample& s) {
  props["files_parsed"] = s.FilesParsed;
  props["symbols_total"] = s.SymbolsTotal;
  props["parse_ms"] = s.ParseMs;
  props["persist_ms"] = s.PersistMs;
  props["graph_ms"] = s.GraphMs;
  props["lookup_ms"] = s.LookupMs;
  props["extract_ms"] = s.ExtractMs;
  props["verify_ms"] = s.VerifyMs;
  props["oracle_ms"] = s.OracleMs;
}
}  // namespace

void stageTelemetry::Observe(const verify::pipeline::StageSample& sample) {
  {
    std::lock_guard lk(mu);
    last = sample;
    lastAt = sink_.Now();
    haveLast = true;
  }
  base::Json props = base::Json::object();
  props["stage"] = sample.Stage;
  props["stage_ms"] = sample.StageMs;
  props["elapsed_ms"] = sample.ElapsedMs;
  props["run_id"] = runID;
  props["root_key"] = sink_.RootKey(root);
  sampleTimings(props, sample);
  sink_.Log(fmt::format("[verify] stage {} took {} (elapsed {}, {} files, {} symbols) run={}",
                        sample.Stage, verifyDurationText(milliseconds(sample.StageMs)),
                        verifyDurationText(milliseconds(sample.ElapsedMs)), sample.FilesParsed,
                        sample.SymbolsTotal, runID));
  sink_.Track("verify_stage_completed", props);
}

void stageTelemetry::Beat(std::string_view phase, int64_t inFlight) {
  verify::pipeline::StageSample sample;
  base::Clock::time_point at;
  bool have;
  {
    std::lock_guard lk(mu);
    sample = last;
    at = lastAt;
    have = haveLast;
  }
  const auto now = sink_.Now();
  const int64_t since = have ? msSince(at, now) : 0;
  const std::string stage = have ? sample.Stage : "";
  const int64_t elapsed = msSince(start, now);
  base::Json props = base::Json::object();
  props["phase"] = phase;
  props["last_stage"] = stage;
  props["since_last_stage_ms"] = since;
  props["run_elapsed_ms"] = elapsed;
  props["in_flight"] = inFlight;
  props["run_id"] = runID;
  props["root_key"] = sink_.RootKey(root);
  sampleTimings(props, sample);
  sink_.Log(fmt::format(
      "[verify] heartbeat phase={} last_stage={} since={} elapsed={} in_flight={} files={} "
      "symbols={} run={}",
      phase, stage, verifyDurationText(milliseconds(since)),
      verifyDurationText(milliseconds(elapsed)), inFlight, sample.FilesParsed, sample.SymbolsTotal,
      runID));
  sink_.Track("verify_stage_heartbeat", props);
}

std::function<void()> stageTelemetry::startHeartbeat(
    std::function<std::pair<std::string, int64_t>()> snapshot) {
  struct beat : std::enable_shared_from_this<beat> {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool busy = false;
    std::shared_ptr<base::Timer> timer;
    std::shared_ptr<stageTelemetry> telemetry;
    std::function<std::pair<std::string, int64_t>()> snapshot;
    std::shared_ptr<base::SteadyClock> clock;

    void arm() {
      timer = clock->AfterFunc(kHeartbeatInterval, [self = shared_from_this()] { self->tick(); });
    }
    void tick() {
      {
        std::lock_guard lk(mu);
        if (stopped) return;
        busy = true;
      }
      auto [phase, inFlight] = snapshot ? snapshot() : std::pair<std::string, int64_t>{};
      telemetry->Beat(phase, inFlight);
      std::lock_guard lk(mu);
      busy = false;
      if (!stopped) arm();
      cv.notify_all();
    }
    void stop() {
      std::unique_lock lk(mu);
      if (!stopped) {
        stopped = true;
        if (timer) timer->Stop();
      }
      cv.wait(lk, [&] { return !busy; });
      timer = nullptr;
    }
  };
  auto b = std::make_shared<beat>();
  b->telemetry = shared_from_this();
  b->snapshot = std::move(snapshot);
  b->clock = sink_.clock ? sink_.clock : base::RealSteadyClock();
  {
    std::lock_guard lk(b->mu);
    b->arm();
  }
  return [b] { b->stop(); };
}

void noteSlowWriteTo(const std::function<void(std::string_view)>& log, std::string_view operation,
                     std::string_view subject, std::chrono::nanoseconds took) {
  if (took < milliseconds(250) || !log) return;
  log(fmt::format("[verify] slow {} for {}: {} (writers serialise on the project write lock)",
                  operation, subject, verifyDurationText(took)));
}

void noteSlowWrite(std::string_view operation, std::string_view subject,
                   std::chrono::nanoseconds took) {
  noteSlowWriteTo([](std::string_view line) { base::LogLine(line); }, operation, subject, took);
}

// ---- model calls and job activity ---------------------------------------------------------------

base::Result<verify::LLMResponse> progressVerifyLLM::Complete(const base::Context& ctx,
                                                              const verify::LLMRequest& req) {
  if (!delegate) return base::Fail("verify progress LLM is unavailable");
  if (onStart) onStart();
  auto res = delegate->Complete(ctx, req);
  if (onDone) onDone();
  return res;
}

void verifyJobActivity::touch() {
  last.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
}

void verifyJobActivity::CallStarted() {
  started.fetch_add(1);
  inflight.fetch_add(1);
  touch();
}

void verifyJobActivity::CallFinished() {
  finished.fetch_add(1);
  inflight.fetch_sub(1);
  touch();
}

std::chrono::nanoseconds verifyJobActivity::idleFor() const {
  if (inflight.load() > 0) return std::chrono::nanoseconds(0);
  const int64_t nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  return std::chrono::nanoseconds(nowNs - last.load());
}

base::Context withVerifyActivity(const base::Context& ctx,
                                 std::shared_ptr<verifyJobActivity> activity) {
  if (!activity) return ctx;
  auto withKey = base::Context::WithValue(ctx, &verifyActivityKey, activity);
  return guardian::WithCallObserver(withKey, activity);
}

std::shared_ptr<verifyJobActivity> verifyActivityFrom(const base::Context& ctx) {
  return std::const_pointer_cast<verifyJobActivity>(
      std::static_pointer_cast<const verifyJobActivity>(ctx.Value(&verifyActivityKey)));
}

void noteVerifyActivity(const base::Context& ctx) {
  if (auto a = verifyActivityFrom(ctx)) a->touch();
}

void noteVerifyRuleProgress(const base::Context& ctx, int64_t done, int64_t total) {
  if (auto a = verifyActivityFrom(ctx)) {
    a->done.store(done);
    a->total.store(total);
    a->touch();
  }
}

// ---- progress of the orchestrator ---------------------------------------------------------------

bool Orchestrator::runningLocked(std::string_view root) const {
  if (running.contains(root) || queuedDispatch.contains(root)) return true;
  auto it = queuedFiles.find(root);
  return it != queuedFiles.end() && !it->second.empty();
}

bool Orchestrator::IsRunning(std::string_view root) {
  std::lock_guard lk(mu);
  return runningLocked(root) || leftoverJudging.contains(root);
}

std::pair<verifyProgress, bool> Orchestrator::progressDetails(std::string_view root) {
  std::lock_guard lk(mu);
  verifyProgress p;
  if (auto it = progress.find(root); it != progress.end()) p = it->second;
  if (p.phase.empty()) p.phase = "idle";
  return {p, runningLocked(root) || leftoverJudging.contains(root)};
}

std::pair<verifyProgress, bool> Orchestrator::currentProgress(std::string_view root) {
  const auto t = now();
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  const bool isRunning = runningLocked(root);
  if (p.phase.empty()) p.phase = isRunning ? "queued" : "idle";
  if (isRunning) {
    p.status = "running";
  } else if (leftoverJudging.contains(root)) {
    p.status = "complete";
  } else if (p.status.empty() || p.status == "running") {
    if (p.phase == "failed") {
      p.status = "failed";
    } else if (p.phase == "complete") {
      p.status = "complete";
      recordCompletedPass(p, t);
    } else if (p.phase == "interrupted") {
      p.status = "interrupted";
    } else {
      p.status = "idle";
    }
  }
  return {p, isRunning};
}

std::pair<std::string, int64_t> Orchestrator::phaseAndInFlight(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = progress.find(root);
  if (it == progress.end()) return {"", 0};
  return {it->second.phase, it->second.inFlight};
}

int64_t Orchestrator::currentRunID(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = progress.find(root);
  return it == progress.end() ? 0 : it->second.runID;
}

void Orchestrator::setPhase(std::string_view root, std::string_view phase) {
  std::string previous;
  int64_t total, done, runID;
  {
    std::lock_guard lk(mu);
    verifyProgress& p = progress[std::string(root)];
    previous = p.phase;
    p.phase = std::string(phase);
    if (phase == "judging" || phase == "extracting" || phase == "queued") p.status = "running";
    if (phase == "extracting") p.passKind = "extracting";
    total = p.judgmentTotal;
    done = p.judgmentDone;
    runID = p.runID;
  }
  if (previous == phase) return;
  phases->Enter(root, phase, runID, base::Json{{"rules_total", total}, {"rules_completed", done}});
}

void Orchestrator::setPassKind(std::string_view root, std::string_view kind) {
  std::lock_guard lk(mu);
  progress[std::string(root)].passKind = std::string(kind);
}

void Orchestrator::noteLiveWork(std::string_view root, liveWorkItem item) {
  constexpr size_t kMaxLiveItems = 12;
  std::lock_guard lk(mu);
  auto& items = progress[std::string(root)].liveItems;
  if (item.State == "done") {
    // Without a name only the first running item is done; with one, every running item of it.
    bool changed = false;
    for (auto& it : items) {
      if (it.State != "running") continue;
      if (!item.Name.empty() && it.Name != item.Name) continue;
      it.State = "done";
      changed = true;
      if (item.Name.empty()) break;
    }
    if (!item.Name.empty() && !changed) items.push_back(std::move(item));
  } else if (!item.Name.empty()) {
    items.push_back(std::move(item));
  }
  if (items.size() > kMaxLiveItems)
    items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(kMaxLiveItems));
}

base::Status Orchestrator::beginPersistedRun(std::string_view root) {
  const int workerLimit = currentOracle().llm ? oracleConcurrency() : 0;
  std::lock_guard persist(persistMu);
  resetRunCountersForNewRun(root);
  data::VerifyRunState state;
  {
    std::lock_guard lk(mu);
    verifyProgress& p = progress[std::string(root)];
    if (p.phase.empty() || p.phase == "idle" || p.phase == "complete") p.phase = "queued";
    p.status = "running";
    p.inputFingerprint.clear();
    p.workerLimit = workerLimit;
    if (p.startedAt == base::Clock::time_point{}) p.startedAt = now();
    p.liveItems.clear();
    state = runStateFromProgress(root, runningLocked(root), p);
  }
  auto repo = functionsRepo();
  if (!repo) {
    std::lock_guard lk(mu);
    verifyProgress& p = progress[std::string(root)];
    ++p.runID;
    ++p.generation;
    return base::Ok();
  }
  ASSIGN_OR_RETURN(data::VerifySnapshot snap, repo->BeginRun(root, state));
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.runID = snap.Run.RunID;
  p.generation = snap.Run.Revision;
  p.status = snap.Run.Status;
  return base::Ok();
}

void Orchestrator::resetRunCountersForNewRun(std::string_view root) {
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.completedFiles = p.totalFiles = p.batch = p.batches = 0;
  p.judgmentTotal = p.judgmentDone = p.judgmentCountedTotal = 0;
  p.runJudgmentTotal = p.runJudgmentDone = 0;
  p.filesParsed = p.symbolsTotal = 0;
  p.lastStage.clear();
  p.lastStageAt = {};
}

void Orchestrator::beginPass(std::string_view root, int64_t totalFiles, int64_t batches) {
  resetRunCountersForNewRun(root);
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.totalFiles = totalFiles;
  p.batches = batches;
}

void Orchestrator::updatePassProgress(std::string_view root, int64_t completedFiles,
                                      int64_t batch) {
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.completedFiles = completedFiles;
  p.batch = batch;
}

void Orchestrator::beginJudgmentBatch(std::string_view root) {
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.judgmentTotal = p.judgmentDone = p.judgmentCountedTotal = 0;
}

void Orchestrator::updateJudgmentProgress(std::string_view root, int64_t total, int64_t done) {
  std::lock_guard lk(mu);
  applyJudgmentProgress(progress[std::string(root)], total, done);
}

base::Status Orchestrator::beginDurableJudgmentWindow(std::string_view root, int64_t total) {
  setPassKind(root, "functions");
  base::Result<services::Stats> stats;
  {
    std::lock_guard persist(persistMu);
    updateJudgmentProgress(root, total, 0);
    stats = nextStatsSnapshotLockedResult(root);
  }
  if (!stats) return base::Fail(stats.error());
  emitVerifyUpdated(*stats);
  return base::Ok();
}

void Orchestrator::adjustInFlight(std::string_view root, int64_t delta) {
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.inFlight = std::max<int64_t>(p.inFlight + delta, 0);
}

void Orchestrator::noteStage(std::string_view root, const verify::pipeline::StageSample& sample) {
  if (!isVerifyStageName(sample.Stage)) return;
  const auto t = now();
  std::lock_guard lk(mu);
  verifyProgress& p = progress[std::string(root)];
  p.lastStage = sample.Stage;
  p.lastStageAt = t;
  if (sample.FilesParsed > 0) p.filesParsed = sample.FilesParsed;
  if (sample.SymbolsTotal > 0) p.symbolsTotal = sample.SymbolsTotal;
}

void Orchestrator::noteStageName(std::string_view root, std::string_view stage) {
  verify::pipeline::StageSample s;
  s.Stage = std::string(stage);
  noteStage(root, s);
}

bool Orchestrator::isInitialIndex(std::string_view root) {
  auto repo = functionsRepo();
  if (!repo) return false;
  auto counts = repo->Stats(root);
  return counts && counts->Total == 0;
}

std::shared_ptr<stageTelemetry> Orchestrator::newStageTelemetry(std::string_view root,
                                                                int64_t runID) {
  verifyTelemetrySink sink = opts.Telemetry;
  if (!sink.clock) sink.clock = clock;
  return std::make_shared<stageTelemetry>(std::string(root), runID, sink);
}

}  // namespace tessivane::services
