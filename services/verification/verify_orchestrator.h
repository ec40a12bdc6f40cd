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
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/timer.h"
#include "internal/data/placeholder_overrides_repo.h"
#include "internal/data/verify_functions_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/guardian/guardian.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/pool.h"
#include "internal/verify/attest/attest.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/metrics.h"
#include "internal/verify/types.h"
#include "services/verification/verify_cause.h"
#include "services/verification/verify_persist.h"
#include "services/verification/verify_progress.h"
#include "services/verification/verify_result_sync.h"
#include "services/verification/verify_stats.h"
#include "services/verification/verify_rule_eval.h"

namespace tessivane::services {

// The contract checks service as the orchestrator reaches it; its write side is what the
// verification writers commit through.
class ContractChecksForVerify : public verifyWriteStore {
 public:
  // The guardian that model calls go through; null when there is none.
  virtual std::shared_ptr<guardian::Guardian> verifyGuardian() const = 0;
  // The configured verification model id.
  virtual std::string modelID() const = 0;
  // The current snapshot of the service's single indexer; null when there is none.
  virtual indexer::SnapshotPtr indexSnapshot() const = 0;
  // The user's placeholder verdicts; null when there is none.
  virtual std::shared_ptr<data::VerifyPlaceholderOverridesRepo> placeholderOverridesRepo() const {
    return nullptr;
  }
  // Callbacks the orchestrator installs: stats changed for a root, a verification snapshot
  // committed, and the width of the service's rule gate.
  virtual void setVerifyStatsChanged(std::function<void(std::string_view root)> fn) = 0;
  virtual void setVerifySnapshotCommitted(
      std::function<void(std::string_view root, const data::VerifySnapshot&)> fn) = 0;
  virtual void setGateWidth(std::function<int()> fn) = 0;

  // The rule rows and stale identifiers of an extracted-rule commit as they are to be stored
  // (de-duplicated, stamped, confined to the root), and what follows the commit: their pushes
  // to the back end and "contract-checks:updated". The defaults store what is given and push
  // through pushRuleMutations.
  struct preparedExtracted {
    std::vector<data::ContractCheck> upserts;
    std::vector<std::string> deletes;
  };
  virtual base::Result<preparedExtracted> prepareExtractedReconcile(
      std::string_view /*root*/, const std::vector<data::ContractCheck>& upserts,
      const std::vector<std::string>& deleted) const {
    return preparedExtracted{upserts, deleted};
  }
  virtual void finishExtractedReconcile(std::string_view root,
                                        const std::vector<data::ContractCheck>& upserts,
                                        const std::vector<std::string>& deleted) const {
    if (upserts.empty() && deleted.empty()) return;
    pushRuleMutations(upserts, deleted, false);
    emitCheckUpdated(root);
  }
  // Queues committed function rows (and deleted symbols) for result synchronisation. The
  // default queues them in the process-wide cloud sync outbox.
  virtual void enqueueVerifyFunctionSync(std::string_view root,
                                         const std::vector<data::VerifyFunction>& rows,
                                         const std::vector<std::string>& deletedSymbols) const;

