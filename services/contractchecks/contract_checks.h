// The contract-checks service: judging a project's contract rules with the verifier models,
// settling and storing their verdicts, evaluation holds, scope runs, dismissals, file locks and
// private files, and the issues view.
//
// The service is long-lived; every operation may be called from several threads at once. Model
// calls go through the guardian only. Package-private helpers keep their lower-case names and are
// declared here so the package's tests can reach them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/coalesce/fresh.h"
#include "internal/core/semantic.h"
#include "internal/data/contract_check.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/placeholder_overrides_repo.h"
#include "internal/guardian/guardian.h"
#include "internal/indexer/core/core.h"
#include "internal/indexer/indexer.h"
#include "internal/llm/llm.h"
#include "internal/verify/types.h"
#include "services/project_resolver.h"
#include "services/verification/verify_rule_eval.h"
#include "services/verification/verify_write_queue.h"

namespace tessivane::core {
struct TargetRuleFixBinding;
struct TargetRuleFixContract;
}  // namespace tessivane::core
namespace tessivane::testrunner {
class Runner;
}

namespace tessivane::parse {
struct FileSource;
struct TypeDecl;
}  // namespace tessivane::parse

namespace tessivane::services {

using data::ContractCheck;
class ContractChecksService;

// ---- Neighbours ---------------------------------------------------------------------------------

// The model configured for an agent role ("architect"), or empty.
std::string ModelIDForAgent(const guardian::Guardian* g, std::string_view role);
// Whether the folder is a starter (demo) project.
bool IsStarterRoot(std::string_view root);
// Git in a folder an agent may control, under the neutral configuration; a ".git" file there must
// point beneath `owner` (the project root), or beneath the folder when no owner is given.
base::Result<std::string> runGitOut(const base::Context& ctx, std::string_view dir,
                                    const std::vector<std::string>& args,
                                    std::string_view owner = {});
// The 16-hex-digit project key of analytics events; empty for a blank root.
std::string projectKeyFor(std::string_view root);
// Sends one product-analytics event through the default client.
void trackEvent(std::string_view event, const base::Json& props);
// Throughput properties of an analytics event: "duration_ms", and for a positive elapsed time the
// per-second and per-item rates of items ("symbols_*") and files ("files_*"), two decimals.
base::Json throughputProps(int64_t items, int64_t files, std::chrono::nanoseconds elapsed);

// ---- Index snapshots ----------------------------------------------------------------------------

using IndexSnapshot = indexer::Snapshot;
using IndexSnapshotPtr = indexer::SnapshotPtr;
// The indexer of a project root, or null when there is none.
using IndexerForRoot = std::function<std::shared_ptr<indexer::Indexer>(std::string_view root)>;

// ---- Judge records ------------------------------------------------------------------------------

struct ruleEvidence {
  int Line = 0;
  std::string Quote;
  bool operator==(const ruleEvidence&) const = default;
};

struct ruleVerdict {
  std::string ID;
  std::string Analysis;
  bool Pass = false;
  std::string Reason;
  std::vector<ruleEvidence> Evidence;
  bool Unavailable = false;
};
using ruleVerdicts = std::map<std::string, ruleVerdict>;

struct judgeEvidence {
  std::string ChangeContext;
  std::string StaticFacts;
  std::string TypeSpecs;
  std::string CalleeContracts;
  std::string CalleeIntents;
  std::string UsedBindings;
  std::vector<std::string> Changes;
};

struct judgeWindow {
  std::string source;
  int lineStart = 1;  // negative: `source` is already numbered
  judgeEvidence evidence;
};

struct judgeCalleeIntent {
  std::string Name;
  std::string Intent;
};

// "could not parse validation result"
const base::Error& errVerdictParse();
// "contract evaluation evidence exceeds the safe context limit; narrow the scope before
// evaluating"
const base::Error& errContractEvidenceTooLarge();
// The sentinel of a verdict whose pass flag and reason disagree.
const base::Error& errVerdictIncoherent();

inline constexpr std::string_view kNotConfirmedDetail =
    "Not confirmed: one evaluation flagged this rule, but the confirming evaluation returned no "
    "verdict, so it is not reported as a failure. The next verification pass judges it again.";
inline constexpr std::string_view kHTTPMethodUnavailable =
    "Rule evaluation unavailable: the evaluator repeatedly inferred an HTTP method that the rule "
    "does not state. Name the HTTP method in the rule if it is required, then retry.";

// ---- Rule runs ----------------------------------------------------------------------------------

struct ruleRunJob {
  std::string id;
  std::string prev;
  std::string symbol;
};

struct RuleFailure {
  std::string ID;
  std::string FilePath;
  std::string Text;
  std::string Detail;
  std::string Category;
  int64_t Severity = 0;
  bool Blocking = false;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  base::OrderedJson ToJSON() const;
};
RuleFailure ruleFailureFromRow(const ContractCheck& row);

struct RuleEvalSummary {
  int64_t RulesTotal = 0;
  int64_t RulesPassing = 0;
  int64_t RulesWarnings = 0;
  int64_t RulesFailing = 0;
  int64_t RulesError = 0;
  int64_t RulesSkipped = 0;
  int64_t RulesUnjudged = 0;
  int64_t RulesCached = 0;
  int64_t RulesUnaffected = 0;
  std::vector<RuleFailure> Failures;
  std::vector<std::string> ErrorDetails;
  base::OrderedJson ToJSON() const;
};

// The outcome of judging the rules a change reaches, against a baseline of known failures.
struct RuleRegressionReport {
  RuleEvalSummary Summary;
  std::vector<RuleFailure> NewFailures;
  std::vector<RuleFailure> Preexisting;
  std::vector<std::string> PreexistingOrphanedRuleIDs;
  std::vector<std::string> EvaluatedRuleIDs;
  std::vector<std::string> IncompleteRuleIDs;
  std::vector<std::string> UnaffectedRuleIDs;
  std::vector<RuleFailure> TargetFailures;
  std::vector<RuleFailure> TargetUnchecked;
  std::vector<RuleFailure> TargetMissing;
  std::vector<std::string> RepairedRuleIDs;
  std::vector<std::string> repairedTargets;
  std::vector<ContractCheck> repairedBaseline;
  // The repaired rules credited to a change of `files`.
  std::vector<std::string> RepairedIn(const std::vector<std::string>& files) const;
  // "summary", "newFailures", "preexisting".
  base::OrderedJson ToJSON() const;
};

void recordWorkspaceRuleOutcome(RuleRegressionReport* report, std::string_view status,
                                std::string_view detail,
                                const std::unordered_set<std::string>& baseline,
                                const ContractCheck& rule);
void recordWorkspaceTargetOutcome(RuleRegressionReport* report, const RuleFailure& failure,
                                  std::string_view status, std::string_view detail);
void appendWorkspaceRuleID(std::vector<std::string>& list, std::string_view id);
void appendWorkspaceRuleCheckIDs(std::vector<std::string>& list,
                                 const std::vector<ContractCheck>& rules);
void appendWorkspaceContractError(RuleRegressionReport* report, std::string_view message);
void sortWorkspaceReport(RuleRegressionReport* report);

// ---- Candidate workspaces -----------------------------------------------------------------------

// Relative path to content fingerprint of a candidate's sources and configuration files.
using ruleGateInventory = std::map<std::string, std::string>;
const std::set<std::string, std::less<>>& ruleGateConfigFiles();
base::Result<ruleGateInventory> captureRuleGateInventory(std::string_view workspace);

// Indexes of candidate workspaces, at most 32, reused while their inventory is unchanged.
class ruleGateIndexCache {
 public:
  // The mode ("full", "delta" or "hit") and the snapshot.
  base::Result<std::pair<std::string, IndexSnapshotPtr>> Snapshot(
      const base::Context& ctx, std::string_view workspace, const ruleGateInventory& inventory);

 private:
  struct entry;
  std::mutex mu_;
  std::list<std::pair<std::string, std::shared_ptr<entry>>> order_;  // oldest use first
};
ruleGateIndexCache& sharedRuleGateIndexCache();

// The candidate's inventory (when captured) and its index snapshot.
base::Result<std::pair<std::optional<ruleGateInventory>, IndexSnapshotPtr>>
workspaceContractIndexSnapshot(const base::Context& ctx, std::string_view workspace);

// Hashes of a file's dependency closure over the inventory's fingerprints.
class ruleClosureHasher {
 public:
  // Paths of both are normalised (contract_checks_rule_gate.h).
  ruleClosureHasher(ruleGateInventory inventory,
                    std::map<std::string, std::vector<std::string>> edges);
  // Empty when the file is not in the inventory.
  std::string ClosureHash(std::string_view file);

