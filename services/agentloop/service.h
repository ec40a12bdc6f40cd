// The agent-loop service: the user's loop, flow and custom-node libraries, the node palette,
// spec runs started straight from authored loops, the verdict queries other services ask about
// finished runs, and the run diagnostics of the run folders.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/agentloop/bundle.h"
#include "internal/agentloop/engine.h"
#include "internal/agentloop/flight_log.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/agentloop/loop_library.h"
#include "internal/agentloop/planned_task.h"
#include "internal/agentloop/recorder.h"
#include "internal/base/sync.h"
#include "internal/core/vocabulary.h"
#include "internal/llm/wire.h"
#include "internal/testrunner/suite.h"
#include "services/agent_context.h"
#include "services/agentloop/analytics.h"
#include "services/agentloop/dto.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/managed_prompts.h"
#include "services/agentloop/run_budget.h"
#include "services/agentloop/run_lock.h"
#include "services/agentloop/toolchain_preflight.h"

namespace tessivane::guardian {
class Guardian;
namespace pdp {
class Policy;
}
}  // namespace tessivane::guardian

namespace tessivane::services {

struct LoopSpecSummary {
  bool CanCreateAgent = false;
  std::string PublishedURL;
  bool Development = false;
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string Mode;
  std::string Access;
  bool Builtin = false;
  int Version = 0;
  int NodeCount = 0;
  int AgentCount = 0;
  bool ForEach = false;
};
nlohmann::ordered_json ToJSON(const LoopSpecSummary& s);

struct FlowSpecDTO {
  std::string ID;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  int Version = 0;
  std::vector<LoopAgentDefDTO> Agents;
  LoopGraphDTO Graph;
};
nlohmann::ordered_json ToJSON(const FlowSpecDTO& f);
base::Status FromJSON(const nlohmann::json& j, FlowSpecDTO& out);

struct FlowSummary {
  std::string ID;
  std::string Name;
  std::string Description;
  bool Builtin = false;
  int Version = 0;
  int NodeCount = 0;
};
nlohmann::ordered_json ToJSON(const FlowSummary& f);

struct SwarmRunSummary {
  std::string RunID;
  std::string Goal;
  std::string Status;
  std::string CreatedAt;
  int LLMCalls = 0;
};
nlohmann::ordered_json ToJSON(const SwarmRunSummary& s);


// A copy the run owns, so that later changes by the caller never reach it.
std::optional<core::WorkspaceDeliverableManifest> cloneWorkspaceDeliverableManifestForRun(
    const std::optional<core::WorkspaceDeliverableManifest>& manifest);

struct LoopSpecRunRequest {
  std::string RunID;
  std::string LoopID;
  std::string Goal;
  std::string Hypothesis;
  std::string Workdir;
  std::string ContractProjectRoot;
  std::vector<std::string> ContractFailingRuleIDs;
  std::vector<std::string> ContractOrphanedRuleIDs;
  bool NewProject = false;
  std::vector<agentloop::PlannedTask> Tasks;
  std::string ModelID;
  std::map<std::string, std::string> RoleModels;
  std::optional<LoopBudgetConfig> Budget;
  std::optional<core::TaskBreakdownPreflight> TaskBreakdownPreflightRecord;
  std::string TaskBreakdownPlanArtifactSHA256;
  std::optional<core::WorkspaceDeliverableManifest> WorkspaceDeliverableManifest;
  std::vector<llm::ImageData> GoalImages;
  // Set only by in-process callers.
  std::vector<std::string> RunGlobalTaskContract;
  std::optional<core::TargetRuleFixBinding> TargetRuleFixBinding;
  std::string TargetFixContext;
};

// The JSON form of a start request: keys are the field names as written ("RunID", "LoopID",
// ...; "TaskBreakdownPreflight" for the preflight); the in-process fields are not read.
base::Status FromJSON(const nlohmann::json& j, LoopSpecRunRequest& out);
base::Status FromJSON(const nlohmann::json& j, agentloop::PlannedTask& out);

// What the front end sees of a run.
struct LoopRunDTO {
  std::string RunID;
  std::string Goal;
  std::string State;
  std::string Workdir;
  std::string Dir;
  bool Confirmed = false;
  std::vector<std::string> Phases;
  std::optional<LoopGraphDTO> AuthoredGraph;
  LoopGraphDTO Graph;
  LoopBudgetDTO Budget;
  std::vector<agentloop::Event> Events;
  std::string Error;
  std::string CreatedAt;
  std::optional<core::TaskBreakdownPreflight> TaskBreakdownPreflight;
  std::string PlanArtifactSHA256;
  std::string RestartFromNodeID;
  bool StepMode = false;
  bool AwaitingStep = false;
  std::string AwaitingStepNode;
  bool AwaitingGuidance = false;
  std::string AwaitingGuidanceTask;
  bool AwaitingPolicyDecision = false;
  std::string AwaitingPolicyTask;
  std::string AwaitingPolicyRule;
  std::string AwaitingPolicyReason;
  std::string WindowName;
  // Not part of the JSON form: kept for in-process callers.
  bool IsFlow = false;
  std::string AuthoredLoopID;
};
nlohmann::ordered_json ToJSON(const LoopRunDTO& r);

// The proposal of a run from a goal.
struct LoopProposeRequest {
  std::string Goal;
  std::string Hypothesis;
  std::string ModelID;
  std::string Workdir;
  int MaxParallel = 0;
  std::string TestCommand;
  std::map<std::string, std::string> RoleModels;
  std::optional<LoopBudgetConfig> Budget;
  // Set only by in-process callers.
  std::string contextProjectRoot;
  bool scaffoldingNewProject = false;
  std::vector<llm::ImageData> GoalImages;
};
base::Status FromJSON(const nlohmann::json& j, LoopProposeRequest& out);

struct LoopOption {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Access;
};

struct CreatedLoop {
  std::string RunID;
  std::string State;
};

// One entry of the run list.
struct LoopRunSummary {
  std::string RunID;
  std::string Goal;
  std::string State;
  bool InMemory = false;
  int LLMCalls = 0;
  std::string CreatedAt;
  std::string UpdatedAt;
};
nlohmann::ordered_json ToJSON(const LoopRunSummary& s);

using LoopEventObserver = std::function<void(const agentloop::Event&)>;

// The slug of a title: lower-case letters and digits joined by single "-", at most 64
// characters; "custom-node" when nothing is left.
std::string slugifyNodeID(std::string_view title);

// Whether some "end" node of the graph passed.
bool flowEndPassed(const agentloop::Graph& g);
// The shipped final-verification cards of a run when all of them passed; empty otherwise.
std::vector<std::string> shippedFinalVerifyCards(const std::vector<LoopNodeDTO>& nodes,
                                                 const agentloop::RuntimeNodeProvenance& prov,
                                                 const std::string& authored_loop_id);

class AgentLoopService;
struct piDispute;
struct defaultLoopExecutorsFn;

// The agent context of a run's nodes: the workdir's context (the memory project of a starter
// project's instance when `project_root` is one), the run's scratch folder, the static
// orientation with only the project's bound playbook (inlined when scaffolding a new project),
// and the user's enabled skills with the framework playbook of `project_root`.
// The model check of a run's model swaps: a model identifier is accepted when the guardian
// resolves it (never without a guardian).
std::function<bool(const std::string&)> guardianModelChainValidator(
    std::shared_ptr<guardian::Guardian> g);

agentContextEnv buildAgentLoopContextEnvForRun(const std::string& workdir,
                                               const std::string& project_root,
                                               const std::string& run_id, bool scaffolding);

// One live run of the service.
struct loopRun {
  std::string ID;
  std::string Goal;
  std::string Workdir;
  std::string RunDir;
  std::string WindowName;
  // Guarded by the service's mu.
  std::string State;
  bool IsFlow = false;
  std::string AuthoredLoopID;
  std::optional<agentloop::RuntimeNodeProvenance> Provenance;
  std::optional<LoopGraphDTO> AuthoredGraph;
  std::string PlanArtifactSHA256;
  std::optional<core::TaskBreakdownPreflight> Preflight;
  std::optional<runManagedPrompts> ManagedPrompts;
  LoopEventObserver Observer;
  bool KeepSandbox = false;
  std::string RecolloProject;
  std::string LastErr;
  std::vector<std::string> PolicyOverrides;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::steady_clock::time_point StartedAt;
  std::optional<LoopGraphDTO> LastGraph;
  std::shared_ptr<loopBudget> Budget;
  // Stops the wall-clock timer of the current start.
  std::shared_ptr<std::stop_source> WallTimer;
  // Closed once: the pump drains what is queued and ends.
  std::stop_source PumpStop;
  std::once_flag stopOnce;
  // The pump is handling an event (guarded by pumpMu); lets the end of a run wait for the events
  // queued before it.
  std::mutex pumpMu;
  std::condition_variable pumpCv;
  bool pumpBusy = false;
  bool pumpEnded = false;

