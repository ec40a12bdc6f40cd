// The verification orchestrator: the long-lived, process-wide owner of the verification state of
// every open project root. It holds the live progress of each root, writes it back as the
// stored run state, publishes stats, and keeps the runs that can still be cancelled. The pass
// itself, the requests that schedule it and the replay of queued files hang on this frame.
//
// Locks: `persistMu` serialises every write of the stored run state and is always taken before
// `mu`; `mu` guards the per-root maps and progress records and is never held across database
// calls, hashing, publication or a cancel callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/timer.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/guardian/guardian.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/pool.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/metrics.h"
#include "internal/verify/types.h"
#include "services/verification/verify_cause.h"
#include "services/verification/verify_progress.h"
#include "services/verification/verify_result_sync.h"
#include "services/verification/verify_stats.h"

namespace tessivane::services {

// The contract checks service as the orchestrator reaches it.
class ContractChecksForVerify {
 public:
  virtual ~ContractChecksForVerify() = default;
  // The guardian that model calls go through; null when there is none.
  virtual std::shared_ptr<guardian::Guardian> verifyGuardian() const = 0;
  // The configured verification model id.
  virtual std::string modelID() const = 0;
  // The function-summary repository; null when there is none.
  virtual std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const = 0;
  // The current snapshot of the service's single indexer; null when there is none.
  virtual indexer::SnapshotPtr indexSnapshot() const = 0;
  // Callbacks the orchestrator installs: stats changed for a root, a verification snapshot
  // committed, and the width of the service's rule gate.
  virtual void setVerifyStatsChanged(std::function<void(std::string_view root)> fn) = 0;
  virtual void setVerifySnapshotCommitted(
      std::function<void(std::string_view root, const data::VerifySnapshot&)> fn) = 0;
  virtual void setGateWidth(std::function<int()> fn) = 0;
};

// Pushes a root's contracts to the memory service.
class contractMirror {
 public:
  virtual ~contractMirror() = default;
  virtual base::Status SyncProject(const base::Context& ctx, std::string_view root) = 0;
};

// The user's parallelism setting, shared with other services.
struct AppIntelligenceParallelism {
  std::atomic<int64_t> n{0};
};

struct verifyOracleConfig {
  std::string modelID;
  std::shared_ptr<verify::LLMClient> llm;
};

// A one-shot signal: closed once, waited on by many.
class oneShot {
 public:
  oneShot() : oneShot(base::Context::WithCancel(base::Context::Background())) {}
  void close() const { cancel_(); }
  bool closed() const { return ctx_.Done(); }
  bool wait(std::chrono::nanoseconds timeout) const { return ctx_.WaitFor(timeout); }
  const base::Context& context() const { return ctx_; }

 private:
  explicit oneShot(std::pair<base::Context, base::CancelFunc> p)
      : ctx_(std::move(p.first)), cancel_(std::move(p.second)) {}
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// One pass or detached mirror that can still be cancelled.
struct verifyRun {
  std::string root;
  base::CancelFunc cancel;
  oneShot done;
  std::once_flag once;

  // Cancels, then closes `done`; at most once.
  void finish();
};
void finishRun(const std::shared_ptr<verifyRun>& run);

struct queuedVerifyFile {
  parse::FileSource source;
  ActivityCause cause;
  bool scoped = false;
};

struct deferredVerifyMirror {
  std::shared_ptr<verifyRun> run;
  base::Context ctx;
  std::shared_ptr<contractMirror> mirror;
};

struct coalescedEnsure {
  base::Context ctx;
  bool owed = false;
};

struct verifyLedgerBasis;

// Neighbours the orchestrator publishes to; each may be empty.
struct OrchestratorOptions {
  // Replaceable monotonic clock of timers, throttles and progress times; null: the real clock.
  std::shared_ptr<base::SteadyClock> Clock;
  // The desktop application's "verify:updated" event; empty before the application exists.
  std::function<void(const base::Json& payload)> EmitVerifyUpdated;
  // The system-activity recorder's verification stats.
  std::function<void(const Stats&)> SystemActivityStats;
  // The verification event hub (events for subscribers and agents).
  std::function<void(const Stats&)> PublishVerificationStats;
  // The result-cache synchronisation of a root, started by its 10 s throttle; empty: the
  // root's pending cache records go to the process-wide cloud sync outbox.
  std::function<void(std::string_view root)> SyncVerifyCache;
  // Telemetry destinations (log lines, analytics, the anonymous project key).
  verifyTelemetrySink Telemetry;
};

// TESSIVANE_VERIFY_ORACLE: "0", "no", "off", "false" (any case, blanks trimmed) switch the model
// oracle off.
bool verifyOracleEnabled();
// TESSIVANE_VERIFY_ORACLE_CONCURRENCY when it holds a positive number (at most 128), else the
// fallback (100 for 0 or less, at most 128).
int resolveVerifyOracleConcurrency(int fallback);
// Whether the corpus leaves a path out as a test: a test folder on the way or a test file name.
bool isVerifyExcludedTestFile(std::string_view rel);
// True while a signed-in user's verification model cannot be resolved yet.
std::function<bool()> VerifyLaneSettling(std::shared_ptr<guardian::Guardian> g,
                                         std::shared_ptr<ContractChecksForVerify> svc,
                                         std::function<std::string()> sessionToken);

class Orchestrator : public std::enable_shared_from_this<Orchestrator> {
 public:
  Orchestrator(std::shared_ptr<ContractChecksForVerify> svc, OrchestratorOptions opts);
  ~Orchestrator();
  Orchestrator(const Orchestrator&) = delete;
  Orchestrator& operator=(const Orchestrator&) = delete;

