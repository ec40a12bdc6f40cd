// The loop engine: one Engine runs one loop run over its graph. It holds the run's services, the
// phase pipeline of phase mode, the blackboard shared between nodes, the recovery notes of
// tasks, the human-wait state and the run's event stream, and saves and restores the run's
// snapshot in the run's key-value store.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/executor.h"
#include "internal/agentloop/flow_run.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/llm_router.h"
#include "internal/agentloop/memory.h"
#include "internal/agentloop/store.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sync.h"

namespace tessivane::agentloop {

class Engine;

using PhaseFunc = std::function<base::Status(const base::Context&, Engine&)>;

struct Phase {
  std::string Name;
  PhaseFunc Run;
};

// Runs a script route: the exit code and outputs it reports, and an error when the command could
// not run as asked (the result still holds what was observed).
using RouteScriptFunc = std::function<std::pair<RouteScriptResult, std::optional<base::Error>>(
    const base::Context&, Engine&, const RouteScriptRequest&)>;

struct routeFunction;

struct Config {
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  std::string ArtifactDir;
  std::string SharedContext;
  std::shared_ptr<agentloop::LLM> LLM;
  std::shared_ptr<LLMRouter> Router;
  std::shared_ptr<agentloop::Store> Store;
  std::shared_ptr<agentloop::Memory> Memory;
  std::shared_ptr<AgentRegistry> Agents;
  std::shared_ptr<ExecutorRegistry> Executors;
  std::shared_ptr<ValidatorRegistry> Validators;
  std::shared_ptr<agentloop::Planner> Planner;
  int MaxParallel = 0;
  RecoveryPolicy Recovery;
  int EventBuffer = 0;
  bool GuidanceOnExhaustion = false;
  bool StepMode = false;
  std::string ShadowDir;
  std::function<bool(const std::string&)> LockedPath;
  std::function<bool(const std::string&)> ModelChainValidator;
  RouteScriptFunc RouteScript;
  std::string RunDir;
};

// The services handed to Load: everything a snapshot does not hold.
struct Deps {
  std::shared_ptr<agentloop::LLM> LLM;
  std::shared_ptr<LLMRouter> Router;
  std::shared_ptr<agentloop::Store> Store;
  std::shared_ptr<agentloop::Memory> Memory;
  std::shared_ptr<AgentRegistry> Agents;
  std::shared_ptr<ExecutorRegistry> Executors;
  std::shared_ptr<ValidatorRegistry> Validators;
  std::shared_ptr<agentloop::Planner> Planner;
  int MaxParallel = 0;
  std::string ShadowDir;
  std::string ArtifactDir;
  RouteScriptFunc RouteScript;
  std::string RunDir;
};

// The engine's saved state.
struct Snapshot {
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  bool Confirmed = false;
  nlohmann::json Graph;       // the graph's JSON form
  nlohmann::json Blackboard;  // object
  std::map<std::string, std::string> RecHints;
  std::map<std::string, std::vector<std::string>> RecEvid;
  int64_t EventSeq = 0;
  std::vector<Event> Events;
  std::string FlowPC;
  nlohmann::json FlowCtx;  // null when missing
  std::string FailedNode;
  Time SavedAt{};
};

nlohmann::ordered_json ToJSON(const Snapshot& s);
base::Status FromJSON(const nlohmann::json& j, Snapshot& out);

// The error of a run that ended because a task exhausted its recovery budget (or, with nothing
// left that could change, could not go on); matched with base::Is.
const base::Error& ErrRunFailed();

// The default recovery ladder.
RecoveryPolicy DefaultRecoveryPolicy();

class Engine {
 public:
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine();

  // ---- construction, plan and confirmation ----
  base::Status ProposePlan(const base::Context& ctx);
  base::Status EditGraph(const std::function<base::Status(Graph&)>& fn);
  base::Status ConfirmPlan(const base::Context& ctx);
  bool Confirmed() const { return confirmed.load(); }
  bool Paused() const { return paused.load(); }
  void SetDefaultRecoveryMaxAttempts(int n) { defRecovery.MaxAttempts = n; }
  void SetDefaultRecovery(RecoveryPolicy p) { defRecovery = std::move(p); }
  void SetGuidanceOnExhaustion(bool on) { guidanceOnExhaustion = on; }
  bool guidanceOnExhaustionEnabled() const { return guidanceOnExhaustion; }
  const RecoveryPolicy& DefaultRecovery() const { return defRecovery; }
  int MaxParallel() const { return maxParallel; }

  // ---- phase registry ----
  std::vector<std::string> Phases();
  base::Status ReplacePhase(const std::string& name, PhaseFunc fn);
  base::Status InsertPhase(const std::string& name, PhaseFunc fn, const std::string& anchor,
                           bool after);
  base::Status RemovePhase(const std::string& name);
  base::Status ReorderPhases(const std::vector<std::string>& names);
  void RegisterPhase(const std::string& name, PhaseFunc fn);
  base::Status SetPipelineByNames(const std::vector<std::string>& names);

