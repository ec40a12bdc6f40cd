#include "services/verification/verify_orchestrator.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "services/app_neighbours.h"
#include "services/test_files.h"
#include "services/verification/verifier_llm.h"
#include "services/verify_signer.h"

namespace tessivane::services {
namespace {

constexpr std::chrono::milliseconds kStatsInterval{100};
constexpr std::chrono::seconds kCacheSyncInterval{10};

void writeStdout(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The oracle model factory: one cached client for the configured model id; every client it
// makes shares the factory's provider gate.
class oracleModelFactory {
 public:
  explicit oracleModelFactory(std::shared_ptr<ContractChecksForVerify> svc)
      : svc_(std::move(svc)) {}

  verifyOracleConfig operator()() {
    const std::string id = svc_ ? svc_->modelID() : std::string();
    if (base::TrimSpace(id).empty()) return {};
    std::lock_guard lk(mu_);
    if (client_ && cachedID_ == id) return {id, client_};
    auto g = svc_->verifyGuardian();
    client_ = std::make_shared<guardianVerifyLLM>(g ? GuardianChatDoor(g) : nullptr, id,
                                                  std::chrono::seconds(240), providerGate_);
    cachedID_ = id;
    return {id, client_};
  }

 private:
  std::shared_ptr<ContractChecksForVerify> svc_;
  std::mutex mu_;
  std::string cachedID_;
  std::shared_ptr<verify::LLMClient> client_;
  const std::shared_ptr<base::Semaphore> providerGate_ = std::make_shared<base::Semaphore>(128);
};

}  // namespace

// ---- free functions -----------------------------------------------------------------------------

bool verifyOracleEnabled() {
  const char* v = std::getenv("TESSIVANE_VERIFY_ORACLE");
  if (!v) return true;
  const std::string s = base::ToLower(base::TrimSpace(v));
  return !(s == "0" || s == "no" || s == "off" || s == "false");
}

int resolveVerifyOracleConcurrency(int fallback) {
  if (int set = verifyEnvInt("TESSIVANE_VERIFY_ORACLE_CONCURRENCY", 0, 128); set > 0) return set;
  if (fallback <= 0) return 100;
  if (fallback > 128) return 128;
  return fallback;
}

bool isVerifyExcludedTestFile(std::string_view rel) {
  auto parts = base::Split(rel, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string dir = base::ToLower(parts[i]);
    if (dir == "__tests__" || dir == "test" || dir == "tests" || dir == "spec" || dir == "specs")
      return true;
  }
  return !parts.empty() && isTestFileName(parts.back());
}

std::function<bool()> VerifyLaneSettling(std::shared_ptr<guardian::Guardian> g,
                                         std::shared_ptr<ContractChecksForVerify> svc,
                                         std::function<std::string()> sessionToken) {
  return [g = std::move(g), svc = std::move(svc), sessionToken = std::move(sessionToken)] {
    if (!g || !svc || !sessionToken) return false;
    if (sessionToken().empty()) return false;
    return !g->ResolveModel(svc->modelID()).has_value();
  };
}

void verifyRun::finish() {
  std::call_once(once, [this] {
    if (cancel) cancel();
    done.close();
  });
}

void finishRun(const std::shared_ptr<verifyRun>& run) {
  if (run) run->finish();
}

// ---- construction -------------------------------------------------------------------------------

Orchestrator::Orchestrator(std::shared_ptr<ContractChecksForVerify> svcIn, OrchestratorOptions o)
    : opts(std::move(o)),
      clock(opts.Clock ? opts.Clock : base::RealSteadyClock()),
      svc(std::move(svcIn)) {
  verifyTelemetrySink sink = opts.Telemetry;
  if (!sink.clock) sink.clock = clock;
  phases = std::make_shared<phaseTimer>(sink);
}

Orchestrator::~Orchestrator() = default;

std::shared_ptr<Orchestrator> NewVerifyOrchestrator(std::shared_ptr<ContractChecksForVerify> svc,
                                                    OrchestratorOptions opts) {
  std::shared_ptr<Orchestrator> o(new Orchestrator(std::move(svc), std::move(opts)));
  o->install();
  return o;
}

void Orchestrator::install() {
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  statsThrottle_ = std::make_shared<statsThrottle>(
      kStatsInterval,
      [weak](const std::string& root) {
        if (auto self = weak.lock()) self->emitStats(root);
      },
      clock);
  cacheSync = verifyCacheSyncScheduler::New([weak](const std::string& root) {
    if (auto self = weak.lock()) self->syncVerifyCache(root);
  });
  std::weak_ptr<verifyCacheSyncScheduler> weakSync = cacheSync;
  auto cacheThrottle = std::make_shared<statsThrottle>(
      kCacheSyncInterval,
      [weakSync](const std::string& root) {
        if (auto sync = weakSync.lock()) sync->start(root);
      },
      clock);
  cacheSync->setThrottle(
      {[cacheThrottle](const std::string& root) { cacheThrottle->request(root); },
       [cacheThrottle] { cacheThrottle->stop(); }});
  if (verifyOracleEnabled() && svc && svc->verifyGuardian()) {
    auto factory = std::make_shared<oracleModelFactory>(svc);
    oracleFactory = [factory] { return (*factory)(); };
    auto cfg = oracleFactory();
    modelID = cfg.modelID;
    llm = cfg.llm;
  }
  if (svc) {
    svc->setVerifyStatsChanged([weak](std::string_view root) {
      if (auto self = weak.lock()) self->emitStats(root);
    });
    svc->setVerifySnapshotCommitted([weak](std::string_view root, const data::VerifySnapshot& s) {
      if (auto self = weak.lock()) self->emitCommittedVerifySnapshot(root, s);
    });
  }
  hooks = defaultPassHooks();
}

// ---- result-cache synchronisation ---------------------------------------------------------------

void ContractChecksForVerify::enqueueVerifyFunctionSync(
    std::string_view root, const std::vector<data::VerifyFunction>& rows,
    const std::vector<std::string>& deletedSymbols) const {
  if (rows.empty() && deletedSymbols.empty()) return;
  services::enqueueVerifyFunctionSync(
      outboxResultSync([](std::string_view r) { return projectUIDForRoot(r).first; }), root, rows,
      deletedSymbols);
}

void Orchestrator::requestVerifyCacheSync(std::string_view root) {
  if (root.empty() || !cacheSync || (!opts.SyncVerifyCache && !cloudsync::Current())) return;
  cacheSync->request(std::string(root));
}

void Orchestrator::syncVerifyCache(std::string_view root) {
  if (opts.SyncVerifyCache) {
    opts.SyncVerifyCache(root);
    return;
  }
  if (!cloudsync::Current()) return;
  enqueuePendingVerifyCacheSync(
      outboxResultSync([](std::string_view r) { return projectUIDForRoot(r).first; }), root,
      workspaces.get(), projectSignerForRoot(root));
}

// ---- settings -----------------------------------------------------------------------------------

void Orchestrator::SetParallelism(std::shared_ptr<AppIntelligenceParallelism> p) {
  {
    std::lock_guard lk(mu);
    parallelism = std::move(p);
  }
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  auto width = [weak]() -> int {
    auto self = weak.lock();
    return self ? self->oracleConcurrency() : resolveVerifyOracleConcurrency(0);
  };
  if (svc) svc->setGateWidth(width);
  setVerifierFleetLimit(width);
}

void Orchestrator::SetRunMetricsSink(std::function<void(const verify::pipeline::Metrics&)> sink) {
  std::lock_guard lk(mu);
  runMetricsSink = std::move(sink);
}

void Orchestrator::ArmForceCompute(std::string_view root) {
  if (root.empty()) return;
  std::lock_guard lk(mu);
  forceComputeArmed.emplace(root);
}

bool Orchestrator::isForceComputeArmed(std::string_view root) {
  std::lock_guard lk(mu);
  return forceComputeArmed.contains(root);
}

bool Orchestrator::consumeForceCompute(std::string_view root) {
  std::lock_guard lk(mu);
  auto it = forceComputeArmed.find(root);
  if (it == forceComputeArmed.end()) return false;
  forceComputeArmed.erase(it);
  return true;
}

void Orchestrator::SetVerifyLaneSettling(std::function<bool()> settling) {
  std::lock_guard lk(mu);
  laneSettling = std::move(settling);
}

int Orchestrator::oracleConcurrency() {
  std::shared_ptr<AppIntelligenceParallelism> p;
  {
    std::lock_guard lk(mu);
    p = parallelism;
  }
  if (!p) return resolveVerifyOracleConcurrency(0);
  const int64_t n = p->n.load();
  return resolveVerifyOracleConcurrency(n > 1000 ? 1000 : static_cast<int>(n < -1 ? -1 : n));
}

verifyOracleConfig Orchestrator::currentOracle() {
  if (oracleFactory) return oracleFactory();
  return {modelID, llm};
}

// ---- shutdown -----------------------------------------------------------------------------------

void Orchestrator::Shutdown() {
  std::vector<base::CancelFunc> cancels;
  std::vector<std::shared_ptr<verifyRun>> mirrorsToFinish;
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [root, timer] : deferredEnsures)
      if (timer) timer->Stop();
    deferredEnsures.clear();
    coalescedEnsures.clear();
    queuedFiles.clear();
    queuedDispatch.clear();
    for (auto& [root, m] : queuedMirrors) {
      active.erase(m.run);
      mirrorsToFinish.push_back(m.run);
    }
    queuedMirrors.clear();
    for (const auto& run : active)
      if (run->cancel) cancels.push_back(run->cancel);
  }
  // Finishing runs their cancel callbacks: outside the lock, like the others.
  for (const auto& run : mirrorsToFinish) finishRun(run);
  for (const auto& cancel : cancels) cancel();
  cacheSync->stop();
  statsThrottle_->stop();
}