  std::unique_ptr<agentloop::Engine> Engine;
  std::shared_ptr<agentloop::Recorder> Recorder;
  std::shared_ptr<loopAnalytics> Analytics;
  OwnedRun Ownership;
  std::jthread Pump;
  std::jthread Task;
  base::CancelFunc Cancel;
  // Set once the execution task has stored the final state.
  std::mutex doneMu;
  std::condition_variable doneCv;
  bool done = false;
};

class AgentLoopService {
 public:
  // `runs_dir` holds one folder per run; the libraries live beside it.
  explicit AgentLoopService(std::string runs_dir, std::shared_ptr<guardian::Guardian> g = nullptr);
  ~AgentLoopService();
  AgentLoopService(const AgentLoopService&) = delete;
  AgentLoopService& operator=(const AgentLoopService&) = delete;

  // Collaborators (set before first use).
  std::function<std::string()> account;
  // The executor and validator registries of a run; unset, the engine's built-in ones.
  std::function<std::shared_ptr<agentloop::ExecutorRegistry>()> loopExecutors;
  std::function<std::shared_ptr<agentloop::ValidatorRegistry>()> loopValidators;
  // The executor registry of a run working for a memory-service project: a replaced
  // `loopExecutors` as it is, else the service's own registry bound to that project.
  std::shared_ptr<agentloop::ExecutorRegistry> loopExecutorsForProject(
      const std::string& recollo_project);
  // The back end's loop queue; unset, nothing is synchronised.
  std::function<void(const std::string& kind, const std::string& id, const std::string& doc,
                     const std::string& format)>
      enqueueLoop;
  std::function<void(const std::string& kind, const std::string& id)> enqueueLoopDelete;
  std::function<base::Status(agentloop::RouteScriptSpec)> checkRouteScript;
  // The analytics sink of runs; unset, the product-analytics Track.
  std::function<void(const std::string&, const nlohmann::json&)> track;

