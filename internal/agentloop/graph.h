// The loop graph: nodes joined by typed edges, the readiness rule of phase mode, validation of
// phase-mode graphs and edge ports, reference renaming of authored nodes, the engine's snapshot
// document as the run records read it, and the lookup of the newest snapshot copy in a run
// folder.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

using NodeKind = std::string;
using NodeStatus = std::string;
using NodePermission = std::string;
using EdgeType = std::string;

// Node kinds the graph itself gives meaning to.
inline constexpr std::string_view KindTask = "task";
inline constexpr std::string_view KindGate = "gate";
inline constexpr std::string_view KindAction = "action";
inline constexpr std::string_view KindCheckpoint = "checkpoint";
inline constexpr std::string_view KindHumanGate = "human_gate";
inline constexpr std::string_view KindStart = "start";
inline constexpr std::string_view KindEnd = "end";
inline constexpr std::string_view KindFail = "fail";
inline constexpr std::string_view KindGuidance = "guidance";

inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusPassed = "passed";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusSkipped = "skipped";
inline constexpr std::string_view StatusGivenUp = "given_up";
inline constexpr std::string_view StatusWaitingHuman = "waiting_human";
inline constexpr std::string_view StatusAwaitingGuidance = "awaiting_guidance";

inline constexpr std::string_view PermReadOnly = "read-only";
inline constexpr std::string_view PermReadWrite = "read-write";
inline constexpr std::string_view PermFull = "full";

inline constexpr std::string_view EdgeDependency = "dependency";
inline constexpr std::string_view EdgeData = "data";
inline constexpr std::string_view EdgeOnFailure = "on_failure";
inline constexpr std::string_view EdgeValidates = "validates";

// "end" and "fail".
bool IsTerminal(std::string_view kind);
// "end", "fail", "start", "subflow", "for_each" and "task_breakdown".
bool IsControl(std::string_view kind);
// "passed", "skipped" and "given_up"; "failed" is not terminal.
bool Terminal(std::string_view status);

struct SubflowRef {
  std::string FlowID;
};

struct FileMod {
  std::string Path;
  std::string Op;  // opaque to the graph
  std::string Anchor;
  std::string Spec;
};

struct RecoveryRung {
  std::string Strategy;
  std::string Agent;
  int Attempts = 0;
  std::string Hint;
  bool Replan = false;
};

struct RecoveryPolicy {
  std::vector<RecoveryRung> Rungs;
  int64_t BackoffBaseMS = 0;
  int64_t BackoffMaxMS = 0;
  int MaxAttempts = 0;
};

struct OutputKeySpec {
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Example;
  bool Optional = false;
};

struct OutputContract {
  std::string Format;
  std::string Description;
  std::vector<OutputKeySpec> Keys;
};

struct InputRequirement {
  std::string From;
  std::string Key;
  std::string Type;
};

struct AuthoredNodeRef {
  std::string FlowID;
  std::string NodeID;
};

// The command of a script route.
struct RouteScriptSpec {
  std::string Cmd;
  std::vector<std::string> Args;
  std::string Dir;
  int TimeoutS = 0;
};

// How a flow edge decides whether it is taken ("function" or "script").
struct RouteEvaluator {
  std::string Kind;
  int Order = 0;
  std::string Function;
  std::shared_ptr<RouteScriptSpec> Script;
};

struct Node {
  std::string ID;
  NodeKind Kind;
  std::string Title;
  std::string ParentID;
  std::string Agent;
  std::string Model;
  NodePermission Permission;
  std::optional<SubflowRef> Subflow;
  bool Locked = false;
  nlohmann::json Spec;  // kind-specific settings; null when empty
  std::vector<FileMod> FileMods;
  RecoveryPolicy Recovery;
  std::optional<OutputContract> Output;
  std::vector<InputRequirement> Requires;
  NodeStatus Status;
  int Attempts = 0;
  int Cycle = 0;
  int RecoveryAttempts = 0;
  // Values the node's executions produced ("text", "evidence", "published", ...); an object, or
  // null when there are none.
  nlohmann::json Outputs;
  std::string LastErr;
  std::string ErrClass;
  int64_t RetryAfterMS = 0;
  // The authored nodes this node was compiled from; never written to JSON.
  std::vector<AuthoredNodeRef> compiledOrigin;

