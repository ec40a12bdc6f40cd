// Flow graphs: the snapshot the flow check and the flow walk work on, the traversals of the flow
// check (reach, guaranteed termination, bounded cycles), the back edges, the order in which a
// node's outgoing edges are tried, and the guard words these rely on.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct flowSnapshot {
  std::map<std::string, std::string> kinds;
  // Outgoing "dependency", "data" and "on_failure" edges, sorted by target, type, condition.
  std::map<std::string, std::vector<Edge>> adj;
  std::vector<Edge> allEdges;
  std::vector<std::string> starts;  // sorted
  std::vector<std::string> ends;    // sorted
  std::set<std::pair<std::string, std::string>> backEdges;
};

// Built under the graph's read lock.
flowSnapshot buildFlowSnapshot(const Graph& g);
std::set<std::pair<std::string, std::string>> computeBackEdges(const flowSnapshot& s);

// The edges routed by an evaluator first (by order, then target), then the others in adjacency
// order.
std::vector<Edge> routeEvaluationOrder(const std::vector<Edge>& adjacency);

// The trimmed condition, or "failed" on an "on_failure" edge and "passed" on any other.
std::string effectiveGuard(const Edge& e);
// Alternatives ("||") of clauses ("&&"), each trimmed.
using GuardAlternatives = std::vector<std::vector<std::string>>;
base::Result<GuardAlternatives> guardAlternatives(std::string_view guard);
// Every alternative compares visits or class_visits with "<" or "<=".
bool guardIsCountBounded(std::string_view guard);
// Every alternative holds the clause "passed".
bool guardRequiresSuccess(std::string_view guard);
// Every clause is a status keyword, a class clause, a decision clause or a count comparison.
base::Status validateGuardText(std::string_view guard);
// The first clause beginning with "class", or "".
std::string firstClassClause(std::string_view guard);

// An inclusive interval of visit counts.
struct iv {
  int64_t lo = 1;
  int64_t hi = INT64_MAX;
};
// The non-empty intersections of two interval lists, sorted by lower bound.
std::vector<iv> ivIntersect(const std::vector<iv>& a, const std::vector<iv>& b);
// Guards on the outgoing edges of every node parse; class routing (triage nodes only) covers
// every known error class at every count exactly once.
base::Status checkClassGuards(const flowSnapshot& s);

// Route evaluators: where one may stand on an edge, whether a node with routed edges has a plain
// edge for each outcome they cover, and both checks over a flow graph.
base::Status checkRouteEdgeStructure(const Edge& e, std::string_view from_kind,
                                     std::string_view to_kind);
base::Status checkRouteEvaluatorConfig(const RouteEvaluator& r, const StrictValidation& opts);
base::Status checkRouteScriptSpec(std::string_view cmd, const std::vector<std::string>& args,
                                  std::string_view dir, int timeout_s);
// The route evaluators of an authored loop or flow.
base::Status validateRouteEvaluators(const LoopSpec& spec, const StrictValidation& opts);
// Whether a guard can accept a success, and a failure.
std::pair<bool, bool> guardOutcomes(std::string_view guard);
base::Status checkRouteOtherwise(const std::vector<Edge>& edges);
base::Status checkRouteEvaluatorsSnapshot(const flowSnapshot& s);

// Both outcomes of every decision node are wired.
struct NodeIDKind {
  std::string ID;
  std::string Kind;
};
base::Status checkDecisionBranches(const std::vector<NodeIDKind>& nodes,
                                   const std::vector<Edge>& edges);
base::Status checkDecisionBranchesSnapshot(const flowSnapshot& s);
// A decision node has a known `when` fact and no other setting.
base::Status validateDecisionNodeConfig(const NodeYAML& node);
// Known decision facts and what they mean.
const std::map<std::string, std::string>& DecisionFacts();

}  // namespace tessivane::agentloop
