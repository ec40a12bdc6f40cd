#include "internal/core/codec.h"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/base/json.h"
#include "internal/core/families.h"
#include "internal/core/semantic.h"
#include "internal/core/vocabulary.h"

namespace tessivane::core {
namespace {

// Go writes its zero time this way; the zero Time stands for it in both directions.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

template <typename T, typename R>
concept Rec = std::same_as<std::remove_const_t<T>, R>;

// ---- field lists: req() always written, opt() left out when zero --------------------------

template <typename V, Rec<LLMProvider> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.opt("kind", x.Kind);
  v.req("baseUrl", x.BaseURL);
  v.opt("apiKey", x.APIKey);
  v.opt("managed", x.Managed);
}

template <typename V, Rec<LLMModel> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.req("provider", x.Provider);
  v.req("modelName", x.ModelName);
  v.opt("supportsVision", x.SupportsVision);
}

template <typename V, Rec<ModelTokens> T>
void fields(V& v, T& x) {
  v.req("input", x.Input);
  v.req("output", x.Output);
}

template <typename V, Rec<TokenUsage> T>
void fields(V& v, T& x) {
  v.req("totalInput", x.TotalInput);
  v.req("totalOutput", x.TotalOutput);
  v.opt("byModel", x.ByModel);
}

template <typename V, Rec<FunctionFacts> T>
void fields(V& v, T& x) {
  v.opt("returnType", x.ReturnType);
  v.opt("docComment", x.DocComment);
  v.opt("async", x.Async);
  v.opt("generator", x.Generator);
  v.opt("loops", x.Loops);
  v.opt("branches", x.Branches);
  v.opt("returns", x.Returns);
  v.opt("maxNesting", x.MaxNesting);
  v.opt("cyclomatic", x.Cyclomatic);
  v.opt("calls", x.Calls);
}

template <typename V, Rec<TaskNode> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.req("description", x.Description);
  v.opt("displayName", x.DisplayName);
  v.opt("shortDescription", x.ShortDescription);
  v.req("goal", x.Goal);
  v.req("agentType", x.AgentType);
  v.req("state", x.State);
  v.req("dependencies", x.Dependencies);
  v.req("nextTasks", x.NextTasks);
  v.req("parentId", x.ParentID);
  v.req("requirements", x.Requirements);
  v.req("artifacts", x.Artifacts);
  v.req("requiredTests", x.RequiredTests);
  v.opt("acceptanceCriteria", x.AcceptanceCriteria);
  v.opt("verification", x.Verification);
  v.opt("filesToEdit", x.FilesToEdit);
  v.opt("rationale", x.Rationale);
  v.opt("requiredTestEvidence", x.RequiredTestEvidence);
  v.opt("taskContract", x.TaskContract);
  v.opt("staticTaskContract", x.StaticTaskContract);
  v.opt("proofRequirements", x.ProofRequirements);
  v.opt("result", x.Result);
  v.opt("lastError", x.LastError);
  v.opt("attempt", x.Attempt);
  v.opt("reviewRound", x.ReviewRound);
  v.req("createdAt", x.CreatedAt);
  v.req("updatedAt", x.UpdatedAt);
}

template <typename V, Rec<SwarmLandingEvidence> T>
void fields(V& v, T& x) {
  v.opt("loopId", x.LoopID);
  v.req("branch", x.Branch);
  v.req("candidateShort", x.CandidateShort);
  v.req("changedFiles", x.ChangedFiles);
  v.req("changedFilesTotal", x.ChangedFilesTotal);
  v.req("executedRan", x.ExecutedRan);
  v.req("executedPassed", x.ExecutedPassed);
  v.opt("executedStages", x.ExecutedStages);
  v.opt("notExecuted", x.NotExecuted);
  v.req("judgedRan", x.JudgedRan);
  v.req("judgedPassed", x.JudgedPassed);
  v.req("judgedComplete", x.JudgedComplete);
  v.req("rebased", x.Rebased);
  v.opt("rebasedOntoShort", x.RebasedOntoShort);
  v.opt("resolvedConflicts", x.ResolvedConflicts);
  v.req("targetRuleCount", x.TargetRuleCount);
}