  // ---- settings
  void SetParallelism(std::shared_ptr<AppIntelligenceParallelism> p);
  void SetRunMetricsSink(std::function<void(const verify::pipeline::Metrics&)> sink);
  void ArmForceCompute(std::string_view root);
  bool isForceComputeArmed(std::string_view root);
  bool consumeForceCompute(std::string_view root);
  void SetOracleLimit(int n) { oracleLimit = n; }
  void SetOracleSampleSeed(int64_t seed) { oracleSampleSeed = seed; }
  void SetVerifyLaneSettling(std::function<bool()> settling);
  void SetMirror(std::shared_ptr<contractMirror> m) { mirror = std::move(m); }
  void SetIndexerPool(std::shared_ptr<indexer::Pool> p) { pool = std::move(p); }
  void SetWorkspaceRepo(std::shared_ptr<data::VerifyWorkspaceRepo> r) { workspaces = std::move(r); }

  // Cancels passes and mirrors and stops timers and throttles without waiting; once.
  void Shutdown();
  bool isStopped();

  // ---- oracle
  int oracleConcurrency();
  // The current oracle model and client: the factory's when there is one, else the client
  // resolved at construction.
  verifyOracleConfig currentOracle();

  // ---- index snapshots
  base::Result<indexer::SnapshotPtr> snapshotForRoot(const base::Context& ctx,
                                                     std::string_view root);
  base::Result<indexer::SnapshotPtr> snapshotForFile(const base::Context& ctx,
                                                     std::string_view root, std::string_view rel);
  base::Result<indexer::SnapshotPtr> snapshotForPaths(const base::Context& ctx,
                                                      std::string_view root,
                                                      const std::vector<std::string>& rels);

  // ---- runs
  // A new run of the root, registered in `active` until finished; its context ends with the
  // run's cancel.
  std::pair<std::shared_ptr<verifyRun>, base::Context> registerRun(const base::Context& parent,
                                                                   std::string_view root);
  void startDetachedMirror(std::string_view root, std::shared_ptr<verifyRun> run,
                           const base::Context& ctx, std::shared_ptr<contractMirror> m);
  void finishDetachedRun(const std::shared_ptr<verifyRun>& run);
  // The verification pass of a root: nothing yet.
  base::Status verifyPass(const base::Context& ctx, std::string_view root);

  // ---- progress
  bool IsRunning(std::string_view root);
  std::pair<verifyProgress, bool> progressDetails(std::string_view root);
  std::pair<verifyProgress, bool> currentProgress(std::string_view root);
  std::pair<std::string, int64_t> phaseAndInFlight(std::string_view root);
  int64_t currentRunID(std::string_view root);
  void setPhase(std::string_view root, std::string_view phase);
  void setPassKind(std::string_view root, std::string_view kind);
  void noteLiveWork(std::string_view root, liveWorkItem item);
  base::Status beginPersistedRun(std::string_view root);
  void resetRunCountersForNewRun(std::string_view root);
  void beginPass(std::string_view root, int64_t totalFiles, int64_t batches);
  void updatePassProgress(std::string_view root, int64_t completedFiles, int64_t batch);
  void beginJudgmentBatch(std::string_view root);
  void updateJudgmentProgress(std::string_view root, int64_t total, int64_t done);
  base::Status beginDurableJudgmentWindow(std::string_view root, int64_t total);
  void adjustInFlight(std::string_view root, int64_t delta);
  void noteStage(std::string_view root, const verify::pipeline::StageSample& sample);
  void noteStageName(std::string_view root, std::string_view stage);
  bool isInitialIndex(std::string_view root);
  std::shared_ptr<stageTelemetry> newStageTelemetry(std::string_view root, int64_t runID);

