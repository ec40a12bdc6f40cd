// The repository of a project's contract checks (`contract_checks`), their evaluation holds
// (`contract_check_eval_holds`) and the rule judge's diagnostics (`verification_diagnostics`),
// and the commits that change extracted rules and function summaries in one transaction.
//
// The repository holds the project pool and the legacy field cipher and nothing else: every
// operation resolves the project's database from its root. A project without a database reads
// as empty and skips writes without error, so verification never fails for lack of persistence.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/cryptobox/cryptobox.h"
#include "internal/data/contract_check.h"
#include "internal/data/project_pool.h"
#include "internal/data/project_repos.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::data {

// The display name of a check's scope: the last path element of a file or directory scope.
std::string ScopeNameFor(const ContractCheck& c);

// The content hash that guards every whole-record write (64 lower-case hex digits).
std::string ContractCheckContentHash(const ContractCheck& c);

// Whether a rule is an extracted intent rule (checked against its function's stated purpose).
bool IsExtractedIntentSpec(std::string_view id, std::string_view source, std::string_view category);

struct CheckStatusUpdate {
  std::string ID;
  std::string Status;
};

struct RuleClock {
  std::string ID;
  std::string UpdatedAt;
  std::string DismissedAt;
  bool operator==(const RuleClock&) const = default;
};

struct ContractCheckStamp {
  std::string ID;
  std::string UpdatedAt;
  std::string Dismissal;
  std::string DismissedAt;
  std::string ContentHash;
  bool operator==(const ContractCheckStamp&) const = default;
};

struct RuleText {
  std::string ID;
  std::string Text;
  std::string FilePath;
  bool operator==(const RuleText&) const = default;
};

struct IssuesLedgerRow {
  std::string FilePath;
  std::string ScopeID;
  std::string Kind;
  std::string Status;
  std::string Source;
  bool Enabled = false;
  std::string TestName;
  // The file path, or the scope id of a directory-scoped check.
  std::string FileKey() const { return FilePath.empty() ? ScopeID : FilePath; }
  bool operator==(const IssuesLedgerRow&) const = default;
};

struct IssuesFileTally {
  std::string FileKey;
  int64_t Checks = 0;
  int64_t Rules = 0;
  int64_t Tests = 0;
  int64_t Failing = 0;
  int64_t Errors = 0;
  bool Running = false;
  bool Locked = false;
  int64_t Asserted = 0;
  int64_t Proven = 0;
  std::string LockedScope;
  bool operator==(const IssuesFileTally&) const = default;
};

struct IssuesTotals {
  int64_t Asserted = 0;
  int64_t Proven = 0;
  std::vector<std::string> LockedScopes;  // distinct, sorted
};
IssuesTotals IssuesTotalsFromTallies(const std::vector<IssuesFileTally>& tallies);

// Failure classes of a rule judgement; any other word backs off as a transient one.
using EvalFailureClass = std::string;
inline constexpr std::string_view kEvalFailureTransient = "transient";
inline constexpr std::string_view kEvalFailureAmbiguous = "ambiguous";
inline constexpr std::string_view kEvalFailureDeterministic = "deterministic";
// The retry time that stands for never.
inline constexpr std::string_view kEvalHoldNever = "9999-12-31T23:59:59Z";

struct EvalHold {
  std::string CheckID;
  std::string InputFingerprint;
  std::string JudgeIdentity;
  EvalFailureClass Class;
  int64_t Attempts = 0;
  std::string RetryAfter;
  std::string UpdatedAt;
  bool operator==(const EvalHold&) const = default;
};

struct VerificationDiagnosticRecord {
  std::string ID;
  std::string SymbolID;
  std::string CapturedAt;
  std::string Payload;
  bool operator==(const VerificationDiagnosticRecord&) const = default;
  base::OrderedJson ToJSON() const;
};

// The change of one source file's extracted rules and function summaries.
struct ExtractedFileMutation {
  std::vector<ContractCheck> Upserts;
  std::vector<std::string> DeleteIDs;
  std::vector<VerifyFunction> Functions;
  std::vector<std::string> DeleteSymbolIDs;
  bool Empty() const {
    return Upserts.empty() && DeleteIDs.empty() && Functions.empty() && DeleteSymbolIDs.empty();
  }
};

// Derives a function's new summary row from its stored row and its rules.
using ExtractedSummary =
    std::function<VerifyFunction(const VerifyFunction& stored, const std::vector<ContractCheck>&)>;

struct ExtractedVerdictBatch {
  VerifySnapshot Snapshot;
  std::set<std::string> Summarized;
};

