// Flow graphs: the snapshot the flow check and the flow walk work on, the back edges, the
// traversals of the flow check (reach, guaranteed termination, bounded cycles) and the order in
// which a node's outgoing edges are tried.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// The view of a flow graph taken once per walk and once per check.
struct flowSnapshot {
  std::map<std::string, NodeKind> kinds;
  // Outgoing "dependency", "data" and "on_failure" edges, sorted by target, type, condition.
  std::map<std::string, std::vector<Edge>> adj;
  std::vector<Edge> allEdges;       // every edge, in stored order
  std::vector<std::string> starts;  // sorted
  std::vector<std::string> ends;    // sorted
  std::set<std::pair<std::string, std::string>> backEdges;
};

// Whether the walk and the flow check follow edges of this type: "dependency", "data" and
// "on_failure".
bool isWalkEdge(std::string_view type);

// Built under the graph's read lock.
flowSnapshot buildFlowSnapshot(const Graph& g);
std::set<std::pair<std::string, std::string>> computeBackEdges(const flowSnapshot& s);

// The traversals of the flow check, run after its structural checks: an end is reachable from
// the start and every node is reached; every node can reach a terminal over edges that are
// neither count-bounded nor routed; every edge closing a cycle is count-bounded.
base::Status checkFlowTraversals(const flowSnapshot& s);

// The edges routed by an evaluator first (by order, then target), then the others in adjacency
// order.
std::vector<Edge> routeEvaluationOrder(const std::vector<Edge>& adjacency);

}  // namespace tessivane::agentloop