  // ---- result-cache synchronisation
  // Asks the root's 10 s throttle for a sync; nothing without a cloud sync engine.
  void requestVerifyCacheSync(std::string_view root);
  // The scheduler's run: the root's pending cache records, attested, into the outbox.
  void syncVerifyCache(std::string_view root);

  // ---- stats
  data::VerifyStatsCounts Stats(std::string_view root);
  base::Result<services::Stats> SnapshotResult(std::string_view root);
  services::Stats Snapshot(std::string_view root);
  void emitStats(std::string_view root);
  void emitStatsCoalesced(std::string_view root);
  void emitCommittedVerifySnapshot(std::string_view root, const data::VerifySnapshot& snap);
  base::Result<services::Stats> nextStatsSnapshotResult(std::string_view root);
  base::Result<services::Stats> nextStatsSnapshotLockedResult(std::string_view root);
  void emitVerifyUpdated(const services::Stats& stats);

  // The marks of tests.
  size_t activeRuns();

 private:
  friend std::shared_ptr<Orchestrator> NewVerifyOrchestrator(
      std::shared_ptr<ContractChecksForVerify> svc, OrchestratorOptions opts);
  void install();
  std::shared_ptr<data::VerifyFunctionsRepo> functionsRepo() const;
  bool runningLocked(std::string_view root) const;
  base::Clock::time_point now() const { return clock->Now(); }
  std::shared_ptr<indexer::Indexer> rootIndexer(std::string_view root);
  base::Result<indexer::SnapshotPtr> snapshotAfterRebuild(const base::Context& ctx,
                                                          std::string_view root,
                                                          const std::vector<std::string>& rels,
                                                          const std::string& failure);

  const OrchestratorOptions opts;
  const std::shared_ptr<base::SteadyClock> clock;

  // Fields in the order of the record.
  const std::shared_ptr<ContractChecksForVerify> svc;
  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces;
  std::shared_ptr<indexer::Pool> pool;
  std::shared_ptr<phaseTimer> phases;
  std::shared_ptr<statsThrottle> statsThrottle_;
  std::shared_ptr<verifyCacheSyncScheduler> cacheSync;
  std::shared_ptr<verify::LLMClient> llm;
  std::string modelID;
  std::function<verifyOracleConfig()> oracleFactory;
  std::shared_ptr<contractMirror> mirror;
  std::shared_ptr<AppIntelligenceParallelism> parallelism;
  std::function<void(const verify::pipeline::Metrics&)> runMetricsSink;
  std::mutex mu;
  std::set<std::string, std::less<>> running;
  std::map<std::string, std::map<std::string, queuedVerifyFile>, std::less<>> queuedFiles;
  std::set<std::string, std::less<>> queuedDispatch;
  std::map<std::string, deferredVerifyMirror, std::less<>> queuedMirrors;
  std::map<std::string, verifyProgress, std::less<>> progress;
  std::set<std::string, std::less<>> leftoverJudging;
  std::map<std::string, base::CancelFunc, std::less<>> leftoverCancels;
  std::map<std::string, uint64_t, std::less<>> claimSeq;
  std::map<std::string, std::shared_ptr<verifyLedgerBasis>, std::less<>> ledgerBasis;
  std::mutex persistMu;
  bool stopped = false;
  std::set<std::shared_ptr<verifyRun>> active;
  std::map<std::string, std::shared_ptr<oneShot>, std::less<>> starting;
  std::function<bool()> laneSettling;
  std::map<std::string, std::shared_ptr<base::Timer>, std::less<>> deferredEnsures;
  std::map<std::string, coalescedEnsure, std::less<>> coalescedEnsures;
  std::set<std::string, std::less<>> settleWaived;
  std::map<std::string, int, std::less<>> suspended;
  std::set<std::string, std::less<>> forceComputeArmed;
  std::atomic<int> oracleLimit{0};
  std::atomic<int64_t> oracleSampleSeed{0};
  std::map<std::string, std::map<std::string, std::string>, std::less<>> lastFileHash;
};

// The orchestrator over the contract checks service (which may be absent), with its callbacks
// installed into the service.
std::shared_ptr<Orchestrator> NewVerifyOrchestrator(std::shared_ptr<ContractChecksForVerify> svc,
                                                    OrchestratorOptions opts = {});

}  // namespace tessivane::services