  const std::string& runsDir() const { return runsDir_; }
  std::string dataDir() const;

  // ---- loop library ----
  base::Result<agentloop::LoopLibrary*> library();
  base::Result<std::vector<LoopSpecSummary>> ListLoopSpecs();
  base::Result<LoopSpecDTO> GetLoopSpec(const std::string& id);
  base::Result<LoopSpecDTO> SaveLoopSpec(const LoopSpecDTO& dto);
  base::Status DeleteLoopSpec(const std::string& id);
  base::Result<LoopSpecDTO> DuplicateLoopSpec(const std::string& src, const std::string& id,
                                              const std::string& name);
  base::Result<LoopGraphDTO> PreviewLoopSpec(const LoopSpecDTO& dto);
  base::Result<agentloop::LoopSpec> ResolveLoopSpec(const std::string& id);
  base::Status InstallDevelopmentGraphs();
  agentloop::StrictValidation loopStrictValidation();
  void syncGuardianLoops();
  agentloop::GuardrailConfig guardrailsFor(const agentloop::LoopSpec& spec,
                                           const std::string& workdir);
  bool canCreateGraphAgent(const agentloop::LoopSpec& spec);
  bool isBuiltinLoop(const std::string& id);
  base::Status recordLoopPublication(const std::string& id, const std::string& url);
  void enqueueLoopDocFromDisk(const std::string& kind, const std::string& id,
                              const std::string& path, const std::string& format);
  std::optional<LoopGraphDTO> authoredGraphFromSpec(const agentloop::LoopSpec* spec);
  std::optional<agentloop::LoopSpec> loadAuthoredSpec(const std::string& run_dir);

  // ---- node kinds ----
  std::vector<std::string> registeredLoopNodeKinds();
  base::Status validateRegisteredNodeKinds(const std::vector<agentloop::NodeYAML>& nodes,
                                           const agentloop::FlowResolver& resolve);