  // The node's own permission, or the default of its kind and agent.
  NodePermission EffectivePermission() const;
  bool CanWrite() const;

  // The output value under `key`, or null.
  const nlohmann::json& Out(const std::string& key) const;
  // The output under `key` when it is a string, else "".
  std::string OutputText(const std::string& key) const;
  void SetOutput(const std::string& key, nlohmann::json value);
  void EraseOutput(const std::string& key);
};

using NodePtr = std::shared_ptr<Node>;

struct Edge {
  std::string From;
  std::string To;
  EdgeType Type;
  std::string FromPort;
  std::string ToPort;
  std::string Condition;
  std::shared_ptr<RouteEvaluator> Route;
};

nlohmann::ordered_json ToJSON(const RecoveryPolicy& p);
nlohmann::ordered_json ToJSON(const OutputContract& c);
nlohmann::ordered_json ToJSON(const RouteEvaluator& r);
nlohmann::ordered_json ToJSON(const Node& n);
nlohmann::ordered_json ToJSON(const Edge& e);
base::Status FromJSON(const nlohmann::json& j, RecoveryPolicy& out);
base::Status FromJSON(const nlohmann::json& j, OutputContract& out);
base::Status FromJSON(const nlohmann::json& j, InputRequirement& out);
base::Status FromJSON(const nlohmann::json& j, RouteEvaluator& out);
base::Status FromJSON(const nlohmann::json& j, Node& out);
base::Status FromJSON(const nlohmann::json& j, Edge& out);

// The node's JSON text; empty when it cannot be written.
std::string snapshotNodeJSON(const Node& n);

// A deep copy of a route evaluator (its script settings and their argument list included).
std::shared_ptr<RouteEvaluator> CloneRoute(const RouteEvaluator& r);

// The authored form of a node as loop and flow files hold it.
struct NodeYAML {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Parent;
  std::string Agent;
  std::string Model;
  std::string Permission;
  std::string Subflow;
  bool Locked = false;
  std::string Instructions;
  nlohmann::json Validator;
  std::vector<FileMod> FileMods;
  std::optional<RecoveryPolicy> Recovery;
  nlohmann::json Position;
  nlohmann::json Extra;  // object of setting name -> value, or null
  std::optional<OutputContract> Output;
  std::vector<InputRequirement> Requires;
  std::string Status;
  int Attempts = 0;
};

// An authored loop or flow ("flow" in Mode marks a flow).
struct LoopSpec {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Mode;
  std::vector<NodeYAML> Nodes;
  std::vector<Edge> Edges;
};

// Maps an old node id to its new id; false when the id is not renamed.
using RenameFunc = std::function<std::optional<std::string>(const std::string&)>;

class Graph {
 public:
  Graph() = default;
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;

  base::Status AddNode(NodePtr n);
  // Convenience: stores a new node record made from `n` and returns it.
  base::Result<NodePtr> AddNode(agentloop::Node n);
  base::Status AddFlowEdge(const std::string& from, const std::string& to, const EdgeType& type,
                           const std::string& from_port, const std::string& to_port,
                           const std::string& condition, const RouteEvaluator* route);
  base::Status AddEdge(const std::string& from, const std::string& to, const EdgeType& type);
  base::Status AddEdgePort(const std::string& from, const std::string& to, const EdgeType& type,
                           const std::string& from_port, const std::string& to_port);
  base::Status AddEdgeCond(const std::string& from, const std::string& to, const EdgeType& type,
                           const std::string& condition);
  base::Status AddEdgeCondPort(const std::string& from, const std::string& to, const EdgeType& type,
                               const std::string& condition, const std::string& from_port,
                               const std::string& to_port);
  void RemoveNode(const std::string& id);