template <typename V, Rec<SwarmLanding> T>
void fields(V& v, T& x) {
  v.opt("policy", x.Policy);
  v.opt("state", x.State);
  v.opt("byFlow", x.ByFlow);
  v.opt("entryNodeId", x.EntryNodeID);
  v.opt("requestNodeId", x.RequestNodeID);
  v.opt("baseBranch", x.BaseBranch);
  v.opt("baseCommit", x.BaseCommit);
  v.opt("candidateCommit", x.CandidateCommit);
  v.opt("candidateTree", x.CandidateTree);
  v.opt("rebased", x.Rebased);
  v.opt("rebaseRounds", x.RebaseRounds);
  v.opt("resolvedConflicts", x.ResolvedConflicts);
  v.opt("conflicts", x.Conflicts);
  v.opt("behind", x.Behind);
  v.opt("round", x.Round);
  v.opt("approvalId", x.ApprovalID);
  v.opt("requestedAt", x.RequestedAt);
  v.opt("decision", x.Decision);
  v.opt("decisionFor", x.DecisionFor);
  v.opt("decidedAt", x.DecidedAt);
  v.opt("mergeCommit", x.MergeCommit);
  v.opt("postMergeTreeMatches", x.PostMergeTreeMatches);
  v.opt("failureReason", x.FailureReason);
  v.opt("failureDetail", x.FailureDetail);
  v.opt("notice", x.Notice);
  v.opt("noticeParams", x.NoticeParams);
  v.opt("evidence", x.Evidence);
  v.opt("updatedAt", x.UpdatedAt);
}

template <typename V, Rec<TargetCheckResult> T>
void fields(V& v, T& x) {
  v.req("checkId", x.CheckID);
  v.req("status", x.Status);
  v.opt("detail", x.Detail);
}

template <typename V, Rec<TaskContractAssignment> T>
void fields(V& v, T& x) {
  v.req("clause", x.Clause);
  v.req("taskId", x.TaskID);
}

template <typename V, Rec<TargetRuleFixContract> T>
void fields(V& v, T& x) {
  v.req("checkId", x.CheckID);
  v.req("projectRoot", x.ProjectRoot);
  v.req("scopeType", x.ScopeType);
  v.req("scopeId", x.ScopeID);
  v.req("filePath", x.FilePath);
  v.req("kind", x.Kind);
  v.req("text", x.Text);
  v.opt("failureDetail", x.FailureDetail);
  v.req("enabled", x.Enabled);
  v.req("source", x.Source);
  v.opt("ruleHash", x.RuleHash);
  v.opt("category", x.Category);
  v.opt("severity", x.Severity);
  v.req("blocking", x.Blocking);
}

template <typename V, Rec<TargetRuleFixBinding> T>
void fields(V& v, T& x) {
  v.req("checkIds", x.CheckIDs);
  v.opt("extractedCheckIds", x.ExtractedCheckIDs);
  v.opt("contracts", x.Contracts);
  v.req("fingerprint", x.Fingerprint);
}

template <typename V, Rec<ValidationProofBinding> T>
void fields(V& v, T& x) {
  v.req("clause", x.Clause);
  v.req("proofKind", x.ProofKind);
}

template <typename V, Rec<ValidationTest> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.req("kind", x.Kind);
  v.opt("command", x.Command);
  v.opt("target", x.Target);
  v.opt("evidencePath", x.EvidencePath);
  v.opt("evidenceMode", x.EvidenceMode);
  v.req("expectedResult", x.ExpectedResult);
  v.opt("ownerTaskId", x.OwnerTaskID);
  v.opt("proofBindings", x.ProofBindings);
  v.opt("requireGreen", x.RequireGreen);
}

