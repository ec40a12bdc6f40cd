// The rule producer: turns one verification pipeline run over a set of source files into
// per-function outcomes (rules, placeholder state, spans) and from them into function summaries;
// joins pipeline functions to index symbols, applies the user's placeholder overrides, signs
// summaries and offers the judge the rules already stored for a function. One producer serves
// one pass over one project root.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/placeholder_overrides_repo.h"
#include "internal/data/store.h"
#include "internal/indexer/indexer.h"
#include "internal/verify/attest/attest.h"
#include "internal/verify/parse/parse.h"
#include "internal/verify/pipeline/engine.h"
#include "internal/verify/pipeline/metrics.h"
#include "internal/verify/rulegen/rulegen.h"
#include "internal/verify/store/store.h"
#include "internal/verify/types.h"
#include "services/verification/verify_orchestrator.h"
#include "services/verification/verify_persist.h"

namespace tessivane::services {

class fileEvidenceCache;

// The placeholder finding of a function and the user's verdict on it.
struct placeholderState {
  std::string class_;
  std::string signal;
  std::string evidence;
  // The user's override verdict, empty until one applies.
  std::string override_;
};

// One function the pipeline finished without error.
struct funcOutcome {
  // The symbol's evaluation source, filled ahead of its commit; empty and unset when built.
  std::string evalSource;
  bool evalSourceReady = false;
  std::string filePath;
  std::string name;
  std::string qualifiedName;
  int start = 0;
  int end = 0;
  std::string nodeHash;  // 64 lower-case hex digits
  // The function's code hash, the key its contract was extracted under and the contract's hash;
  // 64 lower-case hex digits each.
  std::string codeHash, contractInput, contractHash;
  // Whether the contract, and the verdict, were served from the verification cache.
  bool contractHit = false, verdictHit = false;
  std::string complexity;
  placeholderState placeholder;
  std::vector<rulegen::ExtractedRule> rules;
  // 1 when the symbol carries a parse defect that was withheld (not a merge conflict).
  int withheldParseDefects = 0;
};

// The outcome of a pipeline result; none for a result with an error or without a symbol.
std::optional<funcOutcome> funcOutcomeFromPipeline(const verify::pipeline::SymbolOutcome& r);

// A path cleaned lexically with one leading "/" removed.
std::string targetKey(std::string_view path);

// The summary of a function from its outcome and its enforced rules.
data::VerifyFunction summaryWithEnforcedRules(const funcOutcome& o, std::string_view symbolID,
                                              std::string_view filePath, bool pendingEval,
                                              const std::vector<rulegen::ExtractedRule>& enforced);

// The index symbols of a file (one leading "/" removed) in snapshot order.
std::vector<indexer::core::SymbolRecord> symbolsInFile(std::string_view path,
                                                       const indexer::Snapshot* snapshot);

struct symbolJoin {
  std::string id;
  int64_t distance = 0;
  bool ok = false;
};
// The symbol of that name whose start line is nearest; two or more of the name must be within
// 3 lines, a single one matches at any distance.
symbolJoin joinSymbolAt(const std::vector<indexer::core::SymbolRecord>& symbols,
                        std::string_view name, int64_t line);
std::pair<std::string, bool> joinSymbol(const std::vector<indexer::core::SymbolRecord>& symbols,
                                        std::string_view name, int64_t line);
// One owner symbol id per outcome (empty for none) such that no symbol has two owners.
std::vector<std::string> resolveSymbolOwners(
    const std::vector<indexer::core::SymbolRecord>& symbols,
    const std::vector<funcOutcome>& outcomes);

// The outcome under the user's placeholder verdict: the override is recorded, and a "declared"
// class drops the functionality rules.
funcOutcome withPlaceholderOverride(funcOutcome o, const data::PlaceholderOverride& override_);

// TESSIVANE_VERIFY_JUDGE_MAX_TOKENS read as a positive whole number; 512 otherwise.
int judgeReplyTokens();

class oracleCompletionLane;

// Marks the root's extracted rules "asserted" that say "passing" although nothing judged them
// (no test name); the rows changed.
base::Result<int64_t> relabelUncheckedExtractedRules(const data::DBHandle& db,
                                                     std::string_view root);
// The relabel, at most once per root per process (again after a failure, and not spent by a
// call without a database).
void repairUncheckedExtractedRulesOnce(const data::DBHandle& db, std::string_view root);

// Whether a stored verdict of the function's rules may be reused: a stored extracted row with a
// rule's hash, the same non-blank node hash and a reusable verdict.
bool mayReuseStoredVerdict(const std::vector<rulegen::ExtractedRule>& rules,
                           const std::vector<data::ContractCheck>& stored);

// What a batch of judged outcomes changes in the store.
struct oracleReconciliation {
  std::vector<data::ContractCheck> upserts;
  std::vector<std::string> stale;  // stored extracted rule ids no longer produced
  std::vector<data::VerifyFunction> functions;
};

class RuleProducer {
 public:
  using writerFactory = std::function<std::shared_ptr<verifyPersistWriter>(
      const base::Context& ctx, std::shared_ptr<ContractChecksForVerify> svc,
      std::string_view root)>;

