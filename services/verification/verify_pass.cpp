// The verification pass: from the index snapshot through the corpus, the rule producer with the
// model oracle wired in, the commits of judged outcomes, the file ledger and the persisted rules
// to the stored results; the orchestrator's default pass hooks over the real corpus and ledger;
// run telemetry; and rules for files of a candidate workspace without a pass.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <variant>

#include <fmt/core.h>

#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_corpus.h"
#include "services/verification/verify_ledger.h"
#include "services/verification/verify_orchestrator.h"

namespace tessivane::services {

// What the default hooks keep per orchestrator: the ledger and the files as last verified.
struct verifyPassWiring {
  std::shared_ptr<data::VerifyFunctionsRepo> functions;
  std::unique_ptr<verifyLedger> ledger;
  verifiedFileHashes hashes;
};

namespace {

constexpr std::chrono::milliseconds kPassStatsTick{200};

}  // namespace

// ---- default hooks ------------------------------------------------------------------------------

verifyPassHooks Orchestrator::defaultPassHooks() {
  if (!wiring) {
    wiring = std::make_shared<verifyPassWiring>();
    wiring->functions = functionsRepo();
    std::weak_ptr<Orchestrator> weak = weak_from_this();
    verifyLedgerHost host;
    host.functions = wiring->functions.get();
    host.persistMu = &persistMu;
    host.isRunning = [weak](std::string_view root) {
      auto self = weak.lock();
      return self && self->IsRunning(root);
    };
    host.noteStamped = [weak](std::string_view root, const data::VerifyRunState& written) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu);
      verifyProgress& p = self->progress[std::string(root)];
      p.inputFingerprint = written.InputFingerprint;
      p.runID = written.RunID;
      p.generation = written.Revision;
    };
    host.snapshotForRoot = [weak](const base::Context& ctx,
                                  std::string_view root) -> base::Result<indexer::SnapshotPtr> {
      auto self = weak.lock();
      if (!self) return base::Fail(base::ContextCanceled());
      return self->snapshotForRoot(ctx, root);
    };
    host.oracleConfig = [weak]() -> std::pair<std::string, bool> {
      auto self = weak.lock();
      if (!self) return {"", false};
      verifyOracleConfig cfg = self->currentOracle();
      return {cfg.modelID, cfg.llm != nullptr};
    };
    host.ensureChanged = [weak](const base::Context& ctx, std::string_view root,
                                const std::vector<std::string>& paths,
                                const std::function<base::Status()>& fallback) {
      auto self = weak.lock();
      if (!self) return base::Ok();
      return self->ensureChanged(ctx, root, paths, fallback);
    };
    wiring->ledger = std::make_unique<verifyLedger>(std::move(host));
  }
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  std::weak_ptr<verifyPassWiring> w = wiring;
  auto corpusStore = [weak]() {
    verifyCorpusStore store;
    if (auto self = weak.lock(); self && self->svc) {
      store.functions = self->wiring->functions.get();
      store.checks = self->svc->contractChecksRepo().get();
    }
    return store;
  };

  verifyPassHooks h;
  h.pass = [weak](const base::Context& ctx, std::string_view root,
                  const std::optional<parse::FileSource>& file,
                  const std::vector<parse::FileSource>& sources, bool mirrorAfter) -> base::Status {
    auto self = weak.lock();
    if (!self) return base::Fail(base::ContextCanceled());
    return self->verifyPassBody(ctx, root, file, sources, mirrorAfter);
  };
  h.inputFingerprint = [](std::string_view model, bool oracle, const indexer::Snapshot& snap) {
    return verifyInputFingerprint(model, oracle, snap);
  };
  h.keepLedgerBasis = [w](std::string_view root, std::string_view model, bool oracle,
                          const indexer::Snapshot& snap) {
    auto wiring = w.lock();
    if (!wiring) return;
    verifyLedgerBasis basis = wiring->ledger->noteLedgerBasis(root, model, oracle, snap);
    wiring->ledger->bootstrapLedger(root, basis.leaves);
  };
  h.verifyByLedger = [w](const base::Context& ctx, std::string_view root, std::string_view model,
                         bool oracle, const std::function<base::Status()>& fallback,
                         const indexer::Snapshot& snap) -> std::pair<bool, base::Status> {
    auto wiring = w.lock();
    if (!wiring) return {false, base::Ok()};
    return wiring->ledger->verifyByLedger(ctx, root, model, oracle, fallback, snap);
  };
  h.changedSinceVerified = [w](const base::Context& ctx, std::string_view root,
                               const std::vector<std::string>& rels) {
    auto wiring = w.lock();
    if (!wiring) return rels;
    return wiring->ledger->unchangedSinceVerified(ctx, root, rels);
  };
  h.withImportersOf = [w](const base::Context& ctx, std::string_view root,
                          const std::vector<std::string>& deleted,
                          std::vector<parse::FileSource> sources) {
    auto wiring = w.lock();
    if (!wiring) return sources;
    return wiring->ledger->withImportersOf(ctx, root, deleted, std::move(sources));
  };
  h.settleDeletion = [w](const base::Context& ctx, std::string_view root,
                         const std::vector<std::string>& deleted) {
    auto wiring = w.lock();
    if (!wiring) return base::Ok();
    return wiring->ledger->settleDeletion(ctx, root, deleted);
  };
  h.sweepStaleCorpusRows = [corpusStore](std::string_view root) {
    return sweepStaleCorpusRows(corpusStore(), root);
  };
  h.forgetFilePaths = [corpusStore](std::string_view root,
                                    const std::vector<std::string>& deleted) {
    return forgetVerifyFilePaths(corpusStore(), root, deleted);
  };
  h.repairUncheckedExtractedRulesOnce = [](const data::DBHandle& db, std::string_view root) {
    repairUncheckedExtractedRulesOnce(db, root);
  };
  h.prepareFile = [](std::string_view root,
                     std::string_view rel) -> base::Result<parse::FileSource> {
    ASSIGN_OR_RETURN(preparedVerifyFile f, prepareVerifyFile(root, rel));
    return parse::FileSource{std::move(f.rel), std::move(f.bytes)};
  };
  h.canSkipUnchangedFile = [weak](std::string_view root, std::string_view path,
                                  std::string_view bytes) {
    auto self = weak.lock();
    if (!self) return false;
    return canSkipUnchangedFile(self->wiring->hashes, self->IsRunning(root),
                                self->wiring->functions.get(), root, path, bytes);
  };
  h.deletedRelPath = [](std::string_view absRoot, std::string_view rel) {
    return deletedVerifyRelPath(absRoot, rel);
  };
  h.scopeCoversMostOfCorpus = [weak](const base::Context& ctx, std::string_view root,
                                     const std::vector<std::string>& paths) {
    auto self = weak.lock();
    if (!self) return false;
    auto snap = self->snapshotForRoot(ctx, root);
    if (!snap) return false;
    return scopeCoversMostOfCorpus(root, paths, snap->get());
  };
  return h;
}

