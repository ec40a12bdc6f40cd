// Flow mode: the counters of one token walk, the read-only view of a flow graph that the walk
// and the flow validation share, and the records of route evaluation on flow edges.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// The counters of one walk; saved in the run snapshot under "flow_ctx".
struct FlowContext {
  std::map<std::string, int64_t> Visits;
  std::map<std::string, std::map<std::string, int64_t>> ClassVisits;
  std::map<std::string, NodeStatus> LastStatus;
  int64_t ErrorCount = 0;
  int64_t TotalSteps = 0;
  nlohmann::json Vars = nlohmann::json::object();
  bool RoutePending = false;

  int64_t recordClassVisit(const std::string& node_id, std::string_view cls);
  int64_t classVisitCount(const std::string& node_id, std::string_view cls) const;
};

nlohmann::ordered_json ToJSON(const FlowContext& c);
// Reads a saved context; numbers written as floating point (after a JSON round trip) count too.
base::Status FromJSON(const nlohmann::json& j, FlowContext& out);

// The view of a flow graph taken once per walk and once per check.
struct flowSnapshot {
  std::map<std::string, NodeKind> kinds;
  std::map<std::string, std::vector<Edge>> adj;  // walk edges, sorted by target, type, guard
  std::vector<Edge> allEdges;
  std::vector<std::string> starts;
  std::vector<std::string> ends;
  std::set<std::pair<std::string, std::string>> backEdges;
};

flowSnapshot buildFlowSnapshot(const Graph& g);
bool isWalkEdge(std::string_view type);

// ---- flow validation ----
base::Status validateGuardText(std::string_view guard);
base::Status checkClassGuards(const flowSnapshot& s);
struct iv {
  int64_t lo = 1;
  int64_t hi = INT64_MAX;
};
std::vector<iv> ivIntersect(const std::vector<iv>& a, const std::vector<iv>& b);
std::string firstClassClause(std::string_view guard);
struct NodeIDKind {
  std::string ID;
  std::string Kind;
};
base::Status checkDecisionBranches(const std::vector<NodeIDKind>& nodes,
                                   const std::vector<Edge>& edges);
base::Status checkDecisionBranchesSnapshot(const flowSnapshot& s);
base::Status validateDecisionNodeConfig(const NodeYAML& node);
// Known decision facts and what they mean.
const std::map<std::string, std::string>& DecisionFacts();

// ---- route validation ----
// The checks a host supplies for strict validation.
struct StrictValidation {
  std::function<base::Status(RouteScriptSpec)> CheckRouteScript;
};
base::Status validateRouteEvaluators(const LoopSpec& spec, const StrictValidation& opts);
base::Status checkRouteEvaluatorsSnapshot(const flowSnapshot& s);
base::Status checkRouteEdgeStructure(const Edge& e, std::string_view from_kind,
                                     std::string_view to_kind);
base::Status checkRouteEvaluatorConfig(const RouteEvaluator& r, const StrictValidation& opts);
base::Status checkRouteScriptSpec(std::string_view cmd, const std::vector<std::string>& args,
                                  std::string_view dir, int timeout_s);
base::Status checkRouteOtherwise(const std::vector<Edge>& edges);
// Whether the guard can accept a success, and a failure.
std::pair<bool, bool> guardOutcomes(std::string_view guard);

// ---- failure ledger ----
std::string boundFailureLedger(std::string_view ledger);

// ---- route evaluation ----
inline constexpr std::string_view RouteKindFunction = "function";
inline constexpr std::string_view RouteKindScript = "script";

struct RouteScriptRequest {
  std::string NodeID;
  std::string From;
  std::string To;
  RouteScriptSpec Script;
  std::string Context;
};

struct RouteScriptResult {
  int ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
};

// The error of a failed route evaluation; find it with err.As<routeEvaluationError>().
struct routeEvaluationError : base::ErrorDetail {
  std::string From, To, Kind;
};
base::Error makeRouteEvaluationError(std::string from, std::string to, std::string kind,
                                     const base::Error& cause);

std::vector<Edge> routeEvaluationOrder(const std::vector<Edge>& edges);
std::string clampHeadTail(std::string_view text, size_t limit);
std::string routeContextOutputs(const nlohmann::json& blackboard, const std::string& node_id);
std::string routeScriptSHA256(const RouteScriptSpec* spec);
bool isFailureEdge(const Edge& e);

}  // namespace tessivane::agentloop