  // Persisted-rule judging. The defaults stand for a service without rule storage: nothing needs
  // a verdict and nothing is judged.
  virtual int64_t countRulesNeedingEval(std::string_view /*root*/) const { return 0; }
  // Among the rules of the files (all files for null).
  virtual int64_t countRulesNeedingEvalIn(std::string_view root,
                                          const std::unordered_set<std::string>* files) const {
    return files ? 0 : countRulesNeedingEval(root);
  }
  // The changed files and the files their rules reach.
  virtual std::unordered_set<std::string> impactedFileSetForRoot(
      std::string_view /*root*/, const std::vector<std::string>& files) const {
    return {files.begin(), files.end()};
  }
  virtual void setPersistedRuleEvalConcurrency(int /*width*/) {}
  virtual void setPersistedRuleEvalObserver(verifyRuleEvalObserver /*observer*/) {}
  // Judges the stored rules of the files (all files for null) that need a verdict, on the
  // calling task.
  virtual void evaluatePersistedRulesIn(const base::Context& /*ctx*/, std::string_view /*root*/,
                                        const std::unordered_set<std::string>* /*files*/) {}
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
class RuleProducer;
struct oracleReconciliation;
struct verifyPassWiring;

// The key type of the claim number a scheduled pass carries in its context.
struct verifyClaimKey {};
base::Context withVerifyClaim(const base::Context& ctx, uint64_t claim);
std::optional<uint64_t> verifyClaimFrom(const base::Context& ctx);

// The steps of a verification that live beside the orchestrator's bookkeeping: the body of an
// admitted pass and the corpus and ledger decisions. An empty hook answers as noted.
struct verifyPassHooks {
  // The work of an admitted pass (index, corpus, producer, ledger, persisted rules) on the pass
  // context; empty: the pass does nothing and succeeds.
  std::function<base::Status(const base::Context& passCtx, std::string_view root,
                             const std::optional<parse::FileSource>& file,
                             const std::vector<parse::FileSource>& sources, bool mirrorAfter)>
      pass;
  // The input fingerprint of a snapshot; empty: "".
  std::function<std::string(std::string_view model, bool oracle, const indexer::Snapshot&)>
      inputFingerprint;
  // Keeps the root's ledger basis and writes a first ledger when none is stored; empty: nothing.
  std::function<void(std::string_view root, std::string_view model, bool oracle,
                     const indexer::Snapshot&)>
      keepLedgerBasis;
  // Settles a request by the file ledger: (handled, error); empty: not handled.
  std::function<std::pair<bool, base::Status>(
      const base::Context& ctx, std::string_view root, std::string_view model, bool oracle,
      const std::function<base::Status()>& fallback, const indexer::Snapshot&)>
      verifyByLedger;
  // Removes the stored rows of files that left the corpus; empty: nothing to sweep.
  std::function<base::Status(std::string_view root)> sweepStaleCorpusRows;
  // The once-per-process repair of extracted rules stored without a check; empty: nothing.
  std::function<void(const data::DBHandle& db, std::string_view root)>
      repairUncheckedExtractedRulesOnce;
  // Validates and reads a requested file (its cleaned relative path and bytes).
  std::function<base::Result<parse::FileSource>(std::string_view root, std::string_view rel)>
      prepareFile;
  // Whether a save can skip its pass (bytes as last verified, rows settled); empty: never.
  std::function<bool(std::string_view root, std::string_view path, std::string_view bytes)>
      canSkipUnchangedFile;
  // The paths whose ledger leaf changed since the last complete pass; empty: all of them.
  std::function<std::vector<std::string>(const base::Context& ctx, std::string_view root,
                                         const std::vector<std::string>& rels)>
      changedSinceVerified;
  // The relative path of a deleted eligible source file; empty: never deleted.
  std::function<std::pair<std::string, bool>(std::string_view absRoot, std::string_view rel)>
      deletedRelPath;
  // Removes what is stored for deleted files; empty: nothing stored.
  std::function<base::Status(std::string_view root, const std::vector<std::string>& deleted)>
      forgetFilePaths;
  // The sources with the importers of the deleted files appended; empty: the sources.
  std::function<std::vector<parse::FileSource>(
      const base::Context& ctx, std::string_view root, const std::vector<std::string>& deleted,
      std::vector<parse::FileSource> sources)>
      withImportersOf;
  // Records a deletion that changes nothing else, without a pass; empty: success.
  std::function<base::Status(const base::Context& ctx, std::string_view root,
                             const std::vector<std::string>& deleted)>
      settleDeletion;
  // Whether the scope of the paths covers most of the corpus; empty: never.
  std::function<bool(const base::Context& ctx, std::string_view root,
                     const std::vector<std::string>& paths)>
      scopeCoversMostOfCorpus;
};

// Neighbours the orchestrator publishes to; each may be empty.
struct OrchestratorOptions {
  // Replaceable monotonic clock of timers, throttles and progress times; null: the real clock.
  std::shared_ptr<base::SteadyClock> Clock;
  // The desktop application's "verify:updated" event; empty before the application exists.
  std::function<void(const base::Json& payload)> EmitVerifyUpdated;
  // The system-activity recorder's start of a pass: the request's context, root, run id and the
  // changed file of a one-file pass ("" otherwise).
  std::function<void(const base::Context& ctx, std::string_view root, int64_t runID,
                     std::string_view changeContext)>
      SystemActivityStarted;
  // The system-activity recorder's verification stats.
  std::function<void(const Stats&)> SystemActivityStats;
  // The verification event hub (events for subscribers and agents).
  std::function<void(const Stats&)> PublishVerificationStats;
  // The result-cache synchronisation of a root, started by its 10 s throttle; empty: the
  // root's pending cache records go to the process-wide cloud sync outbox.
  std::function<void(std::string_view root)> SyncVerifyCache;
  // Telemetry destinations (log lines, analytics, the anonymous project key).
  verifyTelemetrySink Telemetry;
  // Where "[verify] " lines for standard output go; empty: standard output.
  std::function<void(std::string_view line)> Stdout;
  // The attestation signer of a project root that pass producers sign function summaries with;
  // empty: no signer.
  std::function<std::optional<verify::attest::Signer>(std::string_view root)> SignerForRoot;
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
  // The contract-checks service the orchestrator writes through (null when none).
  std::shared_ptr<ContractChecksForVerify> contractChecksService() const { return svc; }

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