  NodePtr Node(const std::string& id) const;
  // Calls fn with every node in id order; the lock is not held during the calls.
  void Range(const std::function<void(const NodePtr&)>& fn) const;
  std::vector<NodePtr> NodesSorted() const;
  std::vector<NodePtr> Children(const std::string& id) const;
  NodePtr GateOf(const std::string& task_id) const;
  std::vector<Edge> in(const std::string& to, std::string_view type) const;
  std::vector<Edge> EdgesCopy() const;
  std::vector<NodePtr> Validators(const std::string& gate_id) const;
  std::vector<std::string> deps(const std::string& id) const;
  bool depSatisfied(const std::string& id) const;
  std::vector<NodePtr> Ready() const;

  base::Status CheckDAG() const;
  base::Status CheckEdgePortSemantics() const;

  bool IsFlow() const;
  // Whether the graph is a valid flow: the token walk can neither get stuck nor loop without
  // bound, and every outcome is routed.
  base::Status CheckFlow() const;
  bool Done() const;
  int SettleFailureHandlers();
  std::vector<NodePtr> FailureHandlers(const std::string& task_id,
                                       const std::function<NodePtr(const NodePtr&)>& owner) const;
  void ResetSubtree(const std::string& id);

  base::Result<std::string> MarshalJSON() const;
  nlohmann::ordered_json ToJSONValue() const;
  base::Status UnmarshalJSON(std::string_view text);
  base::Status FromJSONValue(const nlohmann::json& j);

  // Guarded by mu_; read them directly only while no other task changes the graph.
  std::map<std::string, NodePtr> Nodes;
  std::vector<Edge> Edges;

 private:
  mutable std::shared_mutex mu_;
};

using GraphPtr = std::shared_ptr<Graph>;

base::Status ValidateEdgePortSemantics(const std::string& from, const std::string& to,
                                       const EdgeType& type, const std::string& from_port,
                                       const std::string& to_port, const std::string& condition,
                                       const RouteEvaluator* route, std::string_view from_kind,
                                       std::string_view to_kind);

base::Status ValidateNodeKinds(const std::vector<NodeYAML>& nodes,
                               const std::vector<std::string>& kinds);

std::string renameOutReferences(const std::string& text, const RenameFunc& rename);
nlohmann::json renameOutReferencesInValue(const nlohmann::json& value, const RenameFunc& rename);
void renameNodeReferences(NodeYAML* node, const RenameFunc& rename);

// Every node below `id`, depth first in pre-order, children in id order.
std::vector<NodePtr> descendants(const Graph& g, const std::string& id);
// The text before the first "." of an id; empty when there is none or it is the first byte.
std::string taskNodePrefix(std::string_view id);

// A graph as the run records read it back: plain node values.
struct SnapshotGraph {
  std::map<std::string, agentloop::Node> Nodes;
  std::vector<Edge> Edges;

  // The node with the given id.
  std::optional<agentloop::Node> FindNode(const std::string& id) const {
    auto it = Nodes.find(id);
    if (it == Nodes.end()) return std::nullopt;
    return it->second;
  }
};

base::Status FromJSON(const nlohmann::json& j, SnapshotGraph& out);

// The value the engine stores under its snapshot and checkpoint keys, as far as the run records
// read it.
struct SnapshotDocument {
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  bool Confirmed = false;
  nlohmann::json Graph;       // raw graph JSON
  nlohmann::json Blackboard;  // object: key -> any JSON value
};

base::Status FromJSON(const nlohmann::json& j, SnapshotDocument& out);

// Blackboard key prefix under which a node's written workspace paths are kept.
inline constexpr std::string_view kTouchedKeyPrefix = "touched:";

// The graph of the newest intact snapshot copy in the run folder's snapshots/ (a torn newest
// copy falls back to the one before it), or nullopt when there is none.
std::optional<SnapshotGraph> loadLatestSnapshotGraph(const std::string& run_dir);

}  // namespace tessivane::agentloop