  // Fields in the order of the record; the orchestrator fills them before the run.
  std::function<void(std::string_view file, std::string_view symbol)> onFileProgress;
  std::shared_ptr<ContractChecksForVerify> svc;
  indexer::SnapshotPtr snapshot;
  std::string dbPath;
  data::DBHandle sqliteDB;
  std::shared_ptr<verify::LLMClient> llm;
  std::string modelID;
  int oracleConcurrency = 0;
  verify::pipeline::StageObserver stageObserver;
  std::function<void(const verify::pipeline::Metrics&)> onRunMetrics;
  std::function<void(int total, int completed)> oracleProgress;
  std::function<base::Status(int)> oracleWindow;
  std::function<base::Status(int total, int completed, const std::vector<funcOutcome>&)>
      oracleCommit;
  std::function<void(std::vector<funcOutcome>&)> oraclePrepare;
  std::shared_ptr<fileEvidenceCache> evidence;
  bool awaitEval = false;
  bool progressivePersist = false;
  std::optional<std::set<std::string>> targets;
  std::optional<verify::attest::Signer> signer;
  bool forceCompute = false;
  int oracleLimit = 0;
  int64_t oracleSampleSeed = 0;
  std::function<base::Status(std::string_view file)> persistFault;
  writerFactory persistWriterFactory;

  RuleProducer() = default;
  ~RuleProducer();
  RuleProducer(const RuleProducer&) = delete;
  RuleProducer& operator=(const RuleProducer&) = delete;

  // Runs the pipeline over the sources; the outcomes in pipeline order.
  base::Result<std::vector<funcOutcome>> runPipelineSources(
      const base::Context& ctx, std::string_view root,
      const std::vector<parse::FileSource>& sources);

  // An absent list admits every file; an empty one none.
  void setTargets(const std::optional<std::vector<std::string>>& paths);
  bool isTarget(std::string_view path) const;

  // The user's placeholder overrides of a file by symbol id; none without storage.
  base::Result<std::map<std::string, data::PlaceholderOverride>> placeholderOverrides(
      std::string_view root, std::string_view file) const;
  // Signs the summary over the rules' hashes; nothing without a signer.
  void sign(data::VerifyFunction& summary, const std::vector<rulegen::ExtractedRule>& rules) const;

  // The result store of a run and the release to call after it (none for the persistent store).
  struct openedStore {
    verify::store::Store* store = nullptr;
    std::function<void()> release;
  };
  base::Result<openedStore> openStore();
  // Closes the persistent store for good; a second call does nothing.
  base::Status Close();

  // The stored rules of a pipeline symbol, for the judge; none without storage or root.
  std::function<std::vector<verify::RuleRef>(const parse::Symbol&)> existingRulesForRun(
      std::string_view root) const;

  // Joins judged outcomes to their symbols and stored rules: the rows to upsert, the stale rule
  // ids and the signed function rows.
  base::Result<oracleReconciliation> reconcileOracleOutcomes(
      std::string_view root, const std::vector<funcOutcome>& outcomes) const;
  // Fills in the evaluation sources of outcomes whose stored verdicts may be reused; never fails.
  void prepareOracleOutcomes(std::string_view root, std::vector<funcOutcome>& outcomes) const;

  // ---- staging and materialising
  // Per file (one leading "/" removed) its function summaries, the rule count of the staged
  // files, and the error that ended the sweep, if any.
  struct materialized {
    std::map<std::string, std::vector<data::VerifyFunction>> functions;
    int ruleCount = 0;
    std::optional<base::Error> err;
  };
  // Runs the pipeline over the sources and stages every target file once the run is over.
  materialized MaterializeFilesWithState(const base::Context& ctx, std::string_view root,
                                         const std::vector<parse::FileSource>& sources);
  // The pipeline's chunk callback while progressive persistence is on; never fails.
  base::Status persistChunkProgressive(const base::Context& ctx, std::string_view root,
                                       const std::vector<verify::pipeline::SymbolOutcome>& chunk);
  base::Result<stagedFile> stageOutcomesAs(std::string_view root, std::string_view file,
                                           const std::vector<funcOutcome>& outcomes,
                                           bool pendingEval, bool provisional);
  base::Result<stagedFile> stageOutcomesWithRetry(const base::Context& ctx, std::string_view root,
                                                  std::string_view file,
                                                  const std::vector<funcOutcome>& outcomes,
                                                  bool pendingEval);
  base::Result<stagedFile> stageProvisionalWithRetry(const base::Context& ctx,
                                                     std::string_view root, std::string_view file,
                                                     const std::vector<funcOutcome>& outcomes);
  base::Status commitStaged(std::string_view root, const stagedFile& staged);
  std::shared_ptr<verifyPersistWriter> newPersistWriter(const base::Context& ctx,
                                                        std::string_view root);
  // Reports the writer's drain as a "persist" stage sample.
  void observePersistDrain(std::chrono::nanoseconds drain,
                           const verify::pipeline::Metrics& metrics) const;
  // Logs the withheld parse defects of a file's outcomes.
  static void logWithheldParseDefects(std::string_view file,
                                      const std::vector<funcOutcome>& outcomes);

  // The snapshot the producer reads: its own, else the indexer's current one, else empty.
  indexer::SnapshotPtr currentSnapshot() const;

  // Records the first progressive-persistence error per file; no error does nothing.
  void noteProgressiveFailure(std::string_view file, const std::optional<base::Error>& err);
  void resetProgressive();
  std::map<std::string, base::Error> progressiveFailuresCopy() const;

  // The writer of the progressive run in flight, if any.
  std::shared_ptr<verifyPersistWriter> progressiveWriter;
  // The chunk callback of a progressive run; set by the sweep.
  std::function<base::Status(const base::Context&, std::string_view root,
                             const std::vector<verify::pipeline::SymbolOutcome>&)>
      chunkPersist;

 private:
  mutable std::mutex progressiveMu;
  std::map<std::string, base::Error> progressiveFailures;
  std::mutex storeMu;
  std::unique_ptr<verify::store::Store> persistentStore;
  bool persistentClosed = false;
};

}  // namespace tessivane::services