template <typename V, Rec<ValidationResult> T>
void fields(V& v, T& x) {
  v.req("testId", x.TestID);
  v.opt("taskId", x.TaskID);
  v.req("status", x.Status);
  v.opt("command", x.Command);
  v.opt("expectedResult", x.ExpectedResult);
  v.opt("observedResult", x.ObservedResult);
  v.opt("evidence", x.Evidence);
  v.req("recordedAt", x.RecordedAt);
}

template <typename V, Rec<ChangedFile> T>
void fields(V& v, T& x) {
  v.req("path", x.Path);
  v.opt("oldPath", x.OldPath);
  v.req("status", x.Status);
  v.opt("additions", x.Additions);
  v.opt("deletions", x.Deletions);
  v.opt("sourceTaskId", x.SourceTaskID);
}

template <typename V, Rec<ChangeGraphNode> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("label", x.Label);
  v.req("kind", x.Kind);
  v.opt("path", x.Path);
  v.opt("filePaths", x.FilePaths);
}

template <typename V, Rec<ChangeGraphEdge> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("from", x.From);
  v.req("to", x.To);
  v.req("kind", x.Kind);
  v.opt("label", x.Label);
}

template <typename V, Rec<ChangeGraph> T>
void fields(V& v, T& x) {
  v.opt("nodes", x.Nodes);
  v.opt("edges", x.Edges);
  v.opt("generatedAt", x.GeneratedAt);
}

template <typename V, Rec<ArchitectAttachment> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.opt("contentType", x.ContentType);
  v.opt("path", x.Path);
  v.opt("url", x.URL);
}

template <typename V, Rec<ArchitectMessage> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("role", x.Role);
  v.req("content", x.Content);
  v.opt("attachments", x.Attachments);
  v.req("createdAt", x.CreatedAt);
}

template <typename V, Rec<TaskBreakdownPlannerAttempt> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("invocation", x.Invocation);
  v.req("stage", x.Stage);
  v.opt("taskId", x.TaskID);
  v.opt("session", x.Session);
  v.req("round", x.Round);
  v.opt("modelId", x.ModelID);
  v.req("status", x.Status);
  v.opt("reason", x.Reason);
  v.opt("error", x.Error);
  v.opt("responseSha256", x.ResponseSHA256);
  v.opt("responsePreview", x.ResponsePreview);
  v.req("startedAt", x.StartedAt);
  v.opt("completedAt", x.CompletedAt);
}

template <typename V, Rec<TaskBreakdownPreflight> T>
void fields(V& v, T& x) {
  v.req("execution", x.Execution);
  v.req("status", x.Status);
  v.opt("reason", x.Reason);
  v.opt("error", x.Error);
  v.req("authoredLoopSpecId", x.AuthoredLoopSpecID);
  v.opt("authoredLoopSpecSha256", x.AuthoredLoopSpecSHA256);
  v.req("taskBreakdownNodeId", x.TaskBreakdownNodeID);
  v.req("invocation", x.Invocation);
  v.opt("planArtifactSha256", x.PlanArtifactSHA256);
  v.opt("planTaskCount", x.PlanTaskCount);
  v.opt("attempts", x.Attempts);
  v.req("startedAt", x.StartedAt);
  v.opt("completedAt", x.CompletedAt);
}

