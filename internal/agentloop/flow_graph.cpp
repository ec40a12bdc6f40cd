#include "internal/agentloop/flow_graph.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>

#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

bool traversable(std::string_view type) {
  return type == EdgeDependency || type == EdgeData || type == EdgeOnFailure;
}

struct Comparison {
  std::string var, op;
  int64_t n = 0;
};

std::optional<Comparison> parseComparison(std::string_view clause, base::Status* err) {
  static const char* ops[] = {"<=", ">=", "==", "!=", "<", ">"};
  for (const char* op : ops) {
    auto pos = clause.find(op);
    if (pos == std::string_view::npos) continue;
    Comparison c;
    c.var = std::string(base::TrimSpace(clause.substr(0, pos)));
    c.op = op;
    auto rhs = base::TrimSpace(clause.substr(pos + std::string_view(op).size()));
    auto [p, ec] = std::from_chars(rhs.data(), rhs.data() + rhs.size(), c.n);
    if (rhs.empty() || ec != std::errc() || p != rhs.data() + rhs.size()) {
      if (c.var == "class" || c.var == "decision") return c;  // a word comparison
      if (err)
        *err = base::Fail("agentloop: guard " + base::Quote(clause) +
                          ": right side must be an integer");
      return std::nullopt;
    }
    return c;
  }
  return std::nullopt;
}

bool isCountClause(std::string_view clause) {
  auto c = parseComparison(clause, nullptr);
  return c && (c->var == "visits" || c->var == "class_visits") && (c->op == "<" || c->op == "<=");
}

base::Status validateGuardText(const std::string& guard) {
  auto t = std::string(base::TrimSpace(guard));
  if (t.empty()) return base::Ok();
  ASSIGN_OR_RETURN(auto alts, guardAlternatives(t));
  for (const auto& alt : alts)
    for (const auto& clause : alt) {
      if (clause == "always" || clause == "failed" || clause == "passed") continue;
      base::Status err = base::Ok();
      auto c = parseComparison(clause, &err);
      if (!err) return err;
      if (!c)
        return base::Fail("agentloop: guard " + base::Quote(clause) + ": unknown clause");
      if (c->var == "class" || c->var == "decision") {
        if (c->op != "==" && c->op != "!=")
          return base::Fail("agentloop: guard " + base::Quote(clause) + ": use == or !=");
        continue;
      }
      if (c->var != "visits" && c->var != "class_visits")
        return base::Fail("agentloop: unknown guard variable " + base::Quote(c->var) +
                          " (only `visits`, `class_visits`, `class`, and `decision` are "
                          "supported)");
    }
  return base::Ok();
}

}  // namespace

std::string effectiveGuard(const Edge& e) {
  auto c = std::string(base::TrimSpace(e.Condition));
  if (!c.empty()) return c;
  return e.Type == EdgeOnFailure ? "failed" : "passed";
}

base::Result<std::vector<std::vector<std::string>>> guardAlternatives(const std::string& guard) {
  std::vector<std::vector<std::string>> out;
  for (auto alt : base::Split(guard, "||")) {
    std::vector<std::string> clauses;
    for (auto clause : base::Split(alt, "&&")) {
      auto t = base::TrimSpace(clause);
      if (t.empty()) return base::Fail("agentloop: guard " + base::Quote(guard) + ": empty clause");
      clauses.emplace_back(t);
    }
    out.push_back(std::move(clauses));
  }
  return out;
}

bool guardIsCountBounded(const std::string& guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts)
    if (std::none_of(alt.begin(), alt.end(), isCountClause)) return false;
  return true;
}

bool guardRequiresSuccess(const std::string& guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts)
    if (std::find(alt.begin(), alt.end(), "passed") == alt.end()) return false;
  return true;
}