  // ---- flows ----
  base::Result<agentloop::FlowLibrary*> flowLibrary();
  base::Result<std::optional<agentloop::FlowSpec>> resolveFlow(const std::string& ref);
  agentloop::FlowResolver flowResolver();
  base::Result<std::vector<FlowSummary>> ListFlows();
  base::Result<FlowSpecDTO> GetFlow(const std::string& ref);
  base::Result<FlowSpecDTO> SaveFlow(const FlowSpecDTO& dto);
  base::Status DeleteFlow(const std::string& ref);
  base::Result<FlowSpecDTO> DuplicateFlow(const std::string& src, const std::string& id,
                                          const std::string& name);
  struct MaterializedFlow {
    std::vector<LoopNodeDTO> Nodes;
    std::vector<LoopEdgeDTO> Edges;
    std::vector<LoopAgentDefDTO> Agents;
  };
  base::Result<MaterializedFlow> MaterializeFlow(const std::string& ref, const std::string& prefix);
  std::vector<LoopPaletteEntry> flowPaletteEntries();

  // ---- custom nodes and the palette ----
  base::Result<std::string> customNodesDir();
  std::vector<LoopPaletteEntry> customNodes();
  base::Result<LoopPaletteEntry> SaveCustomNode(LoopPaletteEntry entry);
  base::Status validateCustomNodeEntry(const LoopPaletteEntry& entry);
  base::Status DeleteCustomNode(const std::string& id);
  std::vector<LoopPaletteEntry> NodePalette();

  // ---- spec runs ----
  base::Result<LoopRunDTO> StartSpecRun(const LoopSpecRunRequest& req);
  base::Result<LoopRunDTO> startSpecRun(LoopEventObserver observer, const LoopSpecRunRequest& req);
  base::Status validateTaskBreakdownPreflightForStart(const agentloop::LoopSpec* spec,
                                                      const agentloop::FlowResolver& resolve,
                                                      const LoopSpecRunRequest& req);
  bool allowsPolicyOnlyBreakdownStart(
      const agentloop::LoopSpec* spec, const std::string& goal, const std::string& workdir,
      const std::optional<core::WorkspaceDeliverableManifest>& manifest);
  void seedTestBaseline(agentloop::Engine* engine, const std::string& workdir);
  // The managed prompts of a run folder's authored loop (none without a loop).
  std::optional<runManagedPrompts> recordedRunManagedPrompts(
      const std::string& run_dir, const agentloop::LoopSpec* spec,
      const agentloop::RuntimeNodeProvenance& provenance);
  // ---- runs: proposal, lifecycle, controls, recordings ----
  // Replaces the runs folder or the command allowlist; meant for the composition phase, before
  // the first run.
  void SetRunsDir(const std::string& dir);
  void SetCommandAllowlist(std::vector<std::string> allow);
  std::vector<std::string> commandAllowlist();
  std::string RunDir(const std::string& run_id);
  void SetInteractive(bool on) { interactive.store(on); }
  // Host policy consulted when runs are built.
  void SetLoopLockLookup(std::function<std::vector<std::string>(const std::string&)> fn);
  void SetMemoryWritesDisabled(bool disabled);
  void SetGuardianContextMode(const std::string& mode);
  // The verification-status provider handed to the validators of runs built afterwards.
  void SetVerifyStatusProvider(
      std::function<base::Result<nlohmann::json>(const base::Context&, const std::string&,
                                                 const std::vector<std::string>&)>
          fn);
  std::string guardianContextModeForHost();
  std::vector<std::string> lockedFilesFor(const std::string& workdir);
  bool memoryWritesAreDisabled();
  // Repairs runs interrupted by an earlier quit (on a task of its own).
  void ServiceStartup();
  void normalizeInterruptedLoopRuns();
  base::Status WaitForQuiescence();
  base::Status WaitForQuiescenceContext(const base::Context& ctx);

