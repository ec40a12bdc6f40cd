// Records and small pure functions shared by model access, the guardian, swarms, indexing and
// verification: provider vocabulary, model aliases, swarm and task records, token usage and the
// syntactic facts of a function.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/saturating.h"
#include "internal/base/time.h"
#include "internal/taskproof/task_proof.h"

namespace tessivane::core {

// The kind of a model provider. A plain text; Normalized() gives the form the system compares.
class ProviderKind {
 public:
  ProviderKind() = default;
  ProviderKind(std::string value) : value_(std::move(value)) {}
  ProviderKind(std::string_view value) : value_(value) {}
  ProviderKind(const char* value) : value_(value) {}

  // Trimmed and lower-cased; empty becomes "openai_compatible". Unknown kinds pass through.
  ProviderKind Normalized() const;
  // The same text as Normalized().
  std::string String() const;

  const std::string& value() const { return value_; }
  bool empty() const { return value_.empty(); }

  friend bool operator==(const ProviderKind&, const ProviderKind&) = default;

 private:
  std::string value_;
};

inline constexpr std::string_view kProviderOpenAICompatible = "openai_compatible";
inline constexpr std::string_view kProviderOpenAI = "openai";
inline constexpr std::string_view kProviderAnthropic = "anthropic";
inline constexpr std::string_view kProviderOpenRouter = "openrouter";
inline constexpr std::string_view kProviderOllama = "ollama";
inline constexpr std::string_view kProviderOllamaCloud = "ollama_cloud";

// A model name that stands for another.
using ModelAlias = std::string;

// The built-in aliases: older model names and the model that replaces each.
const std::map<ModelAlias, std::string>& BuiltinModelAliases();
// The model an alias stands for, or nullopt when the name is no alias.
std::optional<std::string> LookupModelAlias(std::string_view name);

using SwarmState = std::string;
using TaskState = std::string;
using AgentType = std::string;
using SwarmLandingPolicy = std::string;
using SwarmLandingState = std::string;
using ChangedFileStatus = std::string;
using ValidationTestKind = std::string;
using ValidationResultStatus = std::string;

struct LLMProvider {
  std::string ID;
  std::string Name;
  ProviderKind Kind;  // omitted when empty
  std::string BaseURL;
  std::string APIKey;    // omitted when empty
  bool Managed = false;  // omitted when false: the makers' hosted gateway
  friend bool operator==(const LLMProvider&, const LLMProvider&) = default;
};

struct LLMModel {
  std::string ID;
  std::string Name;
  LLMProvider Provider;
  std::string ModelName;        // the model's name at the provider
  bool SupportsVision = false;  // omitted when false
  friend bool operator==(const LLMModel&, const LLMModel&) = default;
};

struct ModelTokens {
  int64_t Input = 0;
  int64_t Output = 0;
  friend bool operator==(const ModelTokens&, const ModelTokens&) = default;
};

struct TokenUsage {
  int64_t TotalInput = 0;
  int64_t TotalOutput = 0;
  // Absent until the first per-model addition; omitted from JSON when absent or empty.
  std::optional<std::map<std::string, ModelTokens>> ByModel;

  // Adds the counts (negative ones too) to the totals and, for a non-empty model, to its entry;
  // sums stop at the int64 limits instead of overflowing.
  void Add(std::string_view model, int64_t input, int64_t output);
  int64_t Total() const { return base::SaturatingAdd(TotalInput, TotalOutput); }
  // An independent copy; an empty per-model map becomes an absent one.
  TokenUsage Clone() const;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

// Syntactic facts of one function; every member is omitted from JSON when zero.
struct FunctionFacts {
  std::string ReturnType;
  std::string DocComment;
  bool Async = false;
  bool Generator = false;
  int64_t Loops = 0;
  int64_t Branches = 0;
  int64_t Returns = 0;
  int64_t MaxNesting = 0;
  int64_t Cyclomatic = 0;
  int64_t Calls = 0;