flowSnapshot flowSnapshotOf(const Graph& g) {
  flowSnapshot s;
  for (const auto& n : g.NodesSorted()) {
    s.kinds[n->ID] = n->Kind;
    if (n->Kind == KindStart) s.starts.push_back(n->ID);
    if (n->Kind == KindEnd) s.ends.push_back(n->ID);
  }
  s.allEdges = g.EdgesCopy();
  for (const auto& e : s.allEdges)
    if (traversable(e.Type)) s.adj[e.From].push_back(e);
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

base::Status checkDecisionBranches(const std::vector<std::pair<std::string, std::string>>& nodes,
                                   const std::vector<Edge>& edges) {
  std::map<std::string, std::set<std::string>> wired;
  std::vector<std::string> decisions;
  for (const auto& [id, kind] : nodes)
    if (kind == "decision") decisions.push_back(id), wired[id];
  if (decisions.empty()) return base::Ok();
  for (const auto& e : edges) {
    if (!wired.count(e.From) || e.Type == EdgeOnFailure) continue;
    auto guard = effectiveGuard(e);
    ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
    for (const auto& alt : alts) {
      size_t decisionClauses = 0;
      for (const auto& clause : alt) {
        auto c = parseComparison(clause, nullptr);
        if (!c || c->var != "decision") continue;
        ++decisionClauses;
        std::string word(base::TrimSpace(clause.substr(clause.find(c->op) + c->op.size())));
        if (c->op == "==") wired[e.From].insert(word);
        else wired[e.From].insert(word == "match" ? "default" : "match");
      }
      if (decisionClauses != 0 && decisionClauses != alt.size())
        return base::Fail("agentloop: decision node " + base::Quote(e.From) +
                          " has a branch guarded by " + base::Quote(guard) +
                          "; a decision branch is selected by its outcome alone, so both "
                          "outcomes stay reachable on every visit");
    }
  }
  for (const auto& id : decisions)
    for (const char* outcome : {"match", "default"})
      if (!wired[id].count(outcome))
        return base::Fail("agentloop: decision node " + base::Quote(id) + " has no " +
                          base::Quote(outcome) +
                          " branch; both outcomes must be wired or the token strands when the "
                          "fact is " +
                          (std::string_view(outcome) == "match" ? "true" : "false"));
  return base::Ok();
}

base::Status checkDecisionBranchesSnapshot(const flowSnapshot* s) {
  if (!s) return base::Ok();
  std::vector<std::pair<std::string, std::string>> nodes(s->kinds.begin(), s->kinds.end());
  return checkDecisionBranches(nodes, s->allEdges);
}

base::Status Graph::CheckFlow() const {
  const flowSnapshot s = flowSnapshotOf(*this);
  auto q = [](const std::string& v) { return base::Quote(v); };
  for (const auto& e : s.allEdges)
    if (e.Type == EdgeValidates)
      return base::Fail("agentloop: flow edge " + e.From + "->" + e.To +
                        " uses dependency-graph-only " + q(std::string(EdgeValidates)) +
                        " — use an executable dependency edge for the visible success route");
  if (s.starts.size() != 1)
    return base::Fail("agentloop: a flow must have exactly 1 start node, has " +
                      std::to_string(s.starts.size()));
  if (s.ends.empty()) return base::Fail("agentloop: a flow must have at least 1 end node");
  const std::string& start = s.starts[0];
  for (const auto& [from, list] : s.adj) {
    auto k = s.kinds.find(from);
    if (k == s.kinds.end()) return base::Fail("agentloop: flow edge from unknown node " + q(from));
    if (IsTerminal(k->second))
      return base::Fail("agentloop: terminal node " + q(from) + " (" + k->second +
                        ") must not have outgoing edges");
    for (const auto& e : list) {
      if (!s.kinds.count(e.To)) return base::Fail("agentloop: flow edge to unknown node " + q(e.To));
      if (e.To == start)
        return base::Fail("agentloop: start node " + q(start) + " must not be an edge target");
    }
  }
  std::map<std::pair<std::string, std::string>, std::vector<const Edge*>> pairs;
  for (const auto& [from, list] : s.adj)
    for (const auto& e : list) {
      if (e.From == e.To)
        return base::Fail("agentloop: node " + q(e.From) +
                          " has a self-loop — a loop must pass through other nodes, not point at "
                          "itself");
      auto& at = pairs[{e.From, e.To}];
      if (!at.empty())
        return base::Fail("agentloop: duplicate edge " + e.From + "->" + e.To +
                          " — only one edge (one reason) may connect two nodes in a direction; "
                          "branch to distinct nodes instead");
      at.push_back(&e);
    }
  for (const auto& [key, list] : pairs) {
    if (key.first > key.second) continue;
    auto other = pairs.find({key.second, key.first});
    if (other == pairs.end()) continue;
    bool a = list[0]->Type == EdgeOnFailure, b = other->second[0]->Type == EdgeOnFailure;
    if (a == b)
      return base::Fail("agentloop: " + key.first + "->" + key.second + " and " + key.second +
                        "->" + key.first +
                        " form a bidirectional pair — flows are single-direction; route a loop "
                        "through a third node (or make exactly one direction an on_failure edge)");
  }
  for (const auto& [from, list] : s.adj)
    for (const auto& e : list)
      if (auto st = validateGuardText(effectiveGuard(e)); !st)
        return base::Fail(base::Wrap(st.error(), "agentloop: edge " + e.From + "->" + e.To));
  TRY_STATUS(checkDecisionBranchesSnapshot(&s));
  for (const auto& [from, list] : s.adj)
    for (const auto& e : list) {
      auto k = s.kinds.find(e.To);
      if (k == s.kinds.end() || k->second != KindEnd) continue;
      if (e.Type == EdgeOnFailure || e.FromPort == "failure" || e.FromPort == "fail")
        return base::Fail("agentloop: failure edge " + e.From + "->" + e.To +
                          " targets Done — route failures to recovery or the Failed terminal");
      if (!guardRequiresSuccess(effectiveGuard(e)))
        return base::Fail("agentloop: edge " + e.From + "->" + e.To +
                          " can target Done without a `passed` guard — route non-success "
                          "outcomes to recovery or the Failed terminal");
    }
  TRY_STATUS(CheckEdgePortSemantics());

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