bool Orchestrator::isStopped() {
  std::lock_guard lk(mu);
  return stopped;
}

// ---- index snapshots ----------------------------------------------------------------------------

std::shared_ptr<indexer::Indexer> Orchestrator::rootIndexer(std::string_view root) {
  return indexer::ForRoot(pool.get(), root);
}

base::Result<indexer::SnapshotPtr> Orchestrator::snapshotForRoot(const base::Context& ctx,
                                                                 std::string_view root) {
  if (pool) return rootIndexer(root)->WaitForReady(ctx);
  indexer::SnapshotPtr snap = svc ? svc->indexSnapshot() : nullptr;
  if (!snap) snap = std::make_shared<indexer::Snapshot>();
  return snap;
}

base::Result<indexer::SnapshotPtr> Orchestrator::snapshotAfterRebuild(
    const base::Context& ctx, std::string_view root, const std::vector<std::string>& rels,
    const std::string& failure) {
  auto idx = rootIndexer(root);
  if (auto ready = idx->WaitForReady(ctx); !ready) return base::Fail(ready.error());
  if (auto st = idx->RebuildPaths(rels); !st)
    writeStdout("[verify] incremental index " + failure + ": " + st.error().message() + "\n");
  indexer::SnapshotPtr snap = idx->Current();
  if (!snap) snap = std::make_shared<indexer::Snapshot>();
  return snap;
}