 private:
  ruleGateInventory inventory_;
  std::map<std::string, std::vector<std::string>> edges_;
  std::map<std::string, std::string> memo_;
};

struct ruleVerdictCacheKey {
  std::string CheckID;
  std::string TextHash;
  std::string ClosureHash;
  std::string ModelID;
  std::string str() const;
};
ruleVerdictCacheKey workspaceRuleVerdictKey(ruleClosureHasher* hasher, std::string_view model,
                                            const ContractCheck& rule);

// Judged verdicts of candidate rules, at most 4096, the oldest dropped first.
class ruleVerdictCache {
 public:
  std::optional<std::pair<std::string, std::string>> Get(const ruleVerdictCacheKey& key);
  void Put(const ruleVerdictCacheKey& key, std::string_view status, std::string_view detail);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> entries_;
  std::deque<std::string> order_;
};
ruleVerdictCache& sharedRuleVerdictCache();

std::unordered_set<std::string> affectedFilesForChange(bool withOwner,
                                                       const std::vector<std::string>& changed,
                                                       const IndexSnapshot* candidate,
                                                       const IndexSnapshot* owner);
bool ruleReachedByChange(const std::unordered_set<std::string>& affected,
                         const std::unordered_set<std::string>& baseline,
                         const ContractCheck& rule);
std::vector<ContractCheck> partitionRulesReachedByChange(
    RuleRegressionReport* report, const std::vector<ContractCheck>& rules,
    const std::unordered_set<std::string>& affected,
    const std::unordered_set<std::string>& baseline);
std::vector<std::string> normalizeTargetCheckIDs(const std::vector<std::string>& ids);
std::optional<std::unordered_set<std::string>> workspaceGateTargetIDs(
    const core::TargetRuleFixBinding* targets);
// "the rule's function is not in this copy of the project with its original name and signature"
const base::Error& errTargetFunctionMissing();
// "the rule's file is not in this copy of the project"
const base::Error& errTargetFileMissing();

// Reads the before/after verdict of the anchor from a model reply.
base::Result<bool> parseIntroducedVerdict(std::string_view text);

struct workspaceRuleBatch {
  std::string changeContext;
  std::string source;
  std::string language;
  std::string filePath;
  int lineStart = 1;
  std::string usedBindings;
  std::vector<ContractCheck> checks;
};

struct workspaceGateWork {
  const workspaceRuleBatch* batch = nullptr;
  std::vector<ContractCheck> checks;
};

struct workspaceGateJudge {
  ContractChecksService* s = nullptr;
  std::unordered_set<std::string> baseline;
  std::map<std::string, ruleVerdictCacheKey> cacheKeys;
  std::string projectRoot;
  IndexSnapshotPtr ownerSnapshot;
  bool ownerSnapshotReady = false;
  std::function<void(const ContractCheck&, const std::string&, const std::string&,
                     const std::unordered_set<std::string>&)>
      settle;
  void judgeBatch(const base::Context& ctx, const workspaceRuleBatch& batch,
                  const std::vector<ContractCheck>& checks) const;
  // Hands one outcome to `settle`, through the before/after anchor where it applies.
  void settleOutcome(const base::Context& ctx, std::string_view source, std::string_view language,
                     const ContractCheck& rule, const std::string& status,
                     const std::string& detail) const;
};

// ---- The changes view ---------------------------------------------------------------------------

struct diffFileChunk {
  std::string Path;
  std::string OldPath;
  std::string Change;  // "added", "modified", "deleted", "renamed"
  bool Binary = false;
  bool Combined = false;
  std::string Body;
  int64_t Additions = 0;
  int64_t Deletions = 0;
};
struct diffLine {
  std::string Kind;  // "added", "removed", "context"
  int64_t NewLine = 0;
  std::string Text;
};
struct diffHunk {
  int64_t NewStart = 0;
  int64_t NewCount = 0;
  std::vector<diffLine> Lines;
};
std::vector<diffFileChunk> splitDiffFiles(std::string_view diff);
std::vector<diffHunk> parseChunkHunks(const diffFileChunk& chunk);
bool alignsWithDisk(const std::vector<diffHunk>& hunks, const std::vector<std::string>& lines);
bool indexBehindDisk(const std::vector<indexer::core::SymbolRecord>& symbols,
                     const std::vector<std::string>& lines);
std::unordered_set<std::string> touchedSymbolIDs(
    const std::vector<indexer::core::SymbolRecord>& symbols, const std::vector<diffHunk>& hunks,
    int64_t lineCount);

struct changedFileInput {
  diffFileChunk chunk;
  std::string diffPath;
  std::string relPath;
  std::string oldRelPath;
  std::string excluded;
  std::vector<diffHunk> hunks;
};
// The files of a diff (at most 300 verified ones) and the number of verified files left out.
std::pair<std::vector<changedFileInput>, int> changedFileInputs(const base::Context& ctx,
                                                                std::string_view root,
                                                                std::string_view diff);
bool isIntentSpecLike(const ContractCheck& row);
bool changedRuleBlocking(const ContractCheck& row);

struct ChangesVerificationCounts {
  int64_t Total = 0, Failing = 0, Warnings = 0, Passing = 0, NotRechecked = 0, WasFailing = 0,
          Checking = 0, Unchecked = 0, Unavailable = 0, Orphaned = 0;
  base::OrderedJson ToJSON() const;
};
struct ChangedFunction {
  std::string SymbolID;
  std::string Name;
  std::string Kind;
  int64_t LineStart = 0;
  int64_t LineEnd = 0;
  bool Changed = false;
  std::string VerifyState;
};
struct ChangedRule {
  ContractCheck Check;
  std::string Bucket;
  std::string Touch;
  bool OnChangedCode = false;
  bool Orphaned = false;
  bool Blocking = false;
};
struct ChangedFileVerification {
  std::string Path;
  std::string DiffPath;
  std::string OldPath;
  std::string Change;
  std::string Mapping;
  std::string MappingReason;
  std::string Excluded;
  bool Locked = false;
  std::vector<ChangedFunction> Functions;
  std::vector<ChangedRule> Rules;
  ChangesVerificationCounts OnChangedCode;
  ChangesVerificationCounts Elsewhere;
  base::OrderedJson ToJSON() const;
};
std::vector<ChangedFunction> changedFunctions(
    const std::vector<indexer::core::SymbolRecord>& symbols,
    const std::unordered_set<std::string>& touched, const std::unordered_set<std::string>& ruled,
    const std::map<std::string, std::string>& states);

// ---- Recommendation and the agent bus ----------------------------------------------------------

struct RuleRecommendation {
  std::string Text;
};
struct FileRecommendations {
  std::string FilePath;
  std::string Language;
  std::vector<RuleRecommendation> Rules;
  base::OrderedJson ToJSON() const;
};
struct GeneratedRule {
  std::string ID;
  std::string Text;
};
const std::set<std::string>& setupCommandAllowlist();
bool isRecommendableSource(std::string_view path);
std::vector<std::string> rankRecommendFiles(
    const std::vector<std::string>& paths,
    const std::map<std::string, std::vector<indexer::core::SymbolRecord>>& byFile, int limit);

// The verification orchestrator as the service reaches it.
class VerifyOrchestrator {
 public:
  virtual ~VerifyOrchestrator() = default;
  virtual std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context& ctx, std::string_view root, std::string_view workspace,
      const std::vector<std::string>& files) = 0;
  // Verifies one file of a root now, for the reason the cause gives ("rules_requested" by the
  // user when rules are asked for a file). The orchestrator carries the cause on its pass.
  struct RunCause {
    std::string Trigger;
    std::string Actor;
    std::vector<std::string> Files;
    int FileCount = 0;
  };
  virtual base::Status RunFile(const base::Context& /*ctx*/, std::string_view /*root*/,
                               std::string_view /*file*/, const RunCause& /*cause*/) {
    return base::Fail("verification pipeline is unavailable");
  }
};