class ContractChecksRepo {
 public:
  explicit ContractChecksRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}

  ContractChecksRepo& WithLegacyCipher(cryptobox::FieldCipher cipher) {
    cipher_ = std::move(cipher);
    return *this;
  }

  // The project's database, or nullptr when there is none.
  DBHandle DB(std::string_view root) const;

  // ---- rows ----
  // base::ErrNoRows() when there is no such row (also without a database).
  base::Result<ContractCheck> Get(std::string_view root, std::string_view id) const;
  base::Status Save(ContractCheck c) const;
  base::Status Put(ContractCheck c) const;
  base::Status SaveBatch(std::string_view root, std::vector<ContractCheck> checks) const;
  base::Status PutBatch(const base::Context& ctx, std::string_view root,
                        std::vector<ContractCheck> checks) const;
  base::Status UpdateStatusBatch(std::string_view root,
                                 const std::vector<CheckStatusUpdate>& updates) const;
  base::Status SetEnabled(std::string_view root, std::string_view id, bool enabled) const;
  base::Status Delete(std::string_view root, std::string_view id) const;
  int64_t NextPosition(std::string_view root, std::string_view scopeType, std::string_view scopeID,
                       std::string_view kind) const;
  base::Result<std::vector<ContractCheck>> List(std::string_view root, std::string_view scopeType,
                                                std::string_view scopeID) const;
  base::Result<std::vector<ContractCheck>> ListByFile(std::string_view root,
                                                      std::string_view filePath) const;
  base::Result<std::vector<ContractCheck>> ListByProjectRoot(std::string_view root) const;
  base::Result<std::vector<ContractCheck>> ListByProjectRootPage(std::string_view root,
                                                                 std::string_view afterID,
                                                                 int64_t pageSize) const;
  std::string ProjectRootForScope(std::string_view root, std::string_view scopeType,
                                  std::string_view scopeID) const;
  // Rewrites enciphered texts of older versions as plain text: the rows rewritten, and the
  // errors of the two tables joined.
  LegacyConversion DecryptLegacyFields(const base::Context& ctx, std::string_view root) const;

  // ---- queries for views and passes ----
  base::Result<int64_t> CountNeedingVerifyEval(std::string_view root) const;
  base::Result<int64_t> CountNeedingVerifyEvalHeld(std::string_view root,
                                                   std::string_view judgeIdentity,
                                                   base::Time now) const;
  base::Result<int64_t> CountActionableRuleFailures(std::string_view root) const;
  base::Result<std::vector<std::string>> ListExtractedSymbolRuleFiles(std::string_view root) const;
  base::Result<std::vector<RuleClock>> ListRuleClocks(std::string_view root) const;
  base::Result<std::vector<std::string>> ListLockedScopeIDs(std::string_view root) const;
  base::Result<std::vector<ContractCheck>> ListHiddenByProjectRoot(std::string_view root) const;
  base::Result<std::vector<IssuesLedgerRow>> IssuesLedger(std::string_view root) const;
  base::Result<std::vector<ContractCheck>> ListShownForFileKeys(
      std::string_view root, const std::vector<std::string>& keys,
      const std::vector<std::string>& statuses = {}) const;
  base::Result<std::vector<IssuesFileTally>> IssuesFileTallies(std::string_view root) const;
  base::Result<std::vector<std::string>> ListIDsByProjectRoot(std::string_view root) const;
  base::Result<std::vector<ContractCheck>> ListEnabledRulesWithStatus(
      std::string_view root, const std::vector<std::string>& statuses) const;
  base::Result<std::vector<std::string>> ListEnabledRuleIDsWithStatus(
      std::string_view root, const std::vector<std::string>& statuses) const;
  base::Result<std::vector<RuleText>> ListShownRuleTexts(std::string_view root) const;
  base::Result<std::vector<ContractCheckStamp>> ListStampsByProjectRoot(
      std::string_view root) const;
  base::Result<std::vector<ContractCheck>> ListByIDs(std::string_view root,
                                                     const std::vector<std::string>& ids) const;

  // ---- evaluation holds ----
  // The hold as recorded; on a failed write the error (the hold is not kept).
  base::Result<EvalHold> RecordEvalHold(std::string_view root, std::string_view checkID,
                                        std::string_view inputFingerprint,
                                        std::string_view judgeIdentity,
                                        std::string_view failureClass, base::Time now) const;
  struct FoundHold {
    EvalHold Hold;
    bool Found = false;
  };
  base::Result<FoundHold> GetEvalHold(std::string_view root, std::string_view checkID) const;
  base::Status ClearEvalHold(std::string_view root, std::string_view checkID) const;
  base::Status PruneEvalHolds(std::string_view root) const;
  base::Result<std::set<std::string>> HeldErrorIDs(std::string_view root,
                                                   std::string_view judgeIdentity,
                                                   base::Time now) const;

  // ---- diagnostics ----
  base::Status SaveVerificationDiagnostic(std::string_view root,
                                          const VerificationDiagnosticRecord& record) const;
  base::Status SaveVerificationDiagnostics(
      std::string_view root, const std::vector<VerificationDiagnosticRecord>& records) const;
  base::Result<std::vector<VerificationDiagnosticRecord>> ListVerificationDiagnostics(
      std::string_view root, std::string_view symbolID, int64_t limit) const;

  // ---- commits of extracted rules with function summaries ----
  // Each returns the snapshot read inside its transaction; a project without a database gives
  // the idle snapshot. Every failure rolls the whole transaction back.
  base::Result<VerifySnapshot> CommitExtractedRulesAndVerifyState(
      std::string_view root, const VerifyFunctionsRepo* functions,
      const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
      const std::vector<VerifyFunction>& rows, const VerifyRunState& state) const;
  base::Result<VerifySnapshot> CommitExtractedMaterialization(
      std::string_view root, const VerifyFunctionsRepo* functions,
      const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
      const std::vector<VerifyFunction>& rows,
      const std::vector<std::string>& deleteSymbolIDs) const;
  base::Result<VerifySnapshot> CommitExtractedMaterializationBatch(
      std::string_view root, const VerifyFunctionsRepo* functions,
      const std::vector<ExtractedFileMutation>& mutations) const;
  struct AppliedSnapshot {
    VerifySnapshot Snapshot;
    bool Applied = false;
  };
  base::Result<AppliedSnapshot> CommitExtractedRuleVerdictAndVerifyState(
      std::string_view root, const VerifyFunctionsRepo* functions, const ContractCheck& check,
      const ExtractedSummary& summary) const;
  // Sets an empty project root of the given checks to the root.
  base::Result<ExtractedVerdictBatch> CommitExtractedRuleVerdictsAndVerifyState(
      std::string_view root, const VerifyFunctionsRepo* functions,
      std::vector<ContractCheck>& checks,
      const std::function<std::optional<ExtractedSummary>(std::string_view symbolID)>& summaries)
      const;
  base::Result<AppliedSnapshot> ResummarizeExtractedFunction(std::string_view root,
                                                             const VerifyFunctionsRepo* functions,
                                                             std::string_view symbolID,
                                                             const ExtractedSummary& summary) const;

 private:
  base::Result<ContractCheck> scan(const Rows& rows) const;
  base::Result<std::vector<ContractCheck>> queryChecks(Queryer& q, std::string_view sql,
                                                       const SqlArgs& args) const;
  base::Status upsertWith(Queryer& q, ContractCheck c) const;
  base::Status applyExtractedMutationTx(Tx* tx, std::string_view root,
                                        const std::vector<ContractCheck>& checks,
                                        const std::vector<std::string>& deleteIDs) const;
  base::Result<std::vector<ContractCheck>> listScopeTx(Tx& tx, std::string_view scopeType,
                                                       std::string_view scopeID) const;
  base::Result<VerifySnapshot> commitExtractedRulesAndVerifyState(
      std::string_view root, const VerifyFunctionsRepo* functions,
      const std::vector<ContractCheck>& checks, const std::vector<std::string>& deleteIDs,
      const std::vector<VerifyFunction>& rows, const std::vector<std::string>& deleteSymbolIDs,
      const std::optional<VerifyRunState>& state) const;
  std::string decryptOrKeep(std::string_view id, std::string_view column, std::string value) const;

  ProjectPoolPtr pool_;
  cryptobox::FieldCipher cipher_;
};