base::Result<indexer::SnapshotPtr> Orchestrator::snapshotForFile(const base::Context& ctx,
                                                                 std::string_view root,
                                                                 std::string_view rel) {
  if (!pool) return snapshotForRoot(ctx, root);
  return snapshotAfterRebuild(ctx, root, {std::string(rel)}, std::string(rel));
}

base::Result<indexer::SnapshotPtr> Orchestrator::snapshotForPaths(
    const base::Context& ctx, std::string_view root, const std::vector<std::string>& rels) {
  if (!pool) return snapshotForRoot(ctx, root);
  return snapshotAfterRebuild(ctx, root, rels, std::to_string(rels.size()) + " path(s)");
}

// ---- runs and the detached mirror ---------------------------------------------------------------

std::pair<std::shared_ptr<verifyRun>, base::Context> Orchestrator::registerRun(
    const base::Context& parent, std::string_view root) {
  auto [ctx, cancel] = base::Context::WithCancel(parent);
  auto run = std::make_shared<verifyRun>();
  run->root = std::string(root);
  run->cancel = cancel;
  bool refuse;
  {
    std::lock_guard lk(mu);
    refuse = stopped;
    if (!refuse) active.insert(run);
  }
  if (refuse) run->finish();
  return {run, ctx};
}

void Orchestrator::startDetachedMirror(std::string_view root, std::shared_ptr<verifyRun> run,
                                       const base::Context& ctx,
                                       std::shared_ptr<contractMirror> m) {
  std::thread([self = shared_from_this(), root = std::string(root), run = std::move(run), ctx,
               m = std::move(m)] {
    if (!ctx.Done() && m) {
      if (auto st = m->SyncProject(ctx, root); !st)
        writeStdout("[verify] recollo mirror " + root + ": " + st.error().message() + "\n");
    }
    self->finishDetachedRun(run);
  }).detach();
}

void Orchestrator::finishDetachedRun(const std::shared_ptr<verifyRun>& run) {
  if (!run) return;
  {
    std::lock_guard lk(mu);
    active.erase(run);
  }
  run->finish();
}

base::Status Orchestrator::verifyPass(const base::Context& ctx, std::string_view) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  return base::Ok();
}

size_t Orchestrator::activeRuns() {
  std::lock_guard lk(mu);
  return active.size();
}

std::shared_ptr<data::VerifyFunctionsRepo> Orchestrator::functionsRepo() const {
  return svc ? svc->verifyFunctionsRepo() : nullptr;
}

}  // namespace tessivane::services