// What the agent bus asks of the contract-checks service.
class agentBusRuleEngine {
 public:
  virtual ~agentBusRuleEngine() = default;
  virtual RuleRegressionReport EvaluateImpactedRegressionsInWorkspace(
      const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
      const std::vector<std::string>& changedFiles,
      const std::unordered_set<std::string>& baseline) = 0;
  virtual std::vector<RuleFailure> FailingRulesForRoot(std::string_view root) const = 0;
  virtual base::Result<std::vector<GeneratedRule>> GenerateRuleDetailsForRoot(
      const base::Context& ctx, std::string_view root, std::string_view file, int count) = 0;
  virtual std::unordered_set<std::string> RegressionBaselineRuleIDsForRoot(
      std::string_view root) const = 0;
  virtual std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context& ctx, std::string_view root, std::string_view workspace,
      const std::vector<std::string>& files) = 0;
};

struct ContractScope {
  std::string Type;
  std::string ID;
  std::string FilePath;
};

struct preparedRuleScope {
  std::string root;
  ContractScope scope;
  std::vector<ruleRunJob> jobs;
  std::vector<ContractCheck> checks;
  std::map<std::string, std::string> prevByID;
  std::string source;
  std::string language;
  judgeWindow window;
  int chunkSize = 1;
};

// One verdict counted per judged scope while it goes through the write queue.
class scopeVerdictTracker {
 public:
  explicit scopeVerdictTracker(std::function<void(int)> report) : report(std::move(report)) {}
  void add();
  void done(bool counted);
  void seal();
  void maybeReport();

 private:
  std::mutex mu;
  int pending = 0;
  int settled = 0;
  bool sealed = false;
  bool fired = false;
  std::function<void(int)> report;
};

class ContractChecksService;

// The write queue of one evaluation run, over the service's write side.
std::unique_ptr<verifyWriteQueue> newVerifyWriteQueue(ContractChecksService* svc);

// ---- Judge evidence -----------------------------------------------------------------------------

// What static analysis knows of one function of a file, for the judge's prompt.
struct symbolEvidence {
  std::string Name;
  std::string QualifiedName;
  int StartLine = 0;
  int EndLine = 0;
  verify::Spec Spec;
  // Callee base name to that callee's spec; absent when no callee resolved.
  std::optional<std::map<std::string, verify::Spec>> CalleeSpecs;
  std::vector<core::FunctionDependency> Environment;
  // The function's body identifiers, for capping the declarations of its types.
  std::set<std::string, std::less<>> Idents;
};

// The evidence of every function of one file.
struct fileEvidence {
  std::map<std::string, symbolEvidence> bySymbol;
  std::set<std::string> ambiguous;  // names declared more than once
  // The function of that name whose declaration starts within 200 lines of `line` (any line when
  // `line` or its start is 0 or less); none for an ambiguous name.
  std::pair<const symbolEvidence*, bool> lookup(std::string_view name, int line) const;
};

// Entries of the source cache before it is dropped whole.
inline constexpr size_t fileSourceCacheBound = 512;

// The per-evaluation cache of one root's file texts, parsed evidence and binding environments,
// shared by every judging task of the run. Each file is read once and parsed once.
class fileEvidenceCache {
 public:
  explicit fileEvidenceCache(std::string root, bool slim = false)
      : root_(std::move(root)), slim_(slim) {}
  const std::string& root() const { return root_; }
  struct Lines {
    std::string text;
    std::vector<std::string> lines;
    bool ok = false;
  };
  // The file's text and lines; a failed read is remembered for the life of the cache.
  Lines sourceLines(std::string_view file);
  std::vector<core::FunctionDependency> environmentFor(
      std::string_view path, std::string_view name,
      const std::function<std::vector<core::FunctionDependency>()>& compute);
  // The file's evidence (null when it cannot be built); built once, by the first caller.
  std::shared_ptr<const fileEvidence> forFile(const base::Context& ctx, std::string_view path);
  std::optional<symbolEvidence> symbolFor(const base::Context& ctx, std::string_view path,
                                          std::string_view name, int line);

 private:
  struct fileEvidenceEntry {
    std::once_flag once;
    std::shared_ptr<const fileEvidence> fe;
  };
  std::string root_;
  bool slim_ = false;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<fileEvidenceEntry>> files_;
  std::map<std::string, std::vector<core::FunctionDependency>> envs_;
  std::map<std::string, std::optional<Lines>> sources_;  // nullopt marks a failed read
};

// Reads root/path beneath the root (the path cleaned first; no absolute path, climbing out, link
// leading out or non-regular file; at most 4 MiB).
fileEvidenceCache::Lines readSourceLines(std::string_view root, std::string_view path);
// Through the cache (its own root) when there is one.
fileEvidenceCache::Lines readSourceLinesWith(fileEvidenceCache* cache, std::string_view root,
                                             std::string_view path);
std::shared_ptr<const fileEvidence> buildFileEvidence(const base::Context& ctx,
                                                      std::string_view root, std::string_view path);
std::shared_ptr<const fileEvidence> buildFileEvidenceFromSources(
    const base::Context& ctx, std::string_view root, const std::vector<parse::FileSource>& sources);
std::string calleeBaseName(std::string_view name);
verify::Spec bindEvidenceTypeSpecs(const std::vector<parse::TypeDecl>& decls, verify::Spec spec);
std::vector<std::string> evidenceTypeNames(std::string_view text);
judgeEvidence capJudgeEvidence(judgeEvidence evidence);

// ---- Issues view
// ----------------------------------------------------------------------------------

struct IssuesViewRequest {
  std::vector<std::string> IncludeFiles;
  std::vector<std::string> AttentionFiles;
  bool Hydrate = false;
};

struct IssuesFileSummary {
  std::string FilePath;
  int64_t Checks = 0;
  int64_t Rules = 0;
  int64_t Tests = 0;
  int64_t Failing = 0;
  int64_t EvaluationErrors = 0;
  bool Running = false;
  bool IsLocked = false;
  base::OrderedJson ToJSON() const;
};

struct IssuesViewResponse {
  std::vector<IssuesFileSummary> Files;
  std::vector<ContractCheck> Checks;
  int64_t TotalChecks = 0;
  int64_t AssertedChecks = 0;
  int64_t ProvenChecks = 0;
  int64_t EvaluationErrors = 0;
  bool HasRules = false;
  bool HasTests = false;
  bool AnyRunning = false;
  std::vector<std::string> LockedPaths;
  base::OrderedJson ToJSON() const;
};

struct CheckResponse {
  ContractCheck Check;
};

// Requests and answer of the list calls.
struct ListChecksRequest {
  ContractScope Scope;  // "scope": "type", "id", "filePath" (left out when empty)
  static base::Result<ListChecksRequest> FromJSON(const base::Json& value);
};
struct ListForFileRequest {
  std::string Path;  // "path"
  static base::Result<ListForFileRequest> FromJSON(const base::Json& value);
};
struct ChecksResponse {
  std::vector<ContractCheck> Checks;  // "checks"
  base::OrderedJson ToJSON() const;
};

// What one generation of a test file works with (contract_checks_tests.h).
struct testGenContext;

class ruleQueue;
class ruleSyncer;

// A rule's scope read from a copy of the project (contract_checks_frozen.h).
struct copyScopeWindow;

// The outcome of installing a project's Node dependencies.
struct InstallDepsResponse {
  bool OK = false;      // "ok": the install command exited with code 0
  std::string Command;  // "command"
  std::string Output;   // "output": the last 4000 bytes of its combined output
  std::string Error;    // "error"
  base::OrderedJson ToJSON() const;
};

// ---- The service --------------------------------------------------------------------------------

struct ServiceDeps {
  std::shared_ptr<guardian::Guardian> Guardian;
  std::shared_ptr<data::ContractChecksRepo> Repo;
  std::shared_ptr<data::VerifyFunctionsRepo> VerifyFns;
  IndexerForRoot Indexers;  // may be empty: no index
  // The default indexer: used without a pool or a root; may be null.
  std::shared_ptr<indexer::Indexer> Indexer;
  // The direct rule client of the back end; may be null.
  std::shared_ptr<ruleSyncer> Syncer;
  // Maps the calling window to its active project; may be empty.
  std::function<base::Result<ActiveProject>(std::string_view window)> Resolver;
  // Replaces the application's event emitter for "contract-checks:updated" when set; receives
  // the event's payload.
  std::function<void(const base::Json& payload)> Emit;
  // Queues function verification rows (and deleted symbols) for cloud synchronisation; when
  // empty, they go to the process-wide cloud sync engine as "verify_functions" items.
  std::function<void(std::string_view root, const std::vector<data::VerifyFunction>&,
                     const std::vector<std::string>&)>
      SyncFunctions;
  // Receives the verification snapshot of a committed extracted verdict; may be empty.
  std::function<void(std::string_view root, const data::VerifySnapshot&)> SnapshotCommitted;
};