template <typename V, Rec<Swarm> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.req("description", x.Description);
  v.req("tasks", x.Tasks);
  v.req("state", x.State);
  v.opt("orchestratorPhase", x.OrchestratorPhase);
  v.req("prompt", x.Prompt);
  v.req("requirements", x.Requirements);
  v.req("attachments", x.Attachments);
  v.req("memoryProjectId", x.MemoryProjectID);
  v.req("srcRoot", x.SrcRoot);
  v.req("artifactsRoot", x.ArtifactsRoot);
  v.opt("workDir", x.WorkDir);
  v.opt("worktreeWarning", x.WorktreeWarning);
  v.opt("disableAutoMerge", x.DisableAutoMerge);
  v.opt("newProject", x.NewProject);
  v.opt("loopId", x.LoopID);
  v.opt("loopRunId", x.LoopRunID);
  v.opt("worktreeMergedAt", x.WorktreeMergedAt);
  v.opt("landing", x.Landing);
  v.opt("targetCheckId", x.TargetCheckID);
  v.opt("targetCheckIds", x.TargetCheckIDs);
  v.opt("targetCheckResults", x.TargetCheckResults);
  v.opt("targetRuleFix", x.TargetRuleFix);
  v.opt("targetRuleFixBinding", x.TargetRuleFixBinding);
  v.opt("targetCheckStatus", x.TargetCheckStatus);
  v.opt("targetCheckDetail", x.TargetCheckDetail);
  v.opt("ruleDispute", x.RuleDispute);
  v.opt("hypothesis", x.Hypothesis);
  v.opt("globalTaskContract", x.GlobalTaskContract);
  v.opt("unassignedTaskContract", x.UnassignedTaskContract);
  v.opt("taskContractAssignments", x.TaskContractAssignments);
  v.opt("approvedPlanGoal", x.ApprovedPlanGoal);
  v.opt("workspaceDeliverableManifest", x.WorkspaceDeliverableManifest);
  v.opt("validationTests", x.ValidationTests);
  v.opt("validationResults", x.ValidationResults);
  v.opt("changedFiles", x.ChangedFiles);
  v.opt("changeGraph", x.ChangeGraph);
  v.opt("architectThread", x.ArchitectThread);
  v.opt("taskBreakdownPreflight", x.TaskBreakdownPreflight);
  v.opt("planApproved", x.PlanApproved);
  v.req("createdAt", x.CreatedAt);
  v.req("updatedAt", x.UpdatedAt);
}

template <typename V, Rec<SemanticSpan> T>
void fields(V& v, T& x) {
  v.opt("startByte", x.StartByte);
  v.opt("endByte", x.EndByte);
  v.opt("startLine", x.StartLine);
  v.opt("startCol", x.StartCol);
  v.opt("endLine", x.EndLine);
  v.opt("endCol", x.EndCol);
}

template <typename V, Rec<DeclarationRef> T>
void fields(V& v, T& x) {
  v.opt("targetKey", x.TargetKey);
  v.opt("symbolId", x.SymbolID);
  v.opt("filePath", x.FilePath);
  v.opt("declaredLanguage", x.DeclaredLanguage);
  v.opt("span", x.Span);
}

template <typename V, Rec<ImportBinding> T>
void fields(V& v, T& x) {
  v.req("localName", x.LocalName);
  v.opt("importedName", x.ImportedName);
  v.req("namespace", x.Namespace);
  v.req("kind", x.Kind);
  v.req("source", x.Source);
}

template <typename V, Rec<SemanticBinding> T>
void fields(V& v, T& x) {
  v.req("key", x.Key);
  v.req("name", x.Name);
  v.req("namespace", x.Namespace);
  v.req("kind", x.Kind);
  v.req("declaration", x.Declaration);
  v.opt("import", x.Import);
  v.opt("declaredType", x.DeclaredType);
}

template <typename V, Rec<DependencyType> T>
void fields(V& v, T& x) {
  v.opt("declaredSyntax", x.DeclaredSyntax);
  v.opt("canonicalId", x.CanonicalID);
  v.opt("resolution", x.Resolution);
}

template <typename V, Rec<FunctionDependency> T>
void fields(V& v, T& x) {
  v.req("localName", x.LocalName);
  v.req("namespace", x.Namespace);
  v.req("usage", x.Usage);
  v.req("origin", x.Origin);
  v.req("resolution", x.Resolution);
  v.req("declaration", x.Declaration);
  v.opt("type", x.Type);
}

template <typename V, Rec<FunctionEnvironment> T>
void fields(V& v, T& x) {
  v.req("ownerKey", x.OwnerKey);
  v.opt("symbolId", x.SymbolID);
  v.opt("dependencies", x.Dependencies);
  v.opt("effects", x.Effects);
  v.req("pure", x.Pure);
  v.opt("facts", x.Facts);
  v.req("environmentHash", x.EnvironmentHash);
}