// Puts rules left "running" and last updated before the cut-off back to be judged again
// ("asserted" for extracted rules, else "not_run"): the rows changed.
base::Result<int64_t> ResetInterruptedRunningRules(const DBHandle& db, std::string_view root,
                                                   base::Time cutoff);

namespace detail {

// The full-row column list of a contract check read, in scan order.
extern const std::string_view kContractCheckColumns;
// The statement that writes a whole record (insert, or update guarded by the content hash and
// the dismissal clock).
extern const std::string_view kContractCheckUpsertSQL;
// The 31 arguments of the upsert, after the project-root check and the dismissal adjustment.
base::Result<SqlArgs> contractCheckUpsertArgs(ContractCheck c);

// The retry time of a hold: now plus the back-off of the class and attempt, or never.
std::string evalHoldRetryAfter(std::string_view failureClass, int64_t attempt, base::Time now);

// Tuning of the batch writes: records per transaction and the pause between transactions.
inline constexpr size_t kPutBatchChunk = 250;
inline constexpr std::chrono::milliseconds kPutBatchPause{100};
inline constexpr size_t kShownKeysChunk = 400;
inline constexpr size_t kListByIDsChunk = 500;
inline constexpr int64_t kDiagnosticsPerSymbol = 10;
inline constexpr int64_t kDiagnosticsTotal = 1000;

}  // namespace detail

}  // namespace tessivane::data