  // ---- requests: ensuring, scheduling and coalescing passes
  void SetPassHooks(verifyPassHooks h);
  // A full pass now, on the calling task, without an up-to-date check.
  base::Status Run(const base::Context& ctx, std::string_view root);
  // Makes the root's verification current: nothing, a ledger update, leftover judging or a full
  // pass; merged into busy work or deferred while the verifier lane settles.
  base::Status Ensure(const base::Context& ctx, std::string_view root);
  // The periodic check: acts only for a root verified before and idle now.
  base::Status EnsureIfStale(const base::Context& ctx, std::string_view root);
  base::Status EnsureChanged(const base::Context& ctx, std::string_view root,
                             const std::vector<std::string>& changed);
  base::Status ensureChanged(const base::Context& ctx, std::string_view root,
                             const std::vector<std::string>& changed,
                             const std::function<base::Status()>& fallback);
  // One file now, on the calling task.
  base::Status RunFile(const base::Context& ctx, std::string_view root, std::string_view rel);
  // Passes on a background task.
  base::Status Schedule(std::string_view root);
  base::Status ScheduleFile(std::string_view root, std::string_view path, std::string_view content);
  base::Status ReverifyFile(std::string_view root, std::string_view path, std::string_view content);
  base::Status schedule(std::string_view root, const std::optional<parse::FileSource>& file,
                        bool mirrorAfter, const ActivityCause& cause);
  base::Status run(const base::Context& ctx, std::string_view root,
                   const std::optional<parse::FileSource>& file, bool mirrorAfter);
  // A scoped pass over changed, added or deleted files.
  base::Status runScopedSources(const base::Context& ctx, std::string_view root,
                                const std::vector<parse::FileSource>& sources);
  // Admits, queues or refuses a pass and runs it on the calling task.
  base::Status runInternal(const base::Context& ctx, std::string_view root,
                           const std::optional<parse::FileSource>& file,
                           const std::vector<parse::FileSource>& sources, bool mirrorAfter,
                           bool fromReplay, bool scheduled);
  void deferEnsure(std::string_view root, const base::Context& ctx);
  bool coalesceEnsure(const base::Context& ctx, std::string_view root);
  void passEnded(std::string_view root, bool interrupted);
  base::Status judgeLeftoverRules(const base::Context& ctx, std::string_view root);
  bool claimLeftoverJudge(std::string_view root);
  void finishLeftoverJudge(std::string_view root);
  void settleAbandonedJudgingPhase(std::string_view root, const data::VerifySnapshot& stored);
  void sweepStaleCorpusRowsOnce(std::string_view root);

  // ---- the pass
  // The work of an admitted pass: index snapshot, corpus, rule producer, ledger, persisted rules.
  base::Status verifyPassBody(const base::Context& passCtx, std::string_view root,
                              const std::optional<parse::FileSource>& file,
                              const std::vector<parse::FileSource>& sources, bool mirrorAfter);
  // Selects the files and materialises them; the scoped targets (none for other kinds).
  base::Result<std::vector<std::string>> runPass(const base::Context& passCtx,
                                                 std::string_view root, RuleProducer& producer,
                                                 const std::optional<parse::FileSource>& file,
                                                 const std::vector<parse::FileSource>& sources);
  base::Status materializeBatchWithHeartbeat(const base::Context& passCtx, std::string_view root,
                                             RuleProducer& producer,
                                             const std::vector<parse::FileSource>& files);
  // Commits one batch of judged outcomes with the run state in one transaction.
  base::Status commitOracleOutcomes(
      std::string_view root, int total, int settled,
      const std::function<base::Result<oracleReconciliation>()>& reconcile);
  void emitRunTelemetry(std::string_view root, const verify::pipeline::Metrics& metrics);
  // A producer for files of `workspace` whose rows belong to `root`.
  std::shared_ptr<RuleProducer> producerForWorkspace(std::string_view root,
                                                     std::string_view workspace,
                                                     indexer::SnapshotPtr snapshot);
  // Runs the rule producer over files of a candidate workspace without a pass: (rules
  // materialised, problems).
  std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
      const std::vector<std::string>& relPaths);
  // The default pass hooks over the real corpus, ledger and pass.
  verifyPassHooks defaultPassHooks();