// ---- the producer -------------------------------------------------------------------------------

std::shared_ptr<RuleProducer> Orchestrator::producerForWorkspace(std::string_view root,
                                                                 std::string_view workspace,
                                                                 indexer::SnapshotPtr snapshot) {
  auto p = std::make_shared<RuleProducer>();
  p->svc = svc;
  p->snapshot = std::move(snapshot);
  if (svc) {
    if (auto rules = svc->contractChecksRepo()) {
      p->sqliteDB = rules->DB(root);
    } else if (auto fns = functionsRepo()) {
      p->sqliteDB = fns->DB(root);
    }
  }
  p->signer = signerForRoot(root);
  p->oracleLimit = oracleLimit.load();
  p->oracleSampleSeed = oracleSampleSeed.load();
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  const std::string telemetryRoot(root == workspace ? root : workspace);
  p->onRunMetrics = [weak, telemetryRoot](const verify::pipeline::Metrics& m) {
    auto self = weak.lock();
    if (!self) return;
    self->emitRunTelemetry(telemetryRoot, m);
    std::function<void(const verify::pipeline::Metrics&)> sink;
    {
      std::lock_guard lk(self->mu);
      sink = self->runMetricsSink;
    }
    if (sink) sink(m);
  };
  return p;
}

// ---- the pass -----------------------------------------------------------------------------------