  base::Result<LoopRunDTO> Propose(const LoopProposeRequest& req);
  base::Result<CreatedLoop> ProposeLoop(const base::Context& ctx, const std::string& goal,
                                        const std::string& workdir,
                                        std::vector<llm::ImageData> images);
  base::Result<LoopRunDTO> Confirm(const std::string& run_id);
  // "read-only", "read-write" or "starts-swarm" (also for a blank or unknown loop).
  std::string LoopAccess(const std::string& loop_id);
  // The library's loops that are not development loops.
  std::vector<LoopOption> AvailableLoops();
  base::Result<LoopRunDTO> Pause(const std::string& run_id);
  base::Result<LoopRunDTO> Resume(const std::string& run_id);
  base::Result<LoopRunDTO> Retry(const std::string& run_id);
  base::Result<LoopRunDTO> RetryOrResume(const std::string& run_id, LoopEventObserver listener);
  base::Result<LoopRunDTO> SetStepMode(const std::string& window, const std::string& run_id,
                                       bool on);
  base::Result<LoopRunDTO> Advance(const std::string& run_id, const std::string& guidance);
  base::Result<LoopRunDTO> ProvideGuidance(const std::string& run_id, const std::string& text);
  base::Result<LoopRunDTO> GiveUp(const std::string& run_id);
  base::Result<LoopRunDTO> ResolvePolicyDecision(const std::string& run_id,
                                                 const std::string& action,
                                                 const std::string& guidance);
  base::Status Discard(const std::string& run_id);
  base::Result<std::vector<std::string>> GetPhases(const std::string& run_id);
  base::Result<LoopRunDTO> EditGraph(const std::string& run_id, const LoopGraphEdit& edit);
  base::Result<LoopRunDTO> SetPipeline(const std::string& run_id,
                                       const std::vector<std::string>& names);
  static std::vector<std::string> BuiltinPhases();
  base::Result<std::vector<LoopRunSummary>> ListRuns();
  base::Result<LoopRunDTO> LoadRun(const std::string& run_id);
  base::Result<LoopRunDTO> RestartFromNode(const std::string& run_id, const std::string& node_id);
  base::Result<std::string> LastFailedNode(const std::string& run_id);
  std::string runWindow(const std::string& run_id);
  std::vector<std::string> policyOverridesFor(const std::string& run_id);

  // Blocks until the run's execution task has ended; its final state ("" for an unknown run).
  std::string WaitRun(const std::string& run_id);
  base::Result<LoopRunDTO> GetRun(const std::string& run_id);
  // A copy of a live run's blackboard (null for an unknown run).
  nlohmann::json RunBlackboard(const std::string& run_id);

  // ---- verdict queries ----
  base::Result<bool> IsFlowRun(const std::string& run_id);
  base::Result<bool> FinalizeGatePassed(const std::string& run_id);
  base::Result<bool> runNodePassed(const std::string& run_id, const std::string& node_id);
  base::Result<std::vector<std::string>> runPassedCards(const std::string& run_id,
                                                        const std::string& node_id);
  base::Result<std::vector<std::string>> runShippedFinalVerifyCards(const std::string& run_id);
  std::vector<std::string> runCertifiedCandidates(const std::string& run_id,
                                                  const std::vector<std::string>& node_ids);

  // ---- diagnostics ----
  base::Result<std::vector<SwarmRunSummary>> ListSwarmRuns();
  struct BundleView {
    std::string RunID;
    std::string Markdown;
    agentloop::Bundle Bundle;
  };
  base::Result<BundleView> GetSwarmBundle(const std::string& run_id);
  struct FlightLogView {
    std::string RunID;
    std::string Markdown;
    agentloop::FlightLog Log;
  };
  base::Result<FlightLogView> GetSwarmFlightLog(const std::string& run_id);
  base::Status ExportSwarmBundle(const std::string& run_id, const std::string& destination);
  base::Result<std::pair<std::string, std::string>> SwarmBundleBytes(const std::string& run_id);
  base::Status ExportSwarmFlightLog(const std::string& run_id, const std::string& destination);
  base::Result<BundleView> ReadSwarmBundleFile(const std::string& path);
  base::Result<std::string> safeRunDir(const std::string& run_id);
  // Whether the run is registered in this process (recorded runs on disk do not count).
  bool IsRunLive(const std::string& run_id);
  // The workspace files a live run touched; nullopt when the run is not live or has no engine.
  std::optional<std::vector<std::string>> runTouchedFiles(const std::string& run_id);
  // The rule dispute of a live run's passed coding-agent nodes; none once the run touched any
  // workspace file, since an agent that edits code is not disputing the rule.
  std::optional<piDispute> runRuleDispute(const std::string& run_id);

  // The evaluators and the contract gate the composition root wires after construction; every
  // validator registry built afterwards hands them to its gates.
  void setWorkspaceTrustEvaluator(std::shared_ptr<WorkspaceTrustEvaluator> evaluator);
  std::shared_ptr<WorkspaceTrustEvaluator> workspaceTrustEvaluator();
  void setWorkspaceRuleCoverageEvaluator(std::shared_ptr<WorkspaceRuleCoverageEvaluator> evaluator);
  std::shared_ptr<WorkspaceRuleCoverageEvaluator> workspaceRuleCoverageEvaluator();
  void setContractGate(LoopContractGate gate);
  LoopContractGate contractGateEvaluator();
  // The service's own governance rules source; unset, the rules gate reads the process-wide
  // governance store.
  void setGovernanceRules(governanceRulesFn rules);
  governanceRulesFn governanceRulesEvaluator();