  // ---- suspending, cancelling and resetting a root
  // Drops what is queued, deferred or merged for the root and cancels what runs; never waits.
  void CancelRoot(std::string_view root);
  // Cancels as CancelRoot, refuses new work until resumed and waits for the root's passes to
  // end; answers the resume callback.
  base::Result<std::function<void()>> suspendRoot(const base::Context& ctx, std::string_view root);
  // Resets the live progress after the stored run state was reset, and publishes it.
  base::Status resetRootState(std::string_view root);
  // Once per root and process: rules left "running" by an earlier process go back to be judged.
  void resetInterruptedRunningRulesOnce(const data::DBHandle& db, std::string_view root);

  // ---- replay of queued files and persisted-rule judging
  void drainQueuedFiles(std::string_view root);
  void evaluatePersistedRules(const base::Context& ctx, std::string_view root,
                              const std::vector<std::string>& changed);
  void evaluatePersistedRulesIn(const base::Context& ctx, std::string_view root,
                                const std::unordered_set<std::string>* files);
  void setWorkerLimit(std::string_view root, int64_t n);
  void replaceJudgmentWindow(std::string_view root, int64_t n);
  void advanceRuleJudgments(std::string_view root, int64_t n);

  // ---- progress
  bool IsRunning(std::string_view root);
  std::pair<verifyProgress, bool> progressDetails(std::string_view root);
  std::pair<verifyProgress, bool> currentProgress(std::string_view root);
  std::pair<std::string, int64_t> phaseAndInFlight(std::string_view root);
  int64_t currentRunID(std::string_view root);
  void setPhase(std::string_view root, std::string_view phase);
  void setPassKind(std::string_view root, std::string_view kind);
  void setInputFingerprint(std::string_view root, std::string_view fingerprint);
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
  // Asks the root's 10 s throttle for a sync; nothing without a cloud sync engine or an
  // installed sync function.
  void requestVerifyCacheSync(std::string_view root);
  // The scheduler's run: the root's pending cache records, attested, into the outbox.
  void syncVerifyCache(std::string_view root);
  // Whether a result-cache sync of the root is running on its detached task.
  bool cacheSyncRunning(std::string_view root) const {
    return cacheSync && cacheSync->running(root);
  }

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
  std::map<std::string, queuedVerifyFile> queuedFilesOf(std::string_view root);
  bool hasQueuedDispatch(std::string_view root);
  std::optional<coalescedEnsure> coalescedEnsureOf(std::string_view root);
  bool hasDeferredEnsure(std::string_view root);
  int suspendedCount(std::string_view root);
  // Background tasks of requests (scheduled passes, replays, re-runs) not yet ended.
  int backgroundTasks() const { return tasks.load(); }

 private:
  friend std::shared_ptr<Orchestrator> NewVerifyOrchestrator(
      std::shared_ptr<ContractChecksForVerify> svc, OrchestratorOptions opts);
  void install();
  std::shared_ptr<data::VerifyFunctionsRepo> functionsRepo() const;
  bool runningLocked(std::string_view root) const;
  base::Clock::time_point now() const { return clock->Now(); }
  bool busyLocked(std::string_view root) const;
  bool refusedLocked(std::string_view root) const;
  void printLine(const std::string& line) const;
  std::optional<verify::attest::Signer> signerForRoot(std::string_view root) const {
    return opts.SignerForRoot ? opts.SignerForRoot(root) : std::nullopt;
  }
  void logLine(const std::string& line) const;
  verifyPassHooks passHooks();
  std::shared_ptr<base::Timer> armDeferredEnsureLocked(std::string root,
                                                       std::function<void()> fire);
  // Runs fn on a background task of its own, counted in `tasks` until it ends.
  void spawn(std::function<void()> fn);
  std::pair<queuedVerifyFile, bool> nextQueuedFileLocked(std::string_view root);
  std::vector<parse::FileSource> takeScopedQueuedLocked(std::string_view root);
  // What dropping a root's queued work takes out, to be ended once the lock is released.
  struct droppedRootWork {
    std::shared_ptr<verifyRun> mirrorRun;  // the queued mirror's run, already out of `active`
    std::vector<std::shared_ptr<verifyRun>> runs;  // the root's active runs
  };
  // Drops the root's deferred ensure, queued files, queued dispatch and queued mirror.
  droppedRootWork dropQueuedLocked(const std::string& root);
  // Finishes the dropped mirror run and cancels the dropped runs; called without the lock.
  static void endDropped(const droppedRootWork& work);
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
  std::mutex hooksMu;
  verifyPassHooks hooks;
  std::shared_ptr<verifyPassWiring> wiring;
  std::atomic<int> tasks{0};
};

// The orchestrator over the contract checks service (which may be absent), with its callbacks
// installed into the service.
std::shared_ptr<Orchestrator> NewVerifyOrchestrator(std::shared_ptr<ContractChecksForVerify> svc,
                                                    OrchestratorOptions opts = {});

}  // namespace tessivane::services