  // ---- pause, resume, reset ----
  base::Status Pause(const base::Context& ctx);
  void Resume();
  int ResetFailures();

  // ---- events ----
  void emit(Event e);
  std::shared_ptr<base::Channel<Event>> Events() const { return events; }
  int64_t DroppedEvents() const { return dropped.load(); }
  std::vector<Event> EventLog();
  int64_t EventSeq() const { return evSeq.load(); }

  // ---- blackboard ----
  void SetBlackboard(const std::string& key, nlohmann::json value);
  // Replaces one value by fn(current value, null when absent) under the engine's lock, so that
  // concurrent read-modify-writes of one key do not lose updates. `fn` must not call back into
  // the engine.
  void UpdateBlackboard(const std::string& key,
                        const std::function<nlohmann::json(const nlohmann::json&)>& fn);
  // A copy of the blackboard as a JSON object.
  nlohmann::json BlackboardCopy();
  // One blackboard value, or null.
  nlohmann::json BlackboardValue(const std::string& key);
  void DeleteBlackboard(const std::string& key);

  // ---- phase-mode run ----
  base::Status Run(const base::Context& ctx);
  base::Status step(const base::Context& ctx);
  base::Status phaseScheduleExecute(const base::Context& ctx);
  base::Status phaseGates(const base::Context& ctx);
  base::Status phaseRecover(const base::Context& ctx);
  base::Status phasePropagate(const base::Context& ctx);
  base::Status phasePersist(const base::Context& ctx);
  // Wakes a run loop that waits for something outside the engine to change.
  void Wake();

  // ---- snapshots ----
  base::Status saveSnapshotToWithGraph(const base::Context& ctx, const std::string& key,
                                       const std::string& graph_json);
  std::string mainSnapshotKey() const { return SnapshotKey(RunID); }

  // ---- recovery ladder ----
  base::Status recoverTask(const base::Context& ctx, const NodePtr& task, const NodePtr& gate);
  base::Status exhaustTask(const base::Context& ctx, const NodePtr& task, const NodePtr& gate);
  std::string failedClass(const NodePtr& task);
  void rearmTaskForRetry(const NodePtr& task, const NodePtr& gate, bool reset_actions);
  void markGivenUp(const NodePtr& node, const NodePtr& gate, const std::string& reason);
  bool failureHandlerArmed(const NodePtr& task);
  void applyFailureGuidance();
  NodePtr owningTask(const NodePtr& node) const;
  void setRecovery(const std::string& task_id, const std::string& hint,
                   std::optional<std::vector<std::string>> evidence);
  std::string recoveryHintFor(const std::string& task_id);
  std::string recoveryHint(const NodePtr& node);
  std::vector<std::string> recoveryEvidence(const NodePtr& node);
  std::string abandonReasonStr();
  void setSharedContext(const std::string& text);
  std::string sharedContext();

  // ---- human waits ----
  std::string AwaitingGuidance();
  struct PolicyWait {
    std::string NodeID, Rule, Detail;
  };
  PolicyWait AwaitingPolicy();
  base::Status ProvideGuidance(const std::string& text);
  base::Status GiveUp();
  void SetStepMode(bool on);
  bool StepMode() const { return stepMode.load(); }
  struct StepWait {
    std::string NodeID;
    std::string Snapshot;
  };
  std::optional<StepWait> StepInfo();
  base::Status Advance(const std::string& guidance);
  void parkAwaitingHuman(const NodePtr& node, const std::string& reason, const std::string& rule,
                         const std::string& detail, const std::string& event_type);
  void applyPendingGuidance();
  void clearAwait();
  base::Status stepGate(const base::Context& ctx, const NodePtr& node);
  bool isAwaiting(const NodePtr& node);

  // ---- step visits ----
  struct stepVisit {
    int index = 0;
    Time started{};
    bool blocked = false;
    bool announce = false;
  };
  stepVisit beginStepVisit(ExecContext& ec);
  void finishStepVisit(ExecContext& ec, const stepVisit& v);
  void armProtectedSnapshot();

  // ---- prompt projections and compaction ----
  void SetCanonicalBlackboard(const std::string& key, nlohmann::json value);
  void setCanonicalOutput(const std::string& node_id, const std::string& text);
  // The blackboard as prompts see it: projections in place of compacted values.
  nlohmann::json PromptBlackboardCopy();
  nlohmann::json promptBlackboardCopy() { return PromptBlackboardCopy(); }
  bool CompactUnderPressure(const base::Context& ctx, const std::string& node_id,
                            const std::string& model);
  std::shared_ptr<agentloop::LLM> architectModel();
  // The usable prompt size in tokens of a model; the model client's table when unset.
  std::function<int(std::string_view)> promptCeiling;