class ContractChecksService : public agentBusRuleEngine {
 public:
  explicit ContractChecksService(ServiceDeps deps);
  ~ContractChecksService();
  ContractChecksService(const ContractChecksService&) = delete;
  ContractChecksService& operator=(const ContractChecksService&) = delete;

  // Waits for the background tasks (re-checks after restores, re-judging after intent edits).
  void WaitBackground() { background.Wait(); }

  // -- roots
  std::string projectRoot() const;
  void SetActiveRoot(std::string_view root);

  // -- lanes (rule judge)
  std::string modelID() const;
  std::string laneModelID(std::string_view id) const;
  std::string escalationModelID() const;
  std::string tiebreakModelID(std::string_view primary, std::string_view escalation) const;
  std::string ruleJudgeIdentity() const;

  // -- judge
  base::Result<guardian::ChatResponse> verifierChat(const base::Context& ctx,
                                                    const guardian::ChatRequest& req) const;
  base::Result<ruleVerdicts> judgeRulesOnceContext(
      const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
      std::string_view source, std::string_view language, std::string_view filePath,
      std::string_view correction, int firstLine, const judgeEvidence& evidence, int ceiling) const;
  base::Result<ruleVerdicts> judgeRulesWithCeiling(
      const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
      std::string_view source, std::string_view language, std::string_view filePath, int firstLine,
      const judgeEvidence& evidence, int ceiling) const;
  base::Result<ruleVerdicts> judgeRulesNumberedContextExtra(
      const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
      std::string_view source, std::string_view language, std::string_view filePath, int firstLine,
      const judgeEvidence& evidence) const;
  base::Result<ruleVerdicts> judgeRulesEscalationContext(
      const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
      std::string_view language, std::string_view filePath, const judgeWindow& window) const;

  // -- prompts
  std::vector<judgeCalleeIntent> extractedIntentsInFile(std::string_view root,
                                                        std::string_view filePath,
                                                        std::string_view scopeID) const;

  // -- settlement
  std::pair<std::string, std::string> settleRuleVerdictInWindow(
      const base::Context& ctx, std::string_view prior, const ruleVerdict& first,
      const ContractCheck& rule, std::string_view language, const judgeWindow& window) const;
  std::pair<std::string, std::string> overrideKnownScopeHallucination(
      const ruleVerdict& v, const ContractCheck& rule) const;
  std::vector<std::string> runtimeScopeNames(const ContractCheck& rule) const;
  bool judgedCodeChangedSince(const ContractCheck& rule) const;

  // -- holds
  void noteRuleEvalOutcome(std::string_view prior, std::string_view status,
                           std::string_view fingerprint, const ContractCheck& row) const;
  base::Result<std::vector<ContractCheck>> rulesNeedingVerifyEvalIn(
      std::string_view root, const std::unordered_set<std::string>* changed) const;

  // -- scope runs
  std::optional<preparedRuleScope> prepareRuleScope(std::string_view root,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID,
                                                    std::string_view filePath,
                                                    const std::vector<ruleRunJob>& jobs,
                                                    std::shared_ptr<fileEvidenceCache> cache);
  std::pair<std::string, judgeWindow> scopeJudgeWindow(
      std::string_view root, std::string_view scopeType, std::string_view scopeID,
      std::string_view filePath, std::string_view source, std::shared_ptr<fileEvidenceCache> cache);
  judgeWindow freshJudgeWindow(const ContractCheck& rule, std::string_view source,
                               std::string_view language);
  void judgePreparedRuleScope(const base::Context& ctx, const preparedRuleScope* scope,
                              verifyWriteQueue* queue);
  std::pair<std::string, std::string> evaluateRuleFreshContext(const base::Context& ctx,
                                                               std::string_view prior,
                                                               std::string_view source,
                                                               std::string_view language,
                                                               const ContractCheck& rule);
  void runRuleValidationsWithEvidenceGated(std::string_view root, std::string_view scopeType,
                                           std::string_view scopeID, std::string_view filePath,
                                           const std::vector<ruleRunJob>& jobs,
                                           std::shared_ptr<fileEvidenceCache> cache);

  // -- persistence
  base::Status persistRuleVerdict(std::string_view prior, std::string_view status,
                                  std::string_view detail, std::string_view fingerprint,
                                  const ContractCheck& row);
  void queueRuleVerdict(verifyWriteQueue* queue, std::shared_ptr<scopeVerdictTracker> tracker,
                        std::string_view prior, std::string_view status, std::string_view detail,
                        std::string_view fingerprint, const ContractCheck& row);
  bool dropStaleRuleVerdict(std::string_view fingerprint, const ContractCheck& row) const;
  void afterRuleVerdictPersisted(std::string_view prior, std::string_view prevFingerprint,
                                 std::string_view status, std::string_view fingerprint,
                                 const ContractCheck& row) const;

  // -- reach
  std::unordered_set<std::string> impactedFileSetForRoot(
      std::string_view root, const std::vector<std::string>& files) const;
  std::string persistedRuleEvalSymbol(std::string_view root, const ContractCheck& rule) const;

  // -- dismissals
  base::Result<CheckResponse> HideCheck(const base::Context& ctx, std::string_view id,
                                        std::string_view kind);
  base::Result<CheckResponse> RestoreCheck(const base::Context& ctx, std::string_view id);
  base::Result<std::vector<ContractCheck>> ListHidden(const base::Context& ctx);
  base::Result<ContractCheck> hideCheckIn(std::string_view root, std::string_view id,
                                          std::string_view kind, std::string_view by,
                                          std::string_view runID, std::string_view reason);
  base::Result<ContractCheck> restoreCheckIn(std::string_view root, std::string_view id);
  base::Result<ContractCheck> commitEnforcementChange(ContractCheck row);
  base::Result<bool> commitExtractedEnforcement(std::string_view root, const ContractCheck& row);
  void noteDismissalDecision(std::string_view root, const ContractCheck& row);
  void settleDecidedSummaries(std::string_view root, const std::vector<data::VerifyFunction>& rows);
  std::vector<std::string> decidedAmong(std::string_view root,
                                        const std::vector<data::VerifyFunction>& rows) const;

  // -- locks and private files
  base::Result<CheckResponse> LockFile(const base::Context& ctx, std::string_view path);
  base::Status UnlockFile(const base::Context& ctx, std::string_view path);
  base::Result<CheckResponse> HideFileFromAgents(const base::Context& ctx, std::string_view path);
  base::Status ExposeFileToAgents(const base::Context& ctx, std::string_view path);
  std::vector<std::string> LockedFilesForRoot(std::string_view root) const;
  std::vector<std::string> PrivateFilesForRoot(std::string_view root) const;
  std::function<base::Status(std::string_view)> LockWriteGuard(std::string_view root) const;
  std::pair<std::string, std::string> evaluateLockRule(const ContractCheck& row) const;
  std::vector<ContractCheck> settleLockRules(const std::vector<ContractCheck>& rows);

  // -- intents and the issues view
  std::vector<ContractCheck> settleExtractedIntentSpecs(const std::vector<ContractCheck>& rows);
  std::string functionNameForCheck(const ContractCheck& row) const;
  base::Result<ContractCheck> updateExtractedIntentPurpose(std::string_view intent,
                                                           ContractCheck row);
  base::Result<IssuesViewResponse> IssuesView(const base::Context& ctx,
                                              const IssuesViewRequest& req);
  base::Result<IssuesViewResponse> buildIssuesView(std::string_view root,
                                                   const std::vector<std::string>& include,
                                                   const std::vector<std::string>& attention);