 private:
  friend struct defaultLoopExecutorsFn;
  std::shared_ptr<agentloop::ExecutorRegistry> defaultLoopExecutors(
      const std::string& recollo_project);
  std::shared_ptr<loopRun> liveRun(const std::string& run_id, base::Status* err);
  LoopGraphDTO displayGraph(loopRun& run);
  void startPump(const std::shared_ptr<loopRun>& run);
  void startRun(const std::shared_ptr<loopRun>& run);
  void setRunState(loopRun& run, const std::string& state);
  LoopRunDTO runDTO(loopRun& run);
  // A new, unregistered run; without a planner, the architect with the request's test command.
  base::Result<std::shared_ptr<loopRun>> buildRun(
      const std::string& run_id, const LoopProposeRequest& req,
      std::shared_ptr<agentloop::Planner> planner = nullptr);
  std::optional<LoopRunDTO> runDTOFromRecording(const std::string& run_id);
  void applyEventToView(loopRun& run, const agentloop::Event& ev);
  void stopRunPump(loopRun& run);
  void flushPump(loopRun& run);
  void onRunStopped(const std::shared_ptr<loopRun>& run, const base::Status& result);
  void onBudgetTripped(const std::string& run_id, const std::string& reason);
  void onBudgetCostAlert(const std::string& run_id, const std::string& message);
  std::shared_ptr<loopBudget> newRunBudget(const std::string& run_id, LoopBudgetConfig cfg);
  void writeRunMeta(loopRun& run, const std::string& state);
  base::Result<LoopRunDTO> editableRunCheck(const std::string& run_id);
  void installDefaultHooks();
  commandPolicy commandPolicyForRuns();
  agentloop::FlowResolver pendingGraphResolver(const agentloop::LoopSpec& pending);

  std::string runsDir_;
  std::shared_ptr<guardian::Guardian> g_;
  std::mutex mu;  // runs, the opened libraries, run states
  std::mutex libraryMutationMu;
  std::optional<agentloop::LoopLibrary> lib_;
  std::optional<agentloop::FlowLibrary> flowLib_;
  std::map<std::string, std::shared_ptr<loopRun>> runs_;
  std::vector<std::string> allow_;
  std::shared_mutex hostPolicyMu;  // the next three
  std::function<std::vector<std::string>(const std::string&)> lockLookup_;
  bool memoryWritesDisabled_ = false;
  std::string guardianContextMode_;
  std::function<base::Result<nlohmann::json>(const base::Context&, const std::string&,
                                             const std::vector<std::string>&)>
      verifyStatusFn_;
  std::shared_ptr<const guardian::pdp::Policy> policy_;
  std::shared_mutex trustMu;
  std::shared_ptr<WorkspaceTrustEvaluator> workspaceTrust_;
  std::shared_mutex coverageMu;
  std::shared_ptr<WorkspaceRuleCoverageEvaluator> workspaceRuleCoverage_;
  std::shared_mutex contractGateMu;
  LoopContractGate contractGate_;
  std::shared_mutex governanceRulesMu;
  governanceRulesFn governanceRules_;
  std::atomic<bool> interactive{false};
  // Counts run tasks, pump tasks and budget-pause tasks.
  base::WaitGroup runWG;
};

// The runs folder when none is configured: "TESSIVANE_AGENTLOOP_DIR", else
// ~/.tessivane/agentloop/runs, else an owner-only folder under the temp folder.
std::string defaultAgentLoopRunsDir();
// A saved graph addressed as a flow: "graph:" and the loop identifier (blanks around ignored).
std::pair<std::string, bool> savedGraphID(std::string_view id);
// The flow view of a saved loop.
agentloop::FlowSpec savedGraphFlow(const agentloop::LoopSpec& loop);
// The service over the default runs folder.
std::unique_ptr<AgentLoopService> NewAgentLoopService(std::shared_ptr<guardian::Guardian> g);
// Creates the folder of a new run; fails when it exists already.
base::Status createNewRunFolder(const std::string& run_dir);
// The programs the executors may run.
std::vector<std::string> defaultCommandAllowlist();

}  // namespace tessivane::services
