// Verification summaries per function (`verify_functions`), the project's verification run
// state (`verify_run_state`) with the snapshot that pairs it with the statistics ledger, and the
// merge of function summaries pulled from other machines. The repository holds only the project
// pool and resolves the project's database at every call; a project without a database reads as
// empty and skips writes without error, so verification never fails for lack of persistence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/project_pool.h"
#include "internal/data/verify_stats.h"

namespace tessivane::data {

class VerifyFileLedgerRepo;

struct VerifyFunction {
  std::string ProjectRoot;
  std::string SymbolID;
  std::string FilePath;
  std::string Name;
  std::string QualifiedName;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  std::string State;
  std::string Complexity;
  std::string NodeHash;
  int64_t RulesTotal = 0;
  int64_t RulesFailing = 0;
  int64_t RulesBlocking = 0;
  int64_t RulesWarnings = 0;
  std::string PrimaryCategory;
  int64_t Severity = 0;
  int64_t RiskScore = 0;
  std::string Reason;
  std::string PlaceholderClass;
  std::string PlaceholderSignal;
  std::string PlaceholderEvidence;
  std::string PlaceholderOverride;  // joined from verify_placeholder_overrides, never stored here
  std::string UpdatedAt;
  std::string Signature;
  std::string Signer;

  bool operator==(const VerifyFunction&) const = default;
  // All 25 keys, always present, in field order.
  base::OrderedJson ToJSON() const;
  static base::Result<VerifyFunction> FromJSON(const base::Json& value);
};

// SHA-256 (hex) of the compact JSON of the record with project root, override verdict and update
// time blanked; empty when the encoding fails.
std::string VerifyFunctionContentHash(const VerifyFunction& fn);

struct VerifyRunState {
  std::string ProjectRoot;
  int64_t RunID = 0;
  int64_t Revision = 0;
  std::string InputFingerprint;
  std::string Status;
  std::string Phase;
  bool Running = false;
  int64_t CompletedFiles = 0;
  int64_t TotalFiles = 0;
  int64_t Batch = 0;
  int64_t Batches = 0;
  int64_t InFlight = 0;
  int64_t WorkerLimit = 0;
  int64_t JudgmentTotal = 0;
  int64_t JudgmentCompleted = 0;
  int64_t RunJudgmentTotal = 0;
  int64_t RunJudgmentCompleted = 0;
  std::string StartedAt;
  std::string UpdatedAt;
  std::string CompletedAt;

  bool operator==(const VerifyRunState&) const = default;
  base::OrderedJson ToJSON() const;
};

struct VerifySnapshot {
  VerifyRunState Run;
  VerifyStatsCounts Counts;

  bool operator==(const VerifySnapshot&) const = default;
  // Whether the six state counts add up to the total.
  bool Accounted() const;
  base::OrderedJson ToJSON() const;
};

// The idle run state and snapshot of a root: status and phase "idle", everything else zero.
VerifyRunState IdleVerifyRunState(std::string_view root);
VerifySnapshot IdleVerifySnapshot(std::string_view root);

struct VerifyFailure {
  std::string SymbolID;
  std::string FilePath;
  std::string Name;
  int64_t LineStart = 0;
  bool operator==(const VerifyFailure&) const = default;
};

struct VerifyFailuresSnapshot {
  VerifySnapshot Snapshot;
  std::vector<VerifyFailure> Failures;
};

class VerifyFunctionsRepo {
 public:
  explicit VerifyFunctionsRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}

  // The project's database, or nullptr when there is none.
  DBHandle DB(std::string_view root) const;

  base::Status Upsert(std::string_view root, const VerifyFunction& fn) const;
  base::Status UpsertBatch(std::string_view root, const std::vector<VerifyFunction>& fns) const;
  struct Found {
    VerifyFunction Function;
    bool Found = false;
  };
  base::Result<Found> Get(std::string_view root, std::string_view symbolID) const;
  base::Result<std::vector<VerifyFunction>> ListForFile(std::string_view root,
                                                        std::string_view filePath) const;
  base::Result<std::vector<VerifyFunction>> ListForRoot(std::string_view root) const;
  struct Page {
    std::vector<VerifyFunction> Functions;
    int64_t Total = 0;
  };
  base::Result<Page> ListForRootPaged(std::string_view root, std::string_view filter,
                                      std::string_view search, int64_t offset, int64_t limit) const;
  base::Result<std::vector<std::string>> SymbolIDsForFile(std::string_view root,
                                                          std::string_view filePath) const;
  base::Status DeleteSymbols(std::string_view root, const std::vector<std::string>& ids) const;
  base::Result<VerifyFailuresSnapshot> FailedSnapshot(std::string_view root) const;
  base::Result<std::vector<VerifyFailure>> FailedFunctions(std::string_view root) const;
  base::Result<VerifySnapshot> CommitBatchAndRunState(std::string_view root,
                                                      const std::vector<VerifyFunction>& fns,
                                                      const VerifyRunState& state) const;
  VerifyFileLedgerRepo FileLedger() const;