  // -- wiring and callbacks
  void SetIndexerPool(IndexerForRoot pool);
  void SetVerifyFunctionsRepo(std::shared_ptr<data::VerifyFunctionsRepo> repo);
  void SetPlaceholderOverridesRepo(std::shared_ptr<data::VerifyPlaceholderOverridesRepo> repo);
  std::shared_ptr<guardian::Guardian> guardianRef() const { return g_; }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const { return verifyFns_; }
  // The current snapshot of the default indexer; null without one.
  IndexSnapshotPtr defaultIndexSnapshot() const;
  std::shared_ptr<data::VerifyPlaceholderOverridesRepo> PlaceholderOverrides() const;
  void setVerifyStatsChanged(std::function<void(std::string_view root)> fn);
  void setVerifySnapshotCommitted(
      std::function<void(std::string_view root, const data::VerifySnapshot&)> fn);
  void emitVerifyStatsChanged(std::string_view root) const;
  // Makes the calling window's project the active root when it resolves.
  void setActiveRoot(const base::Context& ctx);
  // The rule queue in use: the override, else the process-wide cloud sync engine when it has a
  // rules client, else none.
  std::shared_ptr<ruleQueue> rules() const;
  void SetRuleQueueOverride(std::shared_ptr<ruleQueue> q);
  std::shared_ptr<ruleSyncer> syncer() const { return syncer_; }
  base::Status deleteAndSync(std::string_view root, std::string_view id);
  // Queues committed function rows (and deleted symbols) for result synchronisation.
  void enqueueVerifyFunctionSync(std::string_view root, const std::vector<data::VerifyFunction>& rows,
                                 const std::vector<std::string>& deletedSymbols) const;
  base::Status ServiceStartup(const base::Context& ctx);
  // Gives the rule outbox one brief flush (at most 1.5 s).
  base::Status ServiceShutdown();

  // -- rule push and hydration
  void pushDelete(std::string_view root, std::string_view id) const;
  void pushDeletes(const std::vector<std::string>& ids) const;
  void RepushAllForRoot(std::string_view root);
  base::Status forEachRulePage(
      std::string_view root,
      const std::function<base::Status(const std::vector<ContractCheck>&)>& visit) const;
  // The root's rules without the dismissed ones, after hydrating them.
  base::Result<std::vector<ContractCheck>> HydrateFromBackend(const base::Context& ctx);
  base::Status HydrateRules(const base::Context& ctx);
  base::Result<int> hydrateRules(const base::Context& ctx, std::string_view root);
  struct remoteChecks {
    std::vector<ContractCheck> rows;
    bool fetched = false;
    bool complete = false;
  };
  remoteChecks fetchRemoteChecks(const base::Context& ctx, std::string_view root) const;
  void forgetMissingRuleFingerprints(std::string_view root,
                                     const std::vector<data::ContractCheckStamp>& local,
                                     const std::vector<ContractCheck>& remote) const;

  // -- extracted-rule reconciliation and enforcement state
  struct preparedReconcile {
    std::vector<ContractCheck> upserts;
    std::vector<std::string> deletes;
  };
  base::Result<preparedReconcile> prepareExtractedReconcile(
      std::string_view root, const std::vector<ContractCheck>& upserts,
      const std::vector<std::string>& deleted) const;
  base::Status reconcileExtractedRules(std::string_view root,
                                       const std::vector<ContractCheck>& upserts,
                                       const std::vector<std::string>& deleted);
  // On failure nothing was stored; callers show the idle snapshot of the root meanwhile.
  base::Result<data::VerifySnapshot> commitExtractedMaterialization(
      std::string_view root, const std::vector<ContractCheck>& upserts,
      const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
      const std::vector<std::string>& deletedSymbols);
  base::Result<data::VerifySnapshot> commitExtractedMaterializationBatch(
      std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations);
  void finishExtractedReconcile(std::string_view root, const std::vector<ContractCheck>& upserts,
                                const std::vector<std::string>& deleted) const;
  base::Result<CheckResponse> SetEnabled(const base::Context& ctx, std::string_view id,
                                         bool enabled);
  base::Result<ContractCheck> setEnabledIn(std::string_view root, std::string_view id,
                                           bool enabled);

  // -- store and neighbours
  base::Status saveAndSync(ContractCheck row);
  base::Status saveRuleVerdictAndSync(ContractCheck row);
  struct preparedRow {
    ContractCheck row;
    indexer::core::SymbolRecord live;
    bool liveOK = false;
  };
  base::Result<preparedRow> prepareDirectVerdictRow(ContractCheck row) const;
  base::Status Delete(std::string_view root, std::string_view id);
  void emitCheckUpdated(std::string_view root) const;
  void pushRuleMutations(const std::vector<ContractCheck>& rows,
                         const std::vector<std::string>& deleted, bool flag) const;
  void refreshSidecar(std::string_view scopeType, std::string_view scopeID,
                      std::string_view filePath);
  base::Status refreshExtractedFunctionSummary(std::string_view root, const ContractCheck& row);
  void syncFunctionRow(std::string_view root, std::string_view symbolID) const;
  void emitVerifySnapshotCommitted(std::string_view root, const data::VerifySnapshot& snap) const;
  void resolveScopeNames(std::string_view root, std::vector<ContractCheck>& rows) const;
  std::pair<indexer::core::SymbolRecord, bool> liveSymbolIdentity(std::string_view root,
                                                                  std::string_view id) const;
  IndexSnapshotPtr snapshotForRoot(std::string_view root) const;
  std::shared_ptr<indexer::Indexer> indexerForRoot(std::string_view root) const;
  struct scopeSource {
    std::string source;
    std::string second;
    std::string language;
  };
  base::Result<scopeSource> readScopeSourceForValidationAtWith(std::string_view scopeType,
                                                               std::string_view scopeID,
                                                               std::string_view filePath,
                                                               std::string_view root,
                                                               fileEvidenceCache* cache) const;
  void runValidation(std::string_view root, std::string_view id, std::string_view prev);
  void runFileTests(std::string_view root, std::string_view id);
  // Re-runs a check in the background: its tests for a test, else its judgement.
  void rerunInBackground(std::string root, std::string id, std::string prior, bool isTest);
  judgeEvidence buildJudgeEvidence(const base::Context& ctx, fileEvidenceCache* cache,
                                   std::string_view root, std::string_view filePath,
                                   std::string_view name, std::string_view scopeID, int firstLine,
                                   const std::vector<core::FunctionDependency>& deps) const;

  // -- persisted-rule evaluation
  void EvaluatePersistedRules(const base::Context& ctx, std::string_view root);
  void EvaluatePersistedRulesInFiles(const base::Context& ctx, std::string_view root,
                                     const std::vector<std::string>& files);
  RuleEvalSummary EvaluateAll(const base::Context& ctx);
  std::string VerificationModelID() const { return modelID(); }
  void evaluatePersistedRules(const base::Context& ctx, std::string_view root,
                              const std::vector<std::string>& files);
  // A null file set is a full pass.
  void evaluatePersistedRulesIn(const base::Context& ctx, std::string_view root,
                                const std::unordered_set<std::string>* files);
  int64_t countRulesNeedingEval(std::string_view root) const;
  int64_t countRulesNeedingEvalIn(std::string_view root,
                                  const std::unordered_set<std::string>* files) const;
  RuleEvalSummary evaluateRuleChecks(const base::Context& ctx,
                                     const std::vector<ContractCheck>& rows);
  struct ruleScopeKey {
    std::string typ;
    std::string id;
    std::string file;
  };
  struct ruleScopeJob {
    ruleScopeKey key;
    std::vector<ruleRunJob> jobs;
  };
  void runPersistedRulePipeline(const base::Context& passCtx, const base::Context& judgeCtx,
                                std::string_view root, const std::vector<ruleScopeJob>& scopes,
                                int width, std::shared_ptr<fileEvidenceCache> cache,
                                verifyWriteQueue* queue);
  void admitPersistedScopeRules(std::string_view root, std::string_view file,
                                const std::vector<ruleRunJob>& jobs, verifyWriteQueue* queue);
  bool awaitVerifierLane(const base::Context& ctx);
  int persistedRuleEvalWidth() const;
  // Resets a leftover verdict of an extracted intent spec to "asserted".
  base::Status resetIntentVerdict(ContractCheck row);