template <typename V, Rec<SemanticFile> T>
void fields(V& v, T& x) {
  v.req("schemaVersion", x.SchemaVersion);
  v.req("adapterVersion", x.AdapterVersion);
  v.req("filePath", x.FilePath);
  v.req("language", x.Language);
  v.req("sourceFingerprint", x.SourceFingerprint);
  v.opt("resolutionConfigHash", x.ResolutionConfigHash);
  v.opt("bindings", x.Bindings);
  v.opt("functions", x.Functions);
  v.req("semanticHash", x.SemanticHash);
}

template <typename V, Rec<InventoryNode> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("kind", x.Kind);
  v.req("family", x.Family);
  v.req("subtype", x.Subtype);
  v.req("name", x.Name);
  v.opt("filePath", x.FilePath);
  v.opt("lineStart", x.LineStart);
  v.opt("lineEnd", x.LineEnd);
  v.opt("logicKind", x.LogicKind);
  v.opt("systemKind", x.SystemKind);
  v.opt("confidence", x.Confidence);
  v.opt("rationale", x.Rationale);
}

template <typename V, Rec<WorkspacePackageManager> T>
void fields(V& v, T& x) {
  v.req("name", x.Name);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceDeclaredDependency> T>
void fields(V& v, T& x) {
  v.req("name", x.Name);
  v.opt("version", x.Version);
  v.req("scope", x.Scope);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceCommand> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("command", x.Command);
  v.req("purpose", x.Purpose);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceDeclaredTool> T>
void fields(V& v, T& x) {
  v.req("name", x.Name);
  v.req("availability", x.Availability);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceRequiredTool> T>
void fields(V& v, T& x) {
  v.req("name", x.Name);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceToolchainUnknown> T>
void fields(V& v, T& x) {
  v.req("kind", x.Kind);
  v.req("name", x.Name);
  v.req("reason", x.Reason);
  v.opt("source", x.Source);
}

template <typename V, Rec<WorkspaceInstallFact> T>
void fields(V& v, T& x) {
  v.req("tool", x.Tool);
  v.req("command", x.Command);
  v.req("required", x.Required);
  v.opt("reason", x.Reason);
  v.req("source", x.Source);
}

template <typename V, Rec<WorkspaceBootFact> T>
void fields(V& v, T& x) {
  v.req("id", x.ID);
  v.req("name", x.Name);
  v.req("source", x.Source);
  v.req("kind", x.Kind);
  v.opt("buildCommand", x.BuildCommand);
  v.req("runCommand", x.RunCommand);
  v.opt("workingDir", x.WorkingDir);
  v.opt("readyUrl", x.ReadyURL);
}

template <typename V, Rec<WorkspaceToolchain> T>
void fields(V& v, T& x) {
  v.opt("packageManagers", x.PackageManagers);
  v.opt("declaredDependencies", x.DeclaredDependencies);
  v.opt("declaredCommands", x.DeclaredCommands);
  v.opt("requiredCommands", x.RequiredCommands);
  v.opt("declaredTools", x.DeclaredTools);
  v.opt("requiredTools", x.RequiredTools);
  v.opt("unknownFacts", x.UnknownFacts);
  v.opt("installs", x.Installs);
  v.opt("boots", x.Boots);
}

template <typename V, Rec<WorkspaceDeliverableFile> T>
void fields(V& v, T& x) {
  v.req("path", x.Path);
  v.req("disposition", x.Disposition);
  v.opt("seeded", x.Seeded);
}

template <typename V, Rec<WorkspaceDeliverableManifest> T>
void fields(V& v, T& x) {
  v.req("schemaVersion", x.SchemaVersion);
  v.opt("files", x.Files);
  v.opt("toolchain", x.Toolchain);
}

template <typename V, Rec<IAEFamilyCounts> T>
void fields(V& v, T& x) {
  v.req("UI", x.UI);
  v.req("Logic", x.Logic);
  v.req("Data", x.Data);
  v.req("Interface", x.Interface);
  v.req("Store", x.Store);
  v.req("Resource", x.Resource);
  v.req("Test", x.Test);
  v.req("External", x.External);
}

// ---- value kinds ----------------------------------------------------------------------------

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename M>
bool isZero(const M& m) {
  if constexpr (std::is_same_v<M, base::OrderedJson>) {
    return m.is_null() || base::IsEmptyJsonValue(m);
  } else if constexpr (std::is_same_v<M, ProviderKind>) {
    return m.empty();
  } else if constexpr (IsOptional<M>::value) {
    return !m.has_value();
  } else if constexpr (IsVector<M>::value || IsMap<M>::value || std::is_same_v<M, std::string>) {
    return m.empty();
  } else {
    return m == M{};
  }
}

struct Encoder;

template <typename M>
base::OrderedJson encode(const M& m);

struct Encoder {
  base::OrderedJson obj = base::OrderedJson::object();
  template <typename M>
  void req(const char* key, const M& m) {
    obj[key] = encode(m);
  }
  template <typename M>
  void opt(const char* key, const M& m) {
    if (!isZero(m)) obj[key] = encode(m);
  }
};

template <typename M>
base::OrderedJson encode(const M& m) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, bool> ||
                std::is_integral_v<M>) {
    return base::OrderedJson(m);
  } else if constexpr (std::is_same_v<M, ProviderKind>) {
    return base::OrderedJson(m.value());
  } else if constexpr (std::is_same_v<M, Time>) {
    return base::OrderedJson(m == Time{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(m));
  } else if constexpr (std::is_same_v<M, base::OrderedJson>) {
    return m;
  } else if constexpr (std::is_same_v<M, TaskProofRequirement>) {
    return taskproof::ToJson(m);
  } else if constexpr (IsOptional<M>::value) {
    return m ? encode(*m) : base::OrderedJson(nullptr);
  } else if constexpr (IsVector<M>::value) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const auto& e : m) a.push_back(encode(e));
    return a;
  } else if constexpr (IsMap<M>::value) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, e] : m) o[k] = encode(e);
    return o;
  } else {
    Encoder e;
    fields(e, m);
    return std::move(e.obj);
  }
}

