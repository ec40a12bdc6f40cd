// What runs the nodes of a loop: node executors, role agents, validators and planners, the
// registries the engine looks them up in, and the model router over a fixed model choice.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/llm_router.h"
#include "internal/agentloop/memory.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Engine;

// What an executor gets for one execution of one node.
struct ExecContext {
  agentloop::Engine* Engine = nullptr;
  NodePtr Node;
  // Set for phase-mode executions: events are held back and numbered when the batch ends.
  bool bufferEvents = false;
  // The graph's JSON taken when the batch was scheduled.
  std::string snapshotGraph;

  // Emits an event: held back while buffering, else straight to the engine.
  void Emit(Event e);
  // The events held back so far (emptied).
  std::vector<Event> TakeEvents();
  // Records the sequence number of a model call made for this execution.
  void AddLLMSeq(int seq);
  std::vector<int> LLMSeq() const;

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
  std::vector<int> llmSeq_;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Runs one attempt of the node. On success the executor has set the node's status (normally
  // "passed") and outputs; an error means the attempt failed and the engine fails the node.
  virtual base::Status Execute(const base::Context& ctx, ExecContext& ec) = 0;
};

// An executor made of a function.
class FuncExecutor : public Executor {
 public:
  using Fn = std::function<base::Status(const base::Context&, ExecContext&)>;
  explicit FuncExecutor(Fn fn) : fn_(std::move(fn)) {}
  base::Status Execute(const base::Context& ctx, ExecContext& ec) override { return fn_(ctx, ec); }

 private:
  Fn fn_;
};

struct ExecutorRegistry {
  std::map<NodeKind, std::shared_ptr<Executor>> Executors;

  void Register(const NodeKind& kind, std::shared_ptr<Executor> ex) {
    Executors[kind] = std::move(ex);
  }
  std::shared_ptr<Executor> Lookup(const NodeKind& kind) const {
    auto it = Executors.find(kind);
    return it == Executors.end() ? nullptr : it->second;
  }
  // The executor of a kind and whether one is registered.
  std::pair<std::shared_ptr<Executor>, bool> Get(const NodeKind& kind) const {
    auto ex = Lookup(kind);
    return {ex, ex != nullptr};
  }
  // The registered kinds in ascending byte order.
  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : Executors) out.push_back(k);
    return out;
  }
};

// The executors this package provides: the control kinds "start", "end", "fail" and
// "for_each", "human_gate", "checkpoint", "guidance", "stuck_check", "triage", "wait", "compact",
// "rollback" and "salvage", the action kind "action", "model_swap", "task_breakdown" and the gate
// kinds "test", "rule" and "verify".
std::shared_ptr<ExecutorRegistry> NewExecutorRegistry();

struct AgentInput {
  std::string RunID;
  int Attempt = 0;
  int MaxAttempts = 0;
  std::string Goal;
  NodePtr Node;
  NodePtr Task;
  // The node that carries the task's identity and files when the task comes from a contract.
  NodePtr TaskMeta;
  nlohmann::json TaskSettings;
  std::string Instructions;
  std::string Hint;
  std::vector<std::string> Evidence;
  bool ProtocolOnly = false;
  bool ConciseAnswer = false;
  bool ReceiptBoundProtocol = false;
  std::string StructuredRepair;
  std::vector<MemoryRecord> Recalled;
  nlohmann::json Blackboard;  // object
  std::string SharedContext;
};

struct AgentOutput {
  std::string Text;
  std::map<std::string, std::string> Artifacts;
  std::vector<MemoryRecord> Memories;
  std::vector<int> LLMSeq;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::string Role() const = 0;
  virtual base::Result<AgentOutput> Run(const base::Context& ctx, const AgentInput& in) = 0;
};

struct AgentRegistry {
  std::map<std::string, std::shared_ptr<Agent>> Agents;

  // Registering under a role replaces the agent of that role.
  void Register(std::shared_ptr<Agent> a) {
    const auto role = a->Role();
    Agents[role] = std::move(a);
  }
  std::shared_ptr<Agent> Lookup(const std::string& role) const {
    auto it = Agents.find(role);
    return it == Agents.end() ? nullptr : it->second;
  }
};

struct ValidationResult {
  bool Passed = false;
  std::string Name;
  std::string Evidence;
  double Score = 0;
  std::string Disposition;
  std::vector<std::string> ArtifactRefs;
};

struct ValidateContext {
  std::string RunID;
  std::string Workdir;
  std::string ArtifactDir;
  NodePtr Node;
  GraphPtr Graph;
  agentloop::Engine* Engine = nullptr;
  // The model of the node's role, its role and model name, and the blackboard copy of this
  // validation.
  std::shared_ptr<agentloop::LLM> LLM;
  std::string LLMRole;
  std::string LLMModel;
  std::shared_ptr<nlohmann::json> Blackboard;

  // Puts a value on the run's blackboard for later gates.
  void SetBlackboard(const std::string& key, nlohmann::json value) const;
  // Replaces one value by fn(current value) as one step under the engine's lock (without an
  // engine, on the copy) and answers the value written; the copy gets it too.
  nlohmann::json UpdateBlackboard(
      const std::string& key,
      const std::function<nlohmann::json(const nlohmann::json&)>& fn) const;
};

class Validator {
 public:
  virtual ~Validator() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<ValidationResult> Validate(const base::Context& ctx,
                                                  const ValidateContext& vc) = 0;
};

struct ValidatorRegistry {
  using Factory = std::function<base::Result<std::shared_ptr<Validator>>(const nlohmann::json&)>;
  std::map<std::string, Factory> Factories;

  // Registering a type replaces its factory.
  void Register(const std::string& type, Factory f) { Factories[type] = std::move(f); }
  // The validator of a type built from its parameters (null when absent).
  base::Result<std::shared_ptr<Validator>> Build(const std::string& type,
                                                 const nlohmann::json& params) const;
  // The registered types in ascending byte order.
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : Factories) out.push_back(k);
    return out;
  }
};

class Planner {
 public:
  virtual ~Planner() = default;
  // A graph for the goal; nullptr keeps the engine's current graph.
  virtual base::Result<GraphPtr> Plan(const base::Context& ctx, Engine& e,
                                      const std::string& goal) = 0;
  // Re-plans one task; on success the planner has changed or reset the task's subtree.
  virtual base::Status Replan(const base::Context& ctx, Engine& e, const NodePtr& task,
                              const std::vector<std::string>& evidence) = 0;
};

// Keeps the engine's graph and re-plans a task by resetting its subtree.
class SubtreeResetPlanner : public Planner {
 public:
  base::Result<GraphPtr> Plan(const base::Context& ctx, Engine& e,
                              const std::string& goal) override;
  base::Status Replan(const base::Context& ctx, Engine& e, const NodePtr& task,
                      const std::vector<std::string>& evidence) override;
};

// A model per role from a fixed table, with a default.
class StaticRouter : public LLMRouter {
 public:
  std::shared_ptr<LLM> Default;
  std::map<std::string, std::shared_ptr<LLM>> ByRole;

  std::shared_ptr<LLM> For(const std::string& role) override {
    auto it = ByRole.find(role);
    if (it != ByRole.end() && it->second) return it->second;
    return Default;
  }
};

// A structured model-call fault, carried as the detail of an error whose text is Message.
struct FaultError : base::ErrorDetail {
  std::string Fault;
  int Status = 0;
  int64_t RetryAfterMS = 0;
  std::string Message;
};

base::Error MakeFaultError(std::string fault, int status, int64_t retry_after_ms,
                           std::string message);

}  // namespace tessivane::agentloop