  // ---- restart from a node ----
  void recordFailurePoint(const std::string& node_id);
  std::string LastFailedNode();
  base::Status RestartFrom(const std::string& name);
  base::Result<NodePtr> resolveRestartTarget(const std::string& name);
  std::string lastFailedFlowNode(const NodePtr& node);
  std::string FlowPosition();
  // A copy of the saved flow counters (none when there are none).
  std::optional<FlowContext> FlowContextCopy();

  // ---- flow mode ----
  // Confirms a flow graph for autonomous execution after validating it.
  base::Status ConfirmFlow(const base::Context& ctx);
  base::Status RunFlow(const base::Context& ctx);
  base::Status runFlowNode(const base::Context& ctx, const NodePtr& node);
  base::Result<NodePtr> advanceFlowToken(const base::Context& ctx, const flowSnapshot& s,
                                         const NodePtr& node, FlowContext& fc);
  base::Result<NodePtr> chooseNextFlowNode(const base::Context& ctx, const flowSnapshot& s,
                                           const NodePtr& node, FlowContext& fc);
  base::Result<NodePtr> chooseRoutedFlowNode(const base::Context& ctx, const flowSnapshot& s,
                                             const NodePtr& node, FlowContext& fc, int64_t count);
  NodePtr takeFlowEdge(const flowSnapshot& s, const NodePtr& node, const FlowContext& fc,
                       const std::string& guard, const Edge& e);
  void storeFlowState(const std::string& node_id, const FlowContext& fc);
  std::pair<std::string, std::optional<FlowContext>> takeFlowState();
  void clearFlowState();
  void appendFailureLedger(const std::string& node_id, const std::string& failure);

  // ---- route evaluation ----
  base::Result<bool> evaluateRoute(const base::Context& ctx, const NodePtr& node,
                                   const FlowContext* fc, const std::string& guard, const Edge& e);
  base::Result<std::string> routeContextJSON(const NodePtr& node, const FlowContext* fc,
                                             const Edge& e);
  base::Result<bool> runRouteScript(const base::Context& ctx, const NodePtr& node,
                                    const std::string& context_json, RouteEvaluation& rec,
                                    const Edge& e);
  base::Result<std::shared_ptr<const routeFunction>> compiledRouteFunction(
      const std::string& source);

  // ---- task learnings ----
  void recordTaskNodeFailure(const NodePtr& node, const std::string& failure);
  void foldLearnCardOutput(const NodePtr& node);

  // ---- failure fingerprints ----
  std::pair<std::string, int> recordFailureHash(const std::string& node_id,
                                                const std::string& text);

  // Run-wide values readable by the package and the run service.
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  std::string artifactDir;
  GraphPtr Graph;
  std::shared_ptr<agentloop::Store> Store;
  std::shared_ptr<agentloop::Memory> Memory;
  std::shared_ptr<AgentRegistry> Agents;
  std::shared_ptr<ExecutorRegistry> Executors;
  std::shared_ptr<ValidatorRegistry> Validators;
  std::shared_ptr<agentloop::Planner> Planner;
  std::shared_ptr<LLMRouter> router;
  std::string shadowDir;
  std::function<bool(const std::string&)> lockedPath;
  std::function<bool(const std::string&)> modelChainValidator;
  RouteScriptFunc routeScript;
  std::string runDir;
  // Held only while a node persists a compile baseline.
  std::mutex compilerBaselinePersistMu;
  // Replaces the shadow snapshot a checkpoint takes when the engine has a shadow folder and a
  // workspace (the workspace's tree in the run's shadow repository); unset, the real one runs.
  std::function<base::Result<std::string>(const base::Context&, Engine&)> shadowSnapshot;
  // The time of step records; unset, the system clock.
  std::function<Time()> clock;
  Time now() const;
  // How a wait node sleeps one portion; unset, a timer raced against the context.
  std::function<base::Status(const base::Context&, std::chrono::nanoseconds)> sleep;

  friend base::Result<std::unique_ptr<Engine>> New(Config cfg);
  friend base::Result<std::unique_ptr<Engine>> Load(const base::Context& ctx,
                                                    const std::string& run_id, Deps deps);

 private:
  Engine() = default;

  base::Status executeNode(const base::Context& ctx, ExecContext& ec, const stepVisit& v);
  // Whether some node is waiting for something outside the engine (a person at a human gate).
  bool waitsOutside();
  std::string stallReason();

  std::string SharedContext;  // under mu
  int maxParallel = 4;
  RecoveryPolicy defRecovery;
  bool guidanceOnExhaustion = false;