const char* typeName(const base::Json& j) {
  switch (j.type()) {
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    case base::Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Status mismatch(const base::Json& j, std::string_view key) {
  return base::Fail(std::string("json: cannot unmarshal ") + typeName(j) + " into field \"" +
                    std::string(key) + "\"");
}

template <typename M>
base::Status decode(const base::Json& j, M& m, std::string_view key);

struct Decoder {
  const base::Json& obj;
  base::Status status;
  template <typename M>
  void req(const char* key, M& m) {
    if (!status) return;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return;
    status = decode(*it, m, key);
  }
  template <typename M>
  void opt(const char* key, M& m) {
    req(key, m);
  }
};

template <typename M>
base::Status decode(const base::Json& j, M& m, std::string_view key) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return mismatch(j, key);
    m = j.get<std::string>();
  } else if constexpr (std::is_same_v<M, ProviderKind>) {
    if (!j.is_string()) return mismatch(j, key);
    m = ProviderKind(j.get<std::string>());
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return mismatch(j, key);
    m = j.get<bool>();
  } else if constexpr (std::is_integral_v<M>) {
    if (j.is_number_unsigned()) {
      const auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<M>::max())) return mismatch(j, key);
      m = static_cast<M>(u);
    } else if (j.is_number_integer()) {
      const auto i = j.get<int64_t>();
      if (i < static_cast<int64_t>(std::numeric_limits<M>::min()) ||
          (i > 0 &&
           static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<M>::max())))
        return mismatch(j, key);
      m = static_cast<M>(i);
    } else {
      return mismatch(j, key);
    }
  } else if constexpr (std::is_same_v<M, Time>) {
    if (!j.is_string()) return mismatch(j, key);
    const auto text = j.get<std::string>();
    if (text == kZeroTime) {
      m = Time{};
      return base::Ok();
    }
    auto t = base::ParseRFC3339(text);
    if (!t) return base::Fail(base::Wrap(t.error(), "json: field \"" + std::string(key) + "\""));
    m = *t;
  } else if constexpr (std::is_same_v<M, base::OrderedJson>) {
    m = base::OrderedJson(j);
  } else if constexpr (std::is_same_v<M, TaskProofRequirement>) {
    if (!j.is_object()) return mismatch(j, key);
    auto r = taskproof::TaskProofRequirementFromJson(j);
    if (!r) return base::Fail(base::Wrap(r.error(), "json: field \"" + std::string(key) + "\""));
    m = std::move(*r);
  } else if constexpr (IsOptional<M>::value) {
    typename M::value_type v{};
    TRY_STATUS(decode(j, v, key));
    m = std::move(v);
  } else if constexpr (IsVector<M>::value) {
    if (!j.is_array()) return mismatch(j, key);
    M out;
    for (const auto& e : j) {
      typename M::value_type v{};
      if (!e.is_null()) TRY_STATUS(decode(e, v, key));
      out.push_back(std::move(v));
    }
    m = std::move(out);
  } else if constexpr (IsMap<M>::value) {
    if (!j.is_object()) return mismatch(j, key);
    M out;
    for (const auto& [k, e] : j.items()) {
      typename M::mapped_type v{};
      if (!e.is_null()) TRY_STATUS(decode(e, v, key));
      out.emplace(k, std::move(v));
    }
    m = std::move(out);
  } else {
    if (!j.is_object()) return mismatch(j, key);
    Decoder d{j, base::Ok()};
    fields(d, m);
    return d.status;
  }
  return base::Ok();
}

}  // namespace