  // -- impacted rules and regression reports
  RuleEvalSummary EvaluateImpacted(const base::Context& ctx,
                                   const std::vector<std::string>& changedFiles);
  RuleRegressionReport EvaluateImpactedRegressions(const base::Context& ctx,
                                                   const std::vector<std::string>& changedFiles,
                                                   const std::unordered_set<std::string>& baseline);
  std::unordered_set<std::string> FailingRuleIDs() const;
  std::unordered_set<std::string> failingRuleIDsForRoot(std::string_view root) const;
  std::unordered_set<std::string> RegressionBaselineRuleIDs() const;
  std::unordered_set<std::string> regressionBaselineRuleIDsForRoot(std::string_view root) const;
  std::unordered_set<std::string> preexistingOrphanedExtractedRuleIDsForRoot(
      const base::Context& ctx, std::string_view root) const;
  void emitContractChecksUpdated(std::string_view root) const;
  void emitScopedRuleBatch(std::string_view root, const std::vector<ContractCheck>& rules,
                           int64_t impactedCount, int64_t unaffectedCount) const;

  // -- the candidate-workspace gate
  RuleRegressionReport EvaluateImpactedRegressionsInWorkspace(
      const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
      const std::vector<std::string>& changedFiles,
      const std::unordered_set<std::string>& baseline) override;
  // A negative budget judges every rule; absent orphans or targets are none.
  RuleRegressionReport evaluateImpactedRegressionsInWorkspaceWithTargets(
      const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
      const std::vector<std::string>& changedFiles, const std::unordered_set<std::string>& baseline,
      const std::unordered_set<std::string>* preexistingOrphans,
      const core::TargetRuleFixBinding* targets, int budget);
  void SetWorkspaceGateWidth(int n);
  // A width that follows another setting (the orchestrator's oracle concurrency); it takes the
  // place of the fixed width while installed.
  void SetWorkspaceGateWidthFunc(std::function<int()> fn);
  int workspaceGateWidth() const;
  base::Result<bool> judgeViolationIntroduced(const base::Context& ctx, std::string_view before,
                                              std::string_view after, std::string_view language,
                                              const ContractCheck& rule) const;
  bool ruleViolationPredatesRun(const base::Context& ctx, std::string_view candidateSource,
                                std::string_view language, std::string_view projectRoot,
                                bool ownerReady, const ContractCheck& rule,
                                const IndexSnapshot* owner);
  std::pair<std::string, std::string> settleAmbiguousRuleOutcome(
      const base::Context& ctx, std::string_view candidateSource, std::string_view language,
      std::string_view projectRoot, bool ownerReady, std::string_view detail,
      const ContractCheck& rule, const IndexSnapshot* owner);
  std::optional<base::Error> evaluateWorkspaceTargets(
      const base::Context& ctx, RuleRegressionReport* report, std::string_view projectRoot,
      std::string_view workspace, const core::TargetRuleFixBinding& targets,
      const std::map<std::string, ContractCheck>& liveRows, const IndexSnapshot* candidate);
  std::tuple<std::string, std::string, std::optional<base::Error>> judgeWorkspaceTargetRow(
      const base::Context& ctx, std::string_view workspace, const IndexSnapshot* candidate,
      const ContractCheck& rule);

  // -- the changes view
  // The availability word ("ok" or "index_not_ready") and the files in input order.
  base::Result<std::pair<std::string, std::vector<ChangedFileVerification>>> verifyChangedFiles(
      const base::Context& ctx, std::string_view root,
      const std::vector<changedFileInput>& inputs) const;
  base::Result<std::pair<std::string, std::vector<ChangedFileVerification>>> verifyChangedFilesWith(
      const base::Context& ctx, std::string_view root, const std::vector<changedFileInput>& inputs,
      fileEvidenceCache* cache, const IndexSnapshot* snapshot) const;
  base::Result<ChangedFileVerification> verifyChangedFile(std::string_view root,
                                                          fileEvidenceCache* cache,
                                                          const changedFileInput& in,
                                                          const IndexSnapshot* snapshot) const;
  base::Result<std::vector<ContractCheck>> checksForFileWith(std::string_view root,
                                                             std::string_view filePath,
                                                             fileEvidenceCache* cache,
                                                             const IndexSnapshot* snapshot) const;

  // -- recommendation, generation and the agent bus
  base::Result<std::vector<FileRecommendations>> RecommendRules(const base::Context& ctx);
  base::Result<std::vector<std::string>> generateWithLLM(
      std::string_view kind, int count, std::string_view source, std::string_view language,
      std::string_view scopeType, std::string_view scopeID, std::string_view filePath) const;
  // Generates and stores checks of the kind for a scope of the active root.
  base::Result<std::vector<ContractCheck>> Generate(const base::Context& ctx,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID,
                                                    std::string_view filePath,
                                                    std::string_view kind, int count);
  // Runs every enabled rule and test of a scope ("rule", "test" or "" for both) in the
  // background; returns the scope's shown records with the statuses just set.
  base::Result<std::vector<ContractCheck>> RunScope(const base::Context& ctx,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID,
                                                    std::string_view filePath,
                                                    std::string_view kind);
  base::Result<InstallDepsResponse> InstallDependencies(const base::Context& ctx);
  // Whether the verification pipeline took the request, and its outcome when it did.
  std::pair<bool, base::Result<std::vector<ContractCheck>>> generateRulesViaPipeline(
      const base::Context& ctx, std::string_view scopeType, std::string_view scopeID,
      std::string_view filePath);

  // -- frozen target rules judged in copies of a workspace (contract_checks_frozen.cpp)
  using frozenSourceFn = std::function<base::Result<std::pair<std::string, std::string>>(
      const base::Context&, const ContractCheck&)>;
  base::Result<std::pair<std::string, std::string>> evaluateFrozenTargetRuleFrom(
      const base::Context& ctx, std::string_view root, const frozenSourceFn& source,
      const core::TargetRuleFixContract& contract);
  base::Result<std::pair<std::string, std::string>> currentFrozenTargetSource(
      const base::Context& ctx, const ContractCheck& rule);
  base::Result<std::pair<std::string, std::string>> evaluateFrozenTargetRuleInWorkspace(
      const base::Context& ctx, std::string_view copy, const core::TargetRuleFixContract& contract);
  // One target judged from its frozen contract: a file or symbol rule of the project in the
  // workspace itself, every other contract from `source`.
  base::Result<std::pair<std::string, std::string>> judgeFrozenWorkspaceTarget(
      const base::Context& ctx, std::string_view projectRoot, std::string_view workspace,
      const frozenSourceFn& source, const core::TargetRuleFixContract& contract);
  base::Result<ContractCheck> frozenTargetCopyCheck(const base::Context& ctx, std::string_view copy,
                                                    const core::TargetRuleFixContract& contract);
  base::Result<std::pair<std::string, std::string>> judgeTargetRuleInCopy(
      const base::Context& ctx, std::string_view copy, const ContractCheck& rule);
  base::Result<std::pair<copyScopeWindow, judgeWindow>> targetCopyWindow(
      const base::Context& ctx, std::string_view copy, const ContractCheck& rule);
  base::Result<std::vector<ContractCheck>> generateIn(const base::Context& ctx,
                                                      std::string_view root,
                                                      std::string_view scopeType,
                                                      std::string_view scopeID,
                                                      std::string_view kind, int count);
  std::vector<RuleFailure> FailingRulesForRoot(std::string_view root) const override;
  std::unordered_set<std::string> RegressionBaselineRuleIDsForRoot(
      std::string_view root) const override;
  base::Result<std::vector<GeneratedRule>> GenerateRuleDetailsForRoot(const base::Context& ctx,
                                                                      std::string_view root,
                                                                      std::string_view file,
                                                                      int count) override;
  base::Result<std::vector<std::string>> GenerateRulesForRoot(const base::Context& ctx,
                                                              std::string_view root,
                                                              std::string_view file, int count);
  void SetVerifyOrchestrator(std::shared_ptr<VerifyOrchestrator> o);
  std::pair<int, std::vector<std::string>> UpdateRulesForWorkspaceFiles(
      const base::Context& ctx, std::string_view root, std::string_view workspace,
      const std::vector<std::string>& files) override;