  std::vector<Phase> pipeline;
  std::map<std::string, PhaseFunc> phaseDefs;

  std::mutex mu;
  nlohmann::json blackboard = nlohmann::json::object();
  std::map<std::string, std::string> recHints;
  std::map<std::string, std::vector<std::string>> recEvid;
  std::string flowPC;
  std::optional<FlowContext> flowCtx;

  struct routeFunctionCacheEntry {
    std::shared_ptr<const routeFunction> fn;
    std::optional<base::Error> err;
  };
  std::mutex routeMu;
  std::map<std::string, routeFunctionCacheEntry> routeFunctions;  // under routeMu
  std::string failedNodeID;
  std::string awaitTask, awaitReason, awaitRule, awaitDetail;
  std::string abandonReason;
  bool pendingResolve = false, pendingGiveUp = false;
  std::string pendingGuidance;
  std::string stepNode, stepSnap, stepGuidance;

  std::atomic<bool> confirmed{false}, paused{false}, running{false}, awaiting{false},
      abandoned{false}, stepMode{false}, stepWaiting{false};
  std::mutex cancelMu;
  base::CancelFunc stepCancl;  // under cancelMu

  std::shared_ptr<base::Channel<bool>> guidanceCh = std::make_shared<base::Channel<bool>>(1);
  std::shared_ptr<base::Channel<bool>> stepResume = std::make_shared<base::Channel<bool>>(1);

  std::atomic<int64_t> evSeq{0}, dropped{0};
  std::shared_ptr<base::Channel<Event>> events;
  std::deque<Event> evLog;  // under mu

  std::map<std::string, int> stepIOVisits;  // under mu
};

using EnginePtr = std::unique_ptr<Engine>;

// Splits ready nodes into one batch (at most `limit`, no two sharing a planned file path, a
// checkpoint alone) and the rest, both in the candidates' order.
std::pair<std::vector<NodePtr>, std::vector<NodePtr>> pickDisjointBatch(
    const std::vector<NodePtr>& candidates, int limit);

base::Result<std::unique_ptr<Engine>> New(Config cfg);
base::Result<std::unique_ptr<Engine>> Load(const base::Context& ctx, const std::string& run_id,
                                           Deps deps);
std::string PeekSnapshotWorkdir(const base::Context& ctx, const std::shared_ptr<Store>& store,
                                const std::string& run_id);

// ---- error classes and failure fingerprints ----

// The class of a failure ("transient", "overflow", "deterministic", "default"; empty for no
// error) and the wait it asked for, in milliseconds.
std::pair<std::string, int64_t> ClassifyError(const std::optional<base::Error>& err);
std::string NormalizedFailureFingerprint(std::string_view text);
std::string failureHash(std::string_view text);
std::string normalizeFailureEvidence(std::string_view text);
std::string classifyText(std::string_view lower);
int64_t parseRetryAfterMS(std::string_view text);
std::set<std::string> failureTokens(std::string_view text);
std::string fuzzyFailureKey(const std::string& node_id, std::string_view normalized,
                            const nlohmann::json& samples);

// ---- restart ----
// The text up to and including the first "."; empty without one.
std::string taskPrefixOf(std::string_view id);
std::string retryTargetForFailedStep(std::string_view current, std::string_view failed);

// ---- human waits ----
// The executors of "guidance", "checkpoint", "triage" and "wait" nodes.
base::Status execGuidance(const base::Context& ctx, ExecContext& ec);
base::Status execCheckpoint(const base::Context& ctx, ExecContext& ec);
base::Status execTriage(const base::Context& ctx, ExecContext& ec);
base::Status execWait(const base::Context& ctx, ExecContext& ec);
base::Status execStuck(const base::Context& ctx, ExecContext& ec);
base::Status execCompact(const base::Context& ctx, ExecContext& ec);
// "start", "end", "fail" and "for_each" nodes pass; what reaching them means is the engine's.
base::Status execControl(const base::Context& ctx, ExecContext& ec);
// Passes by itself on a confirmed run, else waits for a person.
base::Status execHumanGate(const base::Context& ctx, ExecContext& ec);
// The back-off before a new pass over a recovery ladder, jitter included.
std::chrono::nanoseconds backoff(const RecoveryPolicy& p, int cycle);
std::string parsePolicyConflictRule(std::string_view text);
std::string humanGuidanceTaskID(const NodePtr& node);
std::string humanGuidanceKeyForNode(const NodePtr& node);

// The text cut to `max` bytes (at a character boundary) followed by "…" when longer.
std::string cutWithEllipsis(std::string_view text, size_t max);
// A blackboard integer read leniently: integers as they are, floating numbers truncated, 0 else.
int64_t lenientInt(const nlohmann::json& v);

}  // namespace tessivane::agentloop