  // Run state and snapshot. Every write adds one to the revision; a failure rolls back and
  // leaves the stored state as it was (callers show the idle snapshot meanwhile).
  base::Result<VerifySnapshot> Snapshot(std::string_view root) const;
  base::Result<VerifyStatsCounts> Stats(std::string_view root) const;
  base::Result<VerifySnapshot> BeginRun(std::string_view root, const VerifyRunState& state) const;
  base::Result<VerifySnapshot> SaveRunState(std::string_view root,
                                            const VerifyRunState& state) const;
  base::Result<VerifySnapshot> MarkInterrupted(std::string_view root) const;

  // Merges summaries pulled from other machines: the rows changed, and the error that ended the
  // merge (chunks committed before it stay).
  struct Hydrated {
    int64_t Changed = 0;
    base::Status Status;
  };
  Hydrated ApplyHydrated(const base::Context& ctx, std::string_view root,
                         const std::vector<VerifyFunction>& records,
                         const std::vector<std::string>& tombstones) const;

  // Steps run inside a caller's transaction.
  base::Result<Found> getTx(Tx* tx, std::string_view root, std::string_view symbolID) const;
  base::Status applyFunctionMutationTx(Tx* tx, std::string_view root,
                                       const std::vector<VerifyFunction>& fns,
                                       const std::vector<std::string>& deleteIDs) const;
  base::Result<VerifySnapshot> commitFunctionMutationAndRunStateTx(
      Tx* tx, std::string_view root, const std::vector<VerifyFunction>& fns,
      const std::vector<std::string>& deleteIDs, const std::optional<VerifyRunState>& state) const;

 private:
  base::Result<VerifySnapshot> writeRunState(std::string_view root, bool begin,
                                             const VerifyRunState& proposed) const;

  ProjectPoolPtr pool_;
};

namespace detail {

// The finished-transaction error of a missing transaction.
const base::Error& ErrTxDone();  // "sql: transaction has already been committed or rolled back"

// The upsert of one summary row and its 24 arguments: the root argument first (never the
// record's own root), and `now` for an empty update time.
std::string_view upsertVerifyFunctionSQL();
SqlArgs verifyFunctionArgs(std::string_view root, const VerifyFunction& f, std::string_view now);

base::Result<VerifyFunctionsRepo::Found> getVerifyFunctionWith(Queryer& q, std::string_view root,
                                                               std::string_view symbolID);
std::string likeSubstringPattern(std::string_view text);

VerifyRunState normalizedVerifyRunState(std::string_view root, bool begin, std::string_view now,
                                        const VerifyRunState& stored,
                                        const VerifyRunState& proposed);
base::Result<VerifyRunState> loadVerifyRunState(verifyStatsQuerier& q, std::string_view root);
base::Result<VerifySnapshot> loadVerifySnapshot(verifyStatsQuerier& q, std::string_view root);
// Rewrites the run state inside the caller's transaction (the stored one when none is given)
// with its revision advanced, and reads the snapshot.
base::Result<VerifySnapshot> advanceRunStateTx(Tx* tx, std::string_view root,
                                               const std::optional<VerifyRunState>& proposed);

// Hydration tuning: operations per transaction, the pause between them, ids per local lookup.
inline constexpr size_t kHydrateChunkSize = 250;
inline constexpr std::chrono::milliseconds kHydrateChunkPause{100};
inline constexpr size_t kHydrateLookupSize = 500;

// The local rows of the given ids, by symbol id.
base::Result<std::map<std::string, VerifyFunction>> hydrateLocalRows(
    const base::Context& ctx, const DBHandle& db, std::string_view root,
    const std::vector<std::string>& ids);

// Writes one chunk in one transaction: the guarded upserts of `writes`, then the deletion of each
// row of `deletions` (the local rows as read) unless it was rewritten since. The rows changed.
base::Result<int64_t> writeHydratedChunk(const base::Context& ctx, const DBHandle& db,
                                         std::string_view root,
                                         const std::vector<VerifyFunction>& writes,
                                         const std::vector<VerifyFunction>& deletions);

}  // namespace detail

}  // namespace tessivane::data