  // -- listing, scope sources and staleness
  base::Result<ChecksResponse> List(const base::Context& ctx, const ListChecksRequest& req);
  base::Result<ChecksResponse> ListAll(const base::Context& ctx);
  base::Result<ChecksResponse> ListForFile(const base::Context& ctx, const ListForFileRequest& req);
  base::Result<int64_t> CountActionableRuleFailures(const base::Context& ctx);
  base::Result<std::vector<ContractCheck>> listWithStale(std::string_view scopeType,
                                                         std::string_view scopeID,
                                                         std::string_view filePath) const;
  std::string rootForScope(std::string_view scopeType, std::string_view scopeID) const;
  std::string owningFileAt(std::string_view scopeType, std::string_view scopeID,
                           std::string_view filePath, std::string_view root) const;
  base::Result<scopeSource> readScopeSource(std::string_view scopeType, std::string_view scopeID,
                                            std::string_view filePath) const;
  base::Result<scopeSource> readScopeSourceAt(std::string_view scopeType,
                                              std::string_view scopeID, std::string_view filePath,
                                              std::string_view root) const;
  // The source a listed check is tested against, and whether it is usable.
  std::pair<std::string, bool> staleSourceForAt(std::string_view root, bool indexerPresent,
                                                std::string_view fileSource, bool fileSourceOK,
                                                const ContractCheck& check) const;
  // Called at the start of every project-list load (tests).
  void SetListAllLoadHook(std::function<void()> hook);

  // -- authoring and seeding
  base::Result<CheckResponse> Create(const base::Context& ctx, std::string_view scopeType,
                                     std::string_view scopeID, std::string_view filePath,
                                     std::string_view kind, std::string_view text);
  base::Result<CheckResponse> SeedTutorialRule(const base::Context& ctx);
  base::Result<CheckResponse> Update(const base::Context& ctx, std::string_view id,
                                     std::string_view text);
  base::Result<CheckResponse> Run(const base::Context& ctx, std::string_view id);
  // Deletes a check of the active project; an unknown id is no error.
  base::Status Delete(std::string_view id);
  // Judges one check in the calling task: its stored status and detail afterwards.
  base::Result<std::pair<std::string, std::string>> ReevaluateAndAwait(
      const base::Context& ctx, std::string_view projectRoot, std::string_view id);
  base::Status PersistSwarmFixedRuleAsAuthored(std::string_view projectRoot,
                                               std::string_view status, std::string_view detail,
                                               const core::TargetRuleFixContract& contract);
  base::Result<int> SeedSampleRules(const base::Context& ctx);
  base::Result<int> SeedSampleRulesForRoot(std::string_view root);
  void judgeSeededRule(std::string_view root, std::string_view id);
  // Seeded rules go to `judge` instead of the rule judge (null restores judging).
  void SetSeedJudge(std::function<void(std::string_view root, std::string_view id)> judge);

  // -- test contracts: set-up repair and generation
  bool repairTestSetup(std::string_view folder, const testrunner::Runner* runner,
                       std::string_view errorText);
  std::string proposeSetupCommand(std::string_view folder, const testrunner::Runner* runner,
                                  std::string_view errorText);
  base::Status runSetupCommand(std::string_view folder, std::string_view command);
  base::Result<std::string> generateTestCode(const testrunner::Runner* runner,
                                             std::string_view folder, std::string_view sourceRel,
                                             std::string_view testRel,
                                             const std::vector<ContractCheck>& tests,
                                             std::string_view feedback,
                                             std::string_view previous,
                                             const testGenContext& gen);

  // -- persisted-rule evaluation settings
  void SetPersistedRuleEvalConcurrency(int n);
  void SetPersistedRuleEvalObserver(verifyRuleEvalObserver o);
  verifyRuleEvalObserver persistedRuleEvalHooks() const;

  const std::shared_ptr<data::ContractChecksRepo>& repo() const { return repo_; }
  const std::shared_ptr<data::VerifyFunctionsRepo>& verifyFunctions() const { return verifyFns_; }
  guardian::Guardian* g() const { return g_.get(); }

 private:
  std::shared_ptr<guardian::Guardian> g_;
  std::shared_ptr<data::ContractChecksRepo> repo_;
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFns_;
  ServiceDeps deps_;
  std::shared_ptr<data::VerifyPlaceholderOverridesRepo> placeholders_;
  std::shared_ptr<ruleSyncer> syncer_;
  mutable std::shared_mutex indexerMu;
  IndexerForRoot ixPool;
  mutable std::shared_mutex ruleQueueMu;
  std::shared_ptr<ruleQueue> ruleQueueOverride;
  mutable std::shared_mutex verifyStatsMu;
  std::function<void(std::string_view)> verifyStatsChanged;
  std::function<void(std::string_view, const data::VerifySnapshot&)> verifySnapshotCommitted;
  mutable std::mutex mu;
  mutable std::mutex rootMu;
  std::string activeRoot;
  mutable std::shared_mutex ruleEvalMu;
  int ruleEvalConcurrency = 0;
  int gateWidth = 0;
  std::function<int()> gateWidthFn;
  mutable std::shared_mutex verifyOrchMu;
  std::shared_ptr<VerifyOrchestrator> verifyOrch;
  verifyRuleEvalObserver ruleEvalObserver;
  // The catalogue generation on which the wait for the verifier model last timed out.
  mutable std::mutex verifierLaneMu;
  std::optional<base::Context> verifierLaneGaveUp;
  coalesce::Fresh<IssuesViewResponse> issuesViewFlight;
  mutable std::mutex decidedMu;
  std::map<std::string, std::set<std::string>> decidedSymbols;
  base::WaitGroup background;
  // Listing and seeding.
  coalesce::Fresh<std::vector<ContractCheck>> listAllFlight;
  mutable std::mutex hooksMu;
  std::function<void()> listAllLoadHook;
  std::function<void(std::string_view, std::string_view)> seedJudge;
};

// ---- Free functions ---------------------------------------------------------------------------

// Gives a summary row the lines (and file and name, when known) of the live symbol.
void applyLiveSymbolIdentity(data::VerifyFunction& f, const indexer::core::SymbolRecord& live);
// The function verification row recomputed from its symbol's rules: the shown extracted rules
// are counted; the findings of enabled ones that are not intents give the severity, risk, reason
// and state ("failed", "unknown" after an evaluation error, "warning" or "clean"); the update
// time and signature are cleared for the store to stamp.
data::VerifyFunction summarizeExtractedChecks(const std::vector<ContractCheck>& rows,
                                              const data::VerifyFunction& stored);

// Verdict checks
std::string nowRFC();
std::string sanitizeForDetail(std::string_view text);
base::Status checkVerdictCoherence(std::string_view analysis, bool pass, std::string_view reason);
std::string contractVerdictErrorDetail(const base::Error& err);
bool inferredHTTPMethodRequirement(std::string_view ruleText, bool pass, std::string_view reason,
                                   std::string_view analysis);
bool isIndeterminateRuleVerdict(std::string_view detail);
const std::set<std::string>& httpMethodWords();

// Rule judge
std::vector<ruleEvidence> sanitizeEvidence(const std::vector<llm::JudgeEvidence>& in);
int judgeChunkSizeFor(std::string_view model, const std::vector<ContractCheck>& rules,
                      std::string_view source, std::string_view language, std::string_view filePath,
                      int firstLine, const judgeEvidence& evidence);
// How long a persisted-rule evaluation waits for the verifier model (10 s unless set).
void setVerifierLaneWait(std::chrono::nanoseconds d);

// Judge prompts
base::Result<std::vector<llm::Message>> contractJudgeMessagesWithCorrection(
    std::string_view model, const std::vector<ContractCheck>& rules, std::string_view source,
    std::string_view language, std::string_view filePath, std::string_view correction,
    int firstLine, const judgeEvidence& evidence);
std::string judgeUserPromptWithEvidence(const std::vector<ContractCheck>& rules,
                                        std::string_view language, std::string_view filePath,
                                        std::string_view numbered, const judgeEvidence& evidence);
std::string numberSourceLinesFrom(std::string_view text, int firstLine);
std::pair<judgeEvidence, bool> fitJudgeEvidence(std::string_view model,
                                                const std::vector<ContractCheck>& rules,
                                                std::string_view source, std::string_view language,
                                                std::string_view filePath, int firstLine,
                                                const judgeEvidence& evidence);
std::string formatJudgeCalleeIntents(const std::vector<judgeCalleeIntent>& intents);
base::Status requireContractEvaluationValue(std::string_view name, std::string_view value,
                                            size_t limit);
base::Error contractEvidenceLimitError(std::string_view name, size_t size, size_t limit);
base::Status requireContractPromptBudget(const std::vector<llm::Message>& msgs);
base::Status requireServedWindowBudget(std::string_view model,
                                       const std::vector<llm::Message>& msgs, int rules);
base::Status requireWindowBudget(int window, const std::vector<llm::Message>& msgs, int rules);
int adaptiveJudgeMaxTokens(std::string_view model, const std::vector<llm::Message>& msgs,
                           int rules);