  bool IsZero() const;
  friend bool operator==(const FunctionFacts&, const FunctionFacts&) = default;
};

// True for a null record or one whose every field is zero.
bool IsZero(const FunctionFacts* facts);
// True when both are absent, or both present with equal fields.
bool EqualFunctionFacts(const FunctionFacts* a, const FunctionFacts* b);

// A task proof requirement: a clause, its category and its proof kinds.
using TaskProofRequirement = taskproof::TaskProofRequirement;
// The frozen copy of one rule a fix run must repair, taken when the run was bound to it.
struct TargetRuleFixContract {
  std::string CheckID;
  std::string ProjectRoot;
  std::string ScopeType;
  std::string ScopeID;
  std::string FilePath;
  std::string Kind;
  std::string Text;
  std::string FailureDetail;  // omit
  bool Enabled = false;
  std::string Source;
  std::string RuleHash;  // omit
  std::string Category;  // omit
  int64_t Severity = 0;  // omit
  bool Blocking = false;
  friend bool operator==(const TargetRuleFixContract&, const TargetRuleFixContract&) = default;
};

// The toolchain a workspace declares: descriptive facts, never authority. Members marked "omit"
// are left out of JSON when empty; every list is.
struct WorkspacePackageManager {
  std::string Name;
  std::string Source;
  friend bool operator==(const WorkspacePackageManager&, const WorkspacePackageManager&) = default;
};

struct WorkspaceDeclaredDependency {
  std::string Name;
  std::string Version;  // omit
  std::string Scope;    // "runtime", "development", "peer", "optional", "indirect"
  std::string Source;
  friend bool operator==(const WorkspaceDeclaredDependency&,
                         const WorkspaceDeclaredDependency&) = default;
};

struct WorkspaceCommand {
  std::string ID;
  std::string Command;
  std::string Purpose;  // "boot", "test", "build", "script", "install", "verification"
  std::string Source;
  friend bool operator==(const WorkspaceCommand&, const WorkspaceCommand&) = default;
};

struct WorkspaceDeclaredTool {
  std::string Name;
  std::string Availability;  // "declared_not_probed"
  std::string Source;
  friend bool operator==(const WorkspaceDeclaredTool&, const WorkspaceDeclaredTool&) = default;
};

struct WorkspaceRequiredTool {
  std::string Name;
  std::string Source;
  friend bool operator==(const WorkspaceRequiredTool&, const WorkspaceRequiredTool&) = default;
};

struct WorkspaceToolchainUnknown {
  std::string Kind;  // "tool", "manifest", "package_manager"
  std::string Name;
  std::string Reason;
  std::string Source;  // omit
  friend bool operator==(const WorkspaceToolchainUnknown&,
                         const WorkspaceToolchainUnknown&) = default;
};

struct WorkspaceInstallFact {
  std::string Tool;
  std::string Command;
  bool Required = false;  // always written
  std::string Reason;     // omit
  std::string Source;
  friend bool operator==(const WorkspaceInstallFact&, const WorkspaceInstallFact&) = default;
};

struct WorkspaceBootFact {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Kind;
  std::string BuildCommand;  // omit
  std::string RunCommand;
  std::string WorkingDir;  // omit
  std::string ReadyURL;    // omit
  friend bool operator==(const WorkspaceBootFact&, const WorkspaceBootFact&) = default;
};

struct WorkspaceToolchain {
  std::vector<WorkspacePackageManager> PackageManagers;
  std::vector<WorkspaceDeclaredDependency> DeclaredDependencies;
  std::vector<WorkspaceCommand> DeclaredCommands;
  std::vector<WorkspaceCommand> RequiredCommands;
  std::vector<WorkspaceDeclaredTool> DeclaredTools;
  std::vector<WorkspaceRequiredTool> RequiredTools;
  std::vector<WorkspaceToolchainUnknown> UnknownFacts;
  std::vector<WorkspaceInstallFact> Installs;
  std::vector<WorkspaceBootFact> Boots;
  friend bool operator==(const WorkspaceToolchain&, const WorkspaceToolchain&) = default;
};

// One path of a deliverable manifest. Disposition: "writable", "read_only_seeded" (a seeded
// file the run must keep) or "forbidden".
struct WorkspaceDeliverableFile {
  std::string Path;
  std::string Disposition;
  bool Seeded = false;  // omit
  friend bool operator==(const WorkspaceDeliverableFile&,
                         const WorkspaceDeliverableFile&) = default;
};

inline constexpr std::string_view kDispositionReadOnlySeeded = "read_only_seeded";

// The deliverable manifest of a run's workspace.
struct WorkspaceDeliverableManifest {
  int64_t SchemaVersion = 0;                    // always written
  std::vector<WorkspaceDeliverableFile> Files;  // omit
  std::optional<WorkspaceToolchain> Toolchain;  // omit when absent
  friend bool operator==(const WorkspaceDeliverableManifest&,
                         const WorkspaceDeliverableManifest&) = default;
};

using Time = base::Time;

// One task card of a swarm.
struct TaskNode {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string DisplayName;       // omit
  std::string ShortDescription;  // omit
  std::string Goal;
  core::AgentType AgentType;
  TaskState State;
  std::vector<std::string> Dependencies;
  std::vector<std::string> NextTasks;
  std::string ParentID;
  std::vector<std::string> Requirements;
  std::vector<std::string> Artifacts;
  std::vector<std::string> RequiredTests;
  std::vector<std::string> AcceptanceCriteria;          // omit
  std::vector<std::string> Verification;                // omit
  std::vector<std::string> FilesToEdit;                 // omit
  std::string Rationale;                                // omit
  std::vector<std::string> RequiredTestEvidence;        // omit
  std::vector<std::string> TaskContract;                // omit
  std::vector<std::string> StaticTaskContract;          // omit
  std::vector<TaskProofRequirement> ProofRequirements;  // omit
  std::string Result;                                   // omit
  std::string LastError;                                // omit
  int64_t Attempt = 0;                                  // omit
  int64_t ReviewRound = 0;                              // omit
  Time CreatedAt;
  Time UpdatedAt;

