#include "internal/agentloop/flow_graph.h"

#include <algorithm>
#include <optional>

#include "internal/agentloop/flow_guards.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
bool isWalkEdge(std::string_view type) {
  return type == EdgeDependency || type == EdgeData || type == EdgeOnFailure;
}

flowSnapshot buildFlowSnapshot(const Graph& g) {
  flowSnapshot s;
  for (const auto& n : g.NodesSorted()) {
    s.kinds[n->ID] = n->Kind;
    if (n->Kind == KindStart) s.starts.push_back(n->ID);
    if (n->Kind == KindEnd) s.ends.push_back(n->ID);
  }
  s.allEdges = g.EdgesCopy();
  for (const auto& e : s.allEdges)
    if (isWalkEdge(e.Type)) s.adj[e.From].push_back(e);
  for (auto& [_, list] : s.adj)
    std::stable_sort(list.begin(), list.end(), [](const Edge& a, const Edge& b) {
      return std::tie(a.To, a.Type, a.Condition) < std::tie(b.To, b.Type, b.Condition);
    });
  s.backEdges = computeBackEdges(s);
  return s;
}

namespace {

// Depth-first search with three states; calls onBack for an edge into the current path.
template <typename OnBack>
void dfsFrom(const flowSnapshot& s, const std::string& root, std::map<std::string, int>& state,
             OnBack&& onBack) {
  struct Frame {
    std::string id;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  state[root] = 1;
  stack.push_back({root, 0});
  while (!stack.empty()) {
    auto& top = stack.back();
    auto it = s.adj.find(top.id);
    if (it == s.adj.end() || top.next >= it->second.size()) {
      state[top.id] = 2;
      stack.pop_back();
      continue;
    }
    const Edge& e = it->second[top.next++];
    int st = state.count(e.To) ? state[e.To] : 0;
    if (st == 0) {
      state[e.To] = 1;
      stack.push_back({e.To, 0});
    } else if (st == 1) {
      onBack(e);
    }
  }
}

}  // namespace

std::set<std::pair<std::string, std::string>> computeBackEdges(const flowSnapshot& s) {
  std::set<std::pair<std::string, std::string>> out;
  std::map<std::string, int> state;
  for (const auto& start : s.starts)
    if (!state.count(start))
      dfsFrom(s, start, state, [&](const Edge& e) { out.insert({e.From, e.To}); });
  return out;
}

std::vector<Edge> routeEvaluationOrder(const std::vector<Edge>& adjacency) {
  std::vector<Edge> routed, plain;
  for (const auto& e : adjacency) (e.Route ? routed : plain).push_back(e);
  std::stable_sort(routed.begin(), routed.end(), [](const Edge& a, const Edge& b) {
    if (a.Route->Order != b.Route->Order) return a.Route->Order < b.Route->Order;
    return a.To < b.To;
  });
  routed.insert(routed.end(), plain.begin(), plain.end());
  return routed;
}

base::Status checkFlowTraversals(const flowSnapshot& s) {
  if (s.starts.empty())
    return base::Fail("agentloop: a flow must have exactly 1 start node, has 0");
  const std::string& start = s.starts[0];
  auto q = [](const std::string& v) { return base::Quote(v); };

  // Reach.
  std::set<std::string> reached{start};
  std::vector<std::string> stack{start};
  while (!stack.empty()) {
    auto id = stack.back();
    stack.pop_back();
    auto it = s.adj.find(id);
    if (it == s.adj.end()) continue;
    for (const auto& e : it->second)
      if (reached.insert(e.To).second) stack.push_back(e.To);
  }
  if (std::none_of(s.ends.begin(), s.ends.end(),
                   [&](const std::string& id) { return reached.count(id); }))
    return base::Fail("agentloop: no end node is reachable from start " + q(start));
  for (const auto& [id, _] : s.kinds)
    if (!reached.count(id))
      return base::Fail("agentloop: node " + q(id) +
                        " is unreachable from start — connect it into the flow or remove it");

  // Termination: backwards over escape edges from every terminal.
  std::map<std::string, std::vector<std::string>> escapesInto;
  for (const auto& [from, list] : s.adj)
    for (const auto& e : list)
      if (!e.Route && !guardIsCountBounded(effectiveGuard(e))) escapesInto[e.To].push_back(e.From);
  std::set<std::string> escapes;
  for (const auto& [id, kind] : s.kinds) {
    if (!IsTerminal(kind) || !escapes.insert(id).second) continue;
    std::vector<std::string> work{id};
    while (!work.empty()) {
      auto cur = work.back();
      work.pop_back();
      for (const auto& from : escapesInto[cur])
        if (escapes.insert(from).second) work.push_back(from);
    }
  }
  for (const auto& [id, _] : s.kinds)
    if (!escapes.count(id))
      return base::Fail("agentloop: node " + q(id) +
                        " can exhaust its retry budget and get stuck — add an exhausted-case "
                        "edge to a terminal (e.g. `visits >= N` to a Failed node) so every path "
                        "is guaranteed to terminate");

  // Bounded cycles.
  std::map<std::string, int> state;
  std::optional<base::Error> cycleErr;
  auto onBack = [&](const Edge& e) {
    if (cycleErr) return;
    auto guard = effectiveGuard(e);
    if (!guardIsCountBounded(guard))
      cycleErr = base::Error("agentloop: back-edge " + e.From + "->" + e.To +
                             " closes a cycle but its guard " + q(guard) +
                             " is not count-bounded (add `visits < N`, or `class_visits < N` on "
                             "triage)");
  };
  dfsFrom(s, start, state, onBack);
  for (const auto& [id, _] : s.kinds)
    if (!cycleErr && !state.count(id)) dfsFrom(s, id, state, onBack);
  if (cycleErr) return base::Fail(*cycleErr);
  return base::Ok();
}

}  // namespace tessivane::agentloop