int judgeMaxTokensForWindow(int window, const std::vector<llm::Message>& msgs, int rules);
int judgeMaxTokensForCeiling(int window, const std::vector<llm::Message>& msgs, int ceiling);
base::Result<std::vector<llm::Message>> contractGenerationMessages(
    std::string_view kind, int count, std::string_view source, std::string_view language,
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath);
std::string contractGenerateUserPrompt(std::string_view kind, int count, std::string_view language,
                                       std::string_view scopeType, std::string_view scopeID,
                                       std::string_view filePath, std::string_view source);
extern const std::string_view kJudgeInstructions;

// Settlement
std::string ruleSourceFingerprint(std::string_view source, std::string_view ruleText);
std::string ruleFailureStatus(const ContractCheck& rule);
std::string storedProvenance(std::string_view detail);
bool isPreLadderFailureProvenance(std::string_view footnote);
std::string ruleDetailMarkdown(const ruleVerdict& v, std::string_view footnote);
std::string rationaleForDetail(std::string_view reason, std::string_view analysis);
bool looksLikeDeliberationForDetail(std::string_view text);
base::Json ruleVerdictEventProps(const base::Json& props, const ContractCheck& rule);
std::pair<std::string, std::string> settleKnownScopeHallucination(
    const ruleVerdict& v, const std::vector<std::string>& names);
// Whether a finding claims that one of the bindings is undefined or out of scope.
bool IsImpossibleScopeText(std::string_view text,
                           const std::vector<core::FunctionDependency>& bindings);

// Holds
std::string classifyRuleEvalFailure(std::string_view detail);
const std::vector<std::string>& verifyEvalCandidateStatuses();
// The clock of holds; replaceable as a whole (null restores the system clock).
base::Time evalHoldClock();
void setEvalHoldClock(std::function<base::Time()> clock);

// Persistence
ContractCheck stampRuleVerdict(std::string_view status, std::string_view detail,
                               std::string_view fingerprint, const ContractCheck& row);
bool isJudgedStatus(std::string_view status);
// Marks a listed row stale: a stored "stale" status is listed as "not_run"; a judged row whose
// fingerprint no longer matches the usable source and its text is stale.
void applyStale(ContractCheck& row, std::string_view source, bool usable);

// Reach
std::string normRel(std::string_view path);
std::unordered_set<std::string> impactedFileSetFromSnapshot(const std::vector<std::string>& files,
                                                            const IndexSnapshot* snapshot);
bool checkTouchesFiles(const std::unordered_set<std::string>& set, const ContractCheck& rule);
bool ruleNeedsVerifyEval(const ContractCheck& rule);
bool ruleNeedsVerifyEvalAfterChange(const ContractCheck& rule);
std::string persistedRuleEvalLabel(std::string_view file, const std::vector<ruleRunJob>& jobs);
std::string symbolIDHint(std::string_view id);

// Scope source windows
struct lineRange {
  int64_t start = 0;
  int64_t end = 0;
  bool operator==(const lineRange&) const = default;
};
struct scopeRead {
  std::string source;
  std::string sourceHash;
  std::string language;
};
base::Result<scopeRead> readScopeSourceFromSnapshotWith(
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath,
    std::string_view root, fileEvidenceCache* cache, const IndexSnapshot* snapshot);
struct symbolEvalSource {
  std::string text;
  std::string numbered;
  int64_t startLine = 0;
  std::vector<core::FunctionDependency> environment;
  bool ok = false;
};
symbolEvalSource symbolEvalSourceWith(std::string_view root, fileEvidenceCache* cache,
                                      const indexer::core::SymbolRecord& symbol,
                                      const IndexSnapshot* snapshot);
struct symbolWindow {
  std::string text;
  int64_t startLine = 0;
  bool truncated = false;
  bool ok = false;
};
symbolWindow symbolSourceWindowAt(std::string_view root, fileEvidenceCache* cache,
                                  const indexer::core::SymbolRecord& symbol);
symbolWindow symbolSourceWindowWith(std::string_view root, fileEvidenceCache* cache,
                                    const indexer::core::SymbolRecord& symbol);
bool lineDeclaresSymbol(std::string_view line, std::string_view name);
int64_t lineEndForWindow(int64_t startLine, std::string_view text);
std::vector<lineRange> mergeNearbyLineRanges(std::vector<lineRange> ranges, int64_t gap);
struct joinedRanges {
  std::string text;
  std::string numbered;
  int64_t startLine = 1;
};
joinedRanges joinEvalRanges(const std::vector<std::string>& lines,
                            const std::vector<lineRange>& ranges);
std::string sliceFileLines(const std::vector<std::string>& lines, int64_t start, int64_t end);
bool sameFileUsedBinding(const std::vector<core::FunctionDependency>& env,
                         std::string_view filePath, const indexer::core::SymbolRecord& symbol);
std::string formatUsedBindings(const std::vector<core::FunctionDependency>& env);
std::string directoryDigestFromSnapshot(std::string_view folder, const IndexSnapshot* snapshot);
// The language name of a path ("unknown" when none matches).
std::string languageForPath(std::string_view path);
// Reads root/rel beneath the root: no "..", no link, regular files of at most 4 MiB.
base::Result<std::string> readProjectFile(std::string_view root, std::string_view rel);
inline constexpr size_t kMaxScopeFileBytes = 4u << 20;

// Scope runs
void sortSameSymbolExtractedPair(std::vector<ContractCheck>& rows);

// Dismissals
std::string nextDismissalClock(std::string_view previous);
std::pair<base::Time, bool> parseDismissalClock(std::string_view text);
bool dismissalClockNewer(std::string_view a, std::string_view b);
bool dismissalClockOlder(std::string_view a, std::string_view b);
ContractCheck mergeHydratedDismissal(bool localExists, const ContractCheck& base,
                                     const ContractCheck& remote, const ContractCheck& local);
base::Json dismissalEventProps(std::string_view root, std::string_view verdict,
                               std::string_view prior, std::string_view trigger,
                               std::string_view runID, const ContractCheck& row);
std::string dismissalRuleSource(const ContractCheck& row);
std::string dismissalToken(std::string_view value, std::string_view fallback);
std::string dismissalLanguage(std::string_view path);
std::string dismissalFileExt(std::string_view path);
std::string dismissalHash(std::string_view text);
struct sampleRule {
  std::string_view ScopeID;
  std::string_view Text;
};
const std::vector<sampleRule>& sampleRuleCatalog();

// Locks and private files
std::string normalizeLockPath(std::string_view path);
std::string normalizePrivatePath(std::string_view path);
std::string lockRuleID(std::string_view root, std::string_view path);
std::string privateRuleID(std::string_view root, std::string_view path);
// The path as a guard compares it: cleaned lexically and relative to the root; empty when it is
// unusable or leaves the root.
std::string lockGuardPath(std::string_view path);
std::pair<std::string, std::string> evaluateLockRuleAtContext(const base::Context& ctx,
                                                              std::string_view folder,
                                                              const ContractCheck& row);
std::pair<std::string, std::string> evaluatePrivateRuleAtContext(const base::Context& ctx,
                                                                 std::string_view folder,
                                                                 const ContractCheck& row);
void SetLoopLockLookup(std::function<std::vector<std::string>(std::string_view)> fn);
std::vector<std::string> lockedFilesFor(std::string_view root);
// Paths are compared in the guard's form; with a root, absolute paths beneath it are compared
// relative to it.
std::function<bool(std::string_view)> loopLockedPathForFiles(const std::vector<std::string>& paths,
                                                             std::string_view root = {});
std::function<base::Status(std::string_view)> hubDenyWriteForFiles(
    const std::vector<std::string>& paths, std::string_view root = {});
std::function<base::Status(std::string_view)> hubDenyWriteFn(std::string_view root);

// Intents
// The identity of an extracted rule: SHA-256 over the name, the category and the claim with its
// white space folded and lower-cased.
std::string RuleHashFor(std::string_view name, std::string_view claim, std::string_view category);
bool isExtractedIntentSpec(const ContractCheck& row);
std::string extractedIntentClaim(const std::vector<ContractCheck>& rows);
std::vector<ContractCheck> dropExtractedIntentSpecs(const std::vector<ContractCheck>& rows);
std::vector<std::string> normalizedFileKeys(const std::vector<std::string>& keys);

}  // namespace tessivane::services