base::Status Orchestrator::verifyPassBody(const base::Context& passCtx, std::string_view rootIn,
                                          const std::optional<parse::FileSource>& file,
                                          const std::vector<parse::FileSource>& sources,
                                          bool /*mirrorAfter*/) {
  const std::string root(rootIn);
  const bool full = !file && sources.empty();
  const verifyOracleConfig cfg = currentOracle();

  base::Result<indexer::SnapshotPtr> snap = base::Fail("no snapshot");
  if (file) {
    snap = snapshotForFile(passCtx, root, file->Path);
  } else if (!sources.empty()) {
    std::vector<std::string> paths;
    for (const auto& s : sources) paths.push_back(s.Path);
    snap = snapshotForPaths(passCtx, root, paths);
  } else {
    snap = snapshotForRoot(passCtx, root);
  }
  if (!snap) return base::Fail(base::Wrap(snap.error(), "wait for project index"));

  if (!wiring) return base::Fail("verify: the verification ledger is unavailable");
  verifyLedgerBasis basis =
      wiring->ledger->noteLedgerBasis(root, cfg.modelID, cfg.llm != nullptr, **snap);
  setInputFingerprint(root, basis.fingerprint);
  emitStats(root);

  std::shared_ptr<RuleProducer> producer = producerForWorkspace(root, root, *snap);
  producer->forceCompute = consumeForceCompute(root);
  if (producer->forceCompute)
    printLine(fmt::format("[verify] force-compute pass {}: all cache reads bypassed\n", root));
  producer->awaitEval = false;
  producer->progressivePersist = full;

  if (cfg.llm) {
    const int concurrency = oracleConcurrency();
    std::shared_ptr<verify::LLMClient> client = cfg.llm;
    if (auto g = std::dynamic_pointer_cast<guardianVerifyLLM>(client))
      client = g->withVerifyConcurrency(concurrency);
    std::weak_ptr<Orchestrator> weak = weak_from_this();
    producer->llm = std::make_shared<progressVerifyLLM>(
        client,
        [weak, root] {
          if (auto self = weak.lock()) self->adjustInFlight(root, 1);
        },
        [weak, root] {
          if (auto self = weak.lock()) self->adjustInFlight(root, -1);
        });
    producer->modelID = cfg.modelID;
    producer->oracleConcurrency = concurrency;
    producer->oracleWindow = [weak, root](int n) -> base::Status {
      auto self = weak.lock();
      if (!self) return base::Ok();
      self->setPhase(root, "judging");
      self->emitStats(root);
      return self->beginDurableJudgmentWindow(root, n);
    };
    RuleProducer* raw = producer.get();
    producer->oracleCommit = [weak, root, raw](int total, int settled,
                                               const std::vector<funcOutcome>& outcomes)
                                   -> base::Status {
      auto self = weak.lock();
      if (!self) return base::Ok();
      return self->commitOracleOutcomes(root, total, settled, [raw, root, &outcomes] {
        return raw->reconcileOracleOutcomes(root, outcomes);
      });
    };
    producer->evidence = std::make_shared<fileEvidenceCache>(root, true);
    producer->oraclePrepare = [raw, root](std::vector<funcOutcome>& outcomes) {
      raw->prepareOracleOutcomes(root, outcomes);
    };
  }

  auto targets = runPass(passCtx, root, *producer, file, sources);
  if (!targets) return base::Fail(targets.error());
  if (auto err = passCtx.Err()) return base::Fail(*err);

  if (full) {
    wiring->ledger->recordFullPassLedger(root, basis.leaves);
  } else if (!sources.empty()) {
    std::vector<std::string> removed;
    for (const auto& s : sources)
      if (!basis.leaves.contains(s.Path)) removed.push_back(s.Path);
    wiring->ledger->recordScopedLedger(root, basis.leaves, *targets, removed);
  }

  if (file) {
    evaluatePersistedRules(passCtx, root, {file->Path});
  } else if (full) {
    evaluatePersistedRules(passCtx, root, {});
  } else if (!targets->empty()) {
    const std::set<std::string> set = verifyFileSet(*targets);
    const std::unordered_set<std::string> files(set.begin(), set.end());
    evaluatePersistedRulesIn(passCtx, root, &files);
  }

  if (!passCtx.Done()) {
    if (file) wiring->hashes.remember(root, file->Path, file->Src.value_or(""));
    for (const auto& s : sources) wiring->hashes.remember(root, s.Path, s.Src.value_or(""));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Orchestrator::runPass(
    const base::Context& passCtx, std::string_view rootIn, RuleProducer& producer,
    const std::optional<parse::FileSource>& file, const std::vector<parse::FileSource>& sources) {
  const std::string root(rootIn);
  std::vector<std::string> list;
  std::vector<std::string> targets;
  const bool scoped = !file && !sources.empty();
  const indexer::SnapshotPtr snap = producer.currentSnapshot();
  if (file) {
    list = surgicalVerifyFiles(root, file->Path, snap.get());
  } else if (scoped) {
    std::vector<std::string> paths;
    for (const auto& s : sources) paths.push_back(s.Path);
    auto [t, context] = scopedVerifyFiles(root, paths, snap.get());
    targets = t;
    list = t;
    list.insert(list.end(), context.begin(), context.end());
    std::sort(list.begin(), list.end());
    producer.setTargets(targets);
  } else {
    list = collectVerifyFiles(root);
  }

  const int64_t total = scoped ? static_cast<int64_t>(targets.size())
                               : static_cast<int64_t>(list.size());
  beginPass(root, total, 1);
  emitStats(root);
  beginJudgmentBatch(root);
  emitStats(root);

  auto telemetry = newStageTelemetry(root, currentRunID(root));
  std::weak_ptr<Orchestrator> weak = weak_from_this();
  producer.stageObserver = [weak, telemetry, root](const verify::pipeline::StageSample& s) {
    telemetry->Observe(s);
    if (auto self = weak.lock()) self->noteStage(root, s);
  };
  auto stopHeartbeat = telemetry->startHeartbeat([weak, root]() {
    auto self = weak.lock();
    return self ? self->phaseAndInFlight(root) : std::pair<std::string, int64_t>{"", 0};
  });

  base::Status result = base::Ok();
  std::map<std::string, std::string> supplied;
  if (file && file->Src && !file->Src->empty()) supplied[file->Path] = *file->Src;
  for (const auto& s : sources)
    if (s.Src && !s.Src->empty()) supplied[s.Path] = *s.Src;
  std::vector<parse::FileSource> batch;
  for (const auto& path : list) {
    if (auto err = passCtx.Err()) {
      result = base::Fail(*err);
      break;
    }
    auto it = supplied.find(path);
    batch.push_back(parse::FileSource{
        path, it == supplied.end() ? std::nullopt : std::optional<std::string>(it->second)});
  }
  if (result) {
    result = materializeBatchWithHeartbeat(passCtx, root, producer, batch);
    if (result) {
      updatePassProgress(root, total, 1);
      emitStats(root);
    }
  }
  stopHeartbeat();
  if (auto closed = producer.Close(); !closed && result)
    result = base::Fail(base::Wrap(closed.error(), "close verification cache"));
  if (!result) return base::Fail(result.error());
  return targets;
}

base::Status Orchestrator::materializeBatchWithHeartbeat(
    const base::Context& passCtx, std::string_view rootIn, RuleProducer& producer,
    const std::vector<parse::FileSource>& files) {
  const std::string root(rootIn);
  struct resultSlot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Status> st;
  };
  auto slot = std::make_shared<resultSlot>();
  // The producer outlives the task: this call waits for the task's result before returning.
  std::thread task([&producer, passCtx, root, files, slot] {
    RuleProducer::materialized m = producer.MaterializeFilesWithState(passCtx, root, files);
    std::lock_guard lk(slot->mu);
    slot->st = m.err ? base::Status(base::Fail(*m.err)) : base::Ok();
    slot->cv.notify_all();
  });
  base::Status out = base::Ok();
  {
    std::unique_lock lk(slot->mu);
    while (!slot->cv.wait_for(lk, kPassStatsTick, [&] { return slot->st.has_value(); })) {
      lk.unlock();
      emitStats(root);
      lk.lock();
    }
    out = *slot->st;
  }
  task.join();
  return out;
}

// ---- committing judged outcomes -----------------------------------------------------------------

base::Status Orchestrator::commitOracleOutcomes(
    std::string_view rootIn, int total, int settled,
    const std::function<base::Result<oracleReconciliation>()>& reconcile) {
  const std::string root(rootIn);
  services::Stats stats;
  std::vector<data::VerifyFunction> functionRows;
  ContractChecksForVerify::preparedExtracted prepared;
  bool reconciled = false;
  {
    std::lock_guard persist(persistMu);
    ASSIGN_OR_RETURN(oracleReconciliation rec, reconcile());
    auto rules = svc ? svc->contractChecksRepo() : nullptr;
    auto fns = functionsRepo();
    if (rules) {
      ASSIGN_OR_RETURN(prepared, svc->prepareExtractedReconcile(root, rec.upserts, rec.stale));
    } else {
      prepared = {std::move(rec.upserts), std::move(rec.stale)};
    }
    auto [copy, live] = currentProgress(root);
    advanceCommittedJudgments(copy, total, settled);
    if (fns) {
      if (!rules && (!prepared.upserts.empty() || !prepared.deletes.empty()))
        return base::Fail("verify: incremental oracle persistence requires contract-checks storage");
      data::VerifyRunState st;
      st.ProjectRoot = root;
      st.RunID = copy.runID;
      st.InputFingerprint = copy.inputFingerprint;
      st.Status = copy.status;
      st.Phase = copy.phase;
      st.Running = live;
      st.CompletedFiles = copy.completedFiles;
      st.TotalFiles = copy.totalFiles;
      st.Batch = copy.batch;
      st.Batches = copy.batches;
      st.InFlight = copy.inFlight;
      st.WorkerLimit = copy.workerLimit;
      st.JudgmentTotal = copy.judgmentTotal;
      st.JudgmentCompleted = copy.judgmentDone;
      st.RunJudgmentTotal = copy.runJudgmentTotal;
      st.RunJudgmentCompleted = copy.runJudgmentDone;
      base::Result<data::VerifySnapshot> snap =
          rules ? rules->CommitExtractedRulesAndVerifyState(root, fns.get(), prepared.upserts,
                                                           prepared.deletes, rec.functions, st)
                : fns->CommitBatchAndRunState(root, rec.functions, st);
      if (!snap) return base::Fail(snap.error());
      stats = statsFromVerifySnapshot(root, *snap);
      std::lock_guard lk(mu);
      verifyProgress& p = progress[root];
      advanceCommittedJudgments(p, total, settled);
      if (p.runID != 0 && snap->Run.RunID != 0 && p.runID != snap->Run.RunID)
        p.inputFingerprint = snap->Run.InputFingerprint;
      p.runID = snap->Run.RunID;
      p.generation = snap->Run.Revision;
      p.status = snap->Run.Status;
    } else {
      {
        std::lock_guard lk(mu);
        advanceCommittedJudgments(progress[root], total, settled);
      }
      ASSIGN_OR_RETURN(stats, nextStatsSnapshotLockedResult(root));
    }
    functionRows = std::move(rec.functions);
    reconciled = rules && fns;
  }
  if (reconciled) svc->finishExtractedReconcile(root, prepared.upserts, prepared.deletes);
  // Without the service nothing was stored, so there is nothing to synchronise.
  if (svc) svc->enqueueVerifyFunctionSync(root, functionRows, {});
  requestVerifyCacheSync(root);
  emitVerifyUpdated(stats);
  return base::Ok();
}

// ---- telemetry ----------------------------------------------------------------------------------

void Orchestrator::emitRunTelemetry(std::string_view root,
                                    const verify::pipeline::Metrics& m) {
  const std::string trigger = m.CacheHits != 0 || m.OracleCacheHits != 0 ? "reverify" : "first_open";
  base::Json props = base::Json::object();
  for (const auto& [k, v] : verify::pipeline::RunTelemetry(oracleConcurrency(), modelID, trigger, m))
    std::visit([&](const auto& x) { props[k] = x; }, v);
  const bool initial = isInitialIndex(root);
  const std::string key = opts.Telemetry.RootKey(root);
  props["is_initial_index"] = initial;
  props["root_key"] = key;
  opts.Telemetry.Log(fmt::format(
      "[verify] run complete root={} initial={} symbols={} rules={} total={}ms symbols/s={:.1f}",
      key, initial, m.SymbolsTotal, m.RulesCreated, m.TotalMs, m.SymbolsPerSec));
  opts.Telemetry.Track("verify_run_completed", props);
  phases->Finish(root, base::Json{{"symbols_total", m.SymbolsTotal},
                                  {"rules_created", m.RulesCreated}});
}

// ---- rules for files of a candidate workspace ---------------------------------------------------

std::pair<int, std::vector<std::string>> Orchestrator::UpdateRulesForWorkspaceFiles(
    const base::Context& ctx, std::string_view projectRootIn, std::string_view workspaceIn,
    const std::vector<std::string>& relPaths) {
  if (!svc) return {0, {}};
  auto clean = [](std::string_view p) {
    std::string t(base::TrimSpace(p));
    return t.empty() ? t : base::filepath::Clean(t);
  };
  const std::string projectRoot = clean(projectRootIn);
  const std::string workspace = clean(workspaceIn);
  if (projectRoot.empty() || projectRoot == "." || workspace.empty() || workspace == ".")
    return {0, {"workspace rules update requires the project root and candidate workspace"}};

  std::vector<std::string> problems;
  std::vector<parse::FileSource> files;
  for (const auto& raw : relPaths) {
    const std::string rel(base::TrimSpace(raw));
    if (rel.empty() || base::HasPrefix(rel, "..") || base::HasPrefix(rel, "/") ||
        isVerifyExcludedTestFile(rel))
      continue;
    // Confined to the workspace: a link leading out of it or a special file is a problem.
    auto bytes = readProjectFile(workspace, base::filepath::Clean(rel));
    if (!bytes) {
      problems.push_back(rel + ": " + bytes.error().message());
      continue;
    }
    files.push_back(parse::FileSource{rel, std::move(*bytes)});
  }
  if (files.empty()) return {0, problems};

  auto snap = indexer::BuildSnapshot(ctx, workspace);
  if (!snap) {
    problems.push_back("index candidate workspace: " + snap.error().message());
    return {0, problems};
  }
  std::shared_ptr<RuleProducer> producer = producerForWorkspace(projectRoot, workspace, *snap);
  if (verifyOracleEnabled()) {
    verifyOracleConfig cfg = currentOracle();
    if (cfg.llm) {
      producer->llm = cfg.llm;
      producer->modelID = cfg.modelID;
      producer->oracleConcurrency = oracleConcurrency();
    }
  }
  RuleProducer::materialized m = producer->MaterializeFilesWithState(ctx, projectRoot, files);
  (void)producer->Close();
  if (m.err) problems.push_back(m.err->message());
  return {m.ruleCount, problems};
}

}  // namespace tessivane::services