  // Fills DisplayName and ShortDescription where they are blank; changes nothing else.
  void EnsureDisplay(int ordinal);
  friend bool operator==(const TaskNode&, const TaskNode&) = default;
};

// EnsureDisplay on a possibly null task.
void EnsureDisplay(TaskNode* task, int ordinal);
// EnsureDisplay on every task with its 1-based position.
void EnsureTaskDisplay(std::vector<TaskNode>& tasks);
std::string TaskDisplayName(std::string_view id, std::string_view name, int ordinal);
// The ordinal of an identifier "t<number>" with a number above 0.
std::optional<int64_t> TaskOrdinalFromID(std::string_view id);
std::string TaskShortDescription(std::string_view rationale, std::string_view description,
                                 std::string_view goal);
// True for "" and the end states of an index run: "ready", "failed", "skipped", "interrupted".
bool ManifestStatusIsTerminal(std::string_view status);

struct SwarmLandingEvidence {
  std::string LoopID;  // omit
  std::string Branch;
  std::string CandidateShort;
  std::vector<std::string> ChangedFiles;
  int64_t ChangedFilesTotal = 0;
  bool ExecutedRan = false;
  bool ExecutedPassed = false;
  std::string ExecutedStages;            // omit
  std::vector<std::string> NotExecuted;  // omit
  bool JudgedRan = false;
  bool JudgedPassed = false;
  bool JudgedComplete = false;
  bool Rebased = false;
  std::string RebasedOntoShort;                // omit
  std::vector<std::string> ResolvedConflicts;  // omit
  int64_t TargetRuleCount = 0;
  friend bool operator==(const SwarmLandingEvidence&, const SwarmLandingEvidence&) = default;
};

// Every member is omitted from JSON when empty.
struct SwarmLanding {
  SwarmLandingPolicy Policy;
  SwarmLandingState State;
  bool ByFlow = false;
  std::string EntryNodeID;
  std::string RequestNodeID;
  std::string BaseBranch;
  std::string BaseCommit;
  std::string CandidateCommit;
  std::string CandidateTree;
  bool Rebased = false;
  int64_t RebaseRounds = 0;
  std::vector<std::string> ResolvedConflicts;
  std::vector<std::string> Conflicts;
  int64_t Behind = 0;
  int64_t Round = 0;
  std::string ApprovalID;
  std::string RequestedAt;
  std::string Decision;
  std::string DecisionFor;
  std::string DecidedAt;
  std::string MergeCommit;
  bool PostMergeTreeMatches = false;
  std::string FailureReason;
  std::string FailureDetail;
  std::string Notice;
  std::map<std::string, std::string> NoticeParams;
  // Go omits a struct member only when it is a nil pointer: absent here means omitted.
  std::optional<SwarmLandingEvidence> Evidence;
  std::string UpdatedAt;
  friend bool operator==(const SwarmLanding&, const SwarmLanding&) = default;
};

struct TargetCheckResult {
  std::string CheckID;
  std::string Status;
  std::string Detail;  // omit
  friend bool operator==(const TargetCheckResult&, const TargetCheckResult&) = default;
};

struct TaskContractAssignment {
  std::string Clause;
  std::string TaskID;
  friend bool operator==(const TaskContractAssignment&, const TaskContractAssignment&) = default;
};

struct TargetRuleFixBinding {
  std::vector<std::string> CheckIDs;
  std::vector<std::string> ExtractedCheckIDs;    // omit
  std::vector<TargetRuleFixContract> Contracts;  // omit
  std::string Fingerprint;
  friend bool operator==(const TargetRuleFixBinding&, const TargetRuleFixBinding&) = default;
};

struct ValidationProofBinding {
  std::string Clause;
  std::string ProofKind;
  friend bool operator==(const ValidationProofBinding&, const ValidationProofBinding&) = default;
};

struct ValidationTest {
  std::string ID;
  std::string Name;
  ValidationTestKind Kind;
  std::string Command;       // omit
  std::string Target;        // omit
  std::string EvidencePath;  // omit
  std::string EvidenceMode;  // omit
  std::string ExpectedResult;
  std::string OwnerTaskID;                            // omit
  std::vector<ValidationProofBinding> ProofBindings;  // omit
  bool RequireGreen = false;                          // omit
  friend bool operator==(const ValidationTest&, const ValidationTest&) = default;
};

struct ValidationResult {
  std::string TestID;
  std::string TaskID;  // omit
  ValidationResultStatus Status;
  std::string Command;         // omit
  std::string ExpectedResult;  // omit
  std::string ObservedResult;  // omit
  std::string Evidence;        // omit
  Time RecordedAt;
  friend bool operator==(const ValidationResult&, const ValidationResult&) = default;
};

struct ChangedFile {
  std::string Path;
  std::string OldPath;  // omit
  ChangedFileStatus Status;
  int64_t Additions = 0;     // omit
  int64_t Deletions = 0;     // omit
  std::string SourceTaskID;  // omit
  friend bool operator==(const ChangedFile&, const ChangedFile&) = default;
};

struct ChangeGraphNode {
  std::string ID;
  std::string Label;
  std::string Kind;
  std::string Path;                    // omit
  std::vector<std::string> FilePaths;  // omit
  friend bool operator==(const ChangeGraphNode&, const ChangeGraphNode&) = default;
};

struct ChangeGraphEdge {
  std::string ID;
  std::string From;
  std::string To;
  std::string Kind;
  std::string Label;  // omit
  friend bool operator==(const ChangeGraphEdge&, const ChangeGraphEdge&) = default;
};

struct ChangeGraph {
  std::vector<ChangeGraphNode> Nodes;  // omit
  std::vector<ChangeGraphEdge> Edges;  // omit
  std::optional<Time> GeneratedAt;     // omit
  friend bool operator==(const ChangeGraph&, const ChangeGraph&) = default;
};

struct ArchitectAttachment {
  std::string ID;
  std::string Name;
  std::string ContentType;  // omit
  std::string Path;         // omit
  std::string URL;          // omit
  friend bool operator==(const ArchitectAttachment&, const ArchitectAttachment&) = default;
};

struct ArchitectMessage {
  std::string ID;
  std::string Role;
  std::string Content;
  std::vector<ArchitectAttachment> Attachments;  // omit
  Time CreatedAt;
  friend bool operator==(const ArchitectMessage&, const ArchitectMessage&) = default;
};

struct TaskBreakdownPlannerAttempt {
  std::string ID;
  int64_t Invocation = 0;
  std::string Stage;
  std::string TaskID;   // omit
  int64_t Session = 0;  // omit
  int64_t Round = 0;
  std::string ModelID;  // omit
  std::string Status;
  std::string Reason;           // omit
  std::string Error;            // omit
  std::string ResponseSHA256;   // omit
  std::string ResponsePreview;  // omit
  Time StartedAt;
  std::optional<Time> CompletedAt;  // omit
  friend bool operator==(const TaskBreakdownPlannerAttempt&,
                         const TaskBreakdownPlannerAttempt&) = default;
};

struct TaskBreakdownPreflight {
  std::string Execution;
  std::string Status;
  std::string Reason;  // omit
  std::string Error;   // omit
  std::string AuthoredLoopSpecID;
  std::string AuthoredLoopSpecSHA256;  // omit
  std::string TaskBreakdownNodeID;
  int64_t Invocation = 0;
  std::string PlanArtifactSHA256;                     // omit
  int64_t PlanTaskCount = 0;                          // omit
  std::vector<TaskBreakdownPlannerAttempt> Attempts;  // omit
  Time StartedAt;
  std::optional<Time> CompletedAt;  // omit
  friend bool operator==(const TaskBreakdownPreflight&, const TaskBreakdownPreflight&) = default;
};

// The persisted record of one swarm.
struct Swarm {
  std::string ID;
  std::string Name;
  std::string Description;
  std::vector<TaskNode> Tasks;
  SwarmState State;
  std::string OrchestratorPhase;  // omit
  std::string Prompt;
  std::vector<std::string> Requirements;
  std::vector<std::string> Attachments;
  std::string MemoryProjectID;
  std::string SrcRoot;
  std::string ArtifactsRoot;
  std::string WorkDir;                                                             // omit
  std::string WorktreeWarning;                                                     // omit
  bool DisableAutoMerge = false;                                                   // omit
  bool NewProject = false;                                                         // omit
  std::string LoopID;                                                              // omit
  std::string LoopRunID;                                                           // omit
  std::string WorktreeMergedAt;                                                    // omit
  std::optional<SwarmLanding> Landing;                                             // omit
  std::string TargetCheckID;                                                       // omit
  std::vector<std::string> TargetCheckIDs;                                         // omit
  std::vector<TargetCheckResult> TargetCheckResults;                               // omit
  bool TargetRuleFix = false;                                                      // omit
  std::optional<core::TargetRuleFixBinding> TargetRuleFixBinding;                  // omit
  std::string TargetCheckStatus;                                                   // omit
  std::string TargetCheckDetail;                                                   // omit
  std::string RuleDispute;                                                         // omit
  std::string Hypothesis;                                                          // omit
  std::vector<std::string> GlobalTaskContract;                                     // omit
  std::vector<std::string> UnassignedTaskContract;                                 // omit
  std::vector<TaskContractAssignment> TaskContractAssignments;                     // omit
  std::string ApprovedPlanGoal;                                                    // omit
  std::optional<core::WorkspaceDeliverableManifest> WorkspaceDeliverableManifest;  // omit
  std::vector<ValidationTest> ValidationTests;                                     // omit
  std::vector<ValidationResult> ValidationResults;                                 // omit
  std::vector<ChangedFile> ChangedFiles;                                           // omit
  std::optional<core::ChangeGraph> ChangeGraph;                                    // omit
  std::vector<ArchitectMessage> ArchitectThread;                                   // omit
  std::optional<core::TaskBreakdownPreflight> TaskBreakdownPreflight;              // omit
  bool PlanApproved = false;                                                       // omit
  Time CreatedAt;
  Time UpdatedAt;
  friend bool operator==(const Swarm&, const Swarm&) = default;
};

}  // namespace tessivane::core