template <typename T>
base::OrderedJson ToJson(const T& value) {
  return encode(value);
}

template <typename T>
base::Status FromJson(const base::Json& doc, T* out) {
  T value{};
  TRY_STATUS(decode(doc, value, ""));
  *out = std::move(value);
  return base::Ok();
}

#define TESSIVANE_CORE_CODEC(T)                         \
  template base::OrderedJson ToJson<T>(const T& value); \
  template base::Status FromJson<T>(const base::Json& doc, T* out);

TESSIVANE_CORE_CODEC(LLMProvider)
TESSIVANE_CORE_CODEC(WorkspaceDeliverableManifest)
TESSIVANE_CORE_CODEC(LLMModel)
TESSIVANE_CORE_CODEC(ModelTokens)
TESSIVANE_CORE_CODEC(TokenUsage)
TESSIVANE_CORE_CODEC(FunctionFacts)
TESSIVANE_CORE_CODEC(TaskNode)
TESSIVANE_CORE_CODEC(SwarmLandingEvidence)
TESSIVANE_CORE_CODEC(SwarmLanding)
TESSIVANE_CORE_CODEC(TargetCheckResult)
TESSIVANE_CORE_CODEC(TaskContractAssignment)
TESSIVANE_CORE_CODEC(TargetRuleFixBinding)
TESSIVANE_CORE_CODEC(ValidationTest)
TESSIVANE_CORE_CODEC(ValidationResult)
TESSIVANE_CORE_CODEC(ChangedFile)
TESSIVANE_CORE_CODEC(ChangeGraph)
TESSIVANE_CORE_CODEC(ArchitectMessage)
TESSIVANE_CORE_CODEC(TaskBreakdownPreflight)
TESSIVANE_CORE_CODEC(Swarm)
TESSIVANE_CORE_CODEC(SemanticSpan)
TESSIVANE_CORE_CODEC(DeclarationRef)
TESSIVANE_CORE_CODEC(SemanticBinding)
TESSIVANE_CORE_CODEC(FunctionDependency)
TESSIVANE_CORE_CODEC(FunctionEnvironment)
TESSIVANE_CORE_CODEC(SemanticFile)
TESSIVANE_CORE_CODEC(InventoryNode)
TESSIVANE_CORE_CODEC(IAEFamilyCounts)

#undef TESSIVANE_CORE_CODEC

}  // namespace tessivane::core
