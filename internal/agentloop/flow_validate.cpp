// Flow graph validation: structure, guards and class routing, decision branches and route
// evaluators.
#include <algorithm>
#include <functional>

#include "internal/agentloop/flow_guards.h"
#include "internal/agentloop/flow_run.h"
#include "internal/agentloop/route_functions.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr int64_t kMaxCount = INT64_MAX;

std::string EdgeName(const Edge& e) { return e.From + "->" + e.To; }

base::Error EdgeErr(const Edge& e, const base::Error& cause) {
  return base::WrapAs(cause, "agentloop: edge " + EdgeName(e) + ": " + cause.message());
}

// One alternative of a guard on a class-scoped node.
struct classEdge {
  Edge edge;
  std::set<std::string> classes;
  std::vector<iv> ivs;
  std::string counter;
};

base::Result<classEdge> analyzeClassAlternative(const Edge& e, const std::string& guard,
                                                const std::vector<std::string>& alt) {
  classEdge out{e, knownErrClasses(), {iv{1, kMaxCount}}, ""};
  for (const auto& clause : alt) {
    if (clause == "always" || clause == "failed" || clause == "passed")
      return base::Fail("agentloop: edge " + EdgeName(e) + ": guard " + base::Quote(guard) +
                        " mixes a status keyword with class routing — class-routed edges must "
                        "use only `class` and `visits` clauses");
    if (auto k = parseClassClause(clause); k.is) {
      if (k.err) return base::Fail(*k.err);
      if (k.op == "==") {
        const bool had = out.classes.count(k.value) > 0;
        out.classes.clear();
        if (had) out.classes.insert(k.value);
      } else {
        out.classes.erase(k.value);
      }
      continue;
    }
    ASSIGN_OR_RETURN(auto cmp, parseComparison(clause));
    if (cmp.variable != "visits" && cmp.variable != "class_visits")
      return base::Fail("agentloop: edge " + EdgeName(e) + ": unknown guard variable " +
                        base::Quote(cmp.variable));
    if (!out.counter.empty() && out.counter != cmp.variable)
      return base::Fail("agentloop: edge " + EdgeName(e) + ": guard " + base::Quote(guard) +
                        " mixes recovery counters `" + out.counter + "` and `" + cmp.variable +
                        "`");
    out.counter = cmp.variable;
    const int64_t n = cmp.value;
    auto dec = [](int64_t v) { return v == INT64_MIN ? v : v - 1; };
    auto inc = [](int64_t v) { return v == INT64_MAX ? v : v + 1; };
    std::vector<iv> with;
    if (cmp.op == "<") with = {{1, dec(n)}};
    else if (cmp.op == "<=") with = {{1, n}};
    else if (cmp.op == ">") with = {{inc(n), kMaxCount}};
    else if (cmp.op == ">=") with = {{n, kMaxCount}};
    else if (cmp.op == "==") with = {{n, n}};
    else with = {{1, dec(n)}, {inc(n), kMaxCount}};
    out.ivs = ivIntersect(out.ivs, with);
  }
  if (out.classes.empty())
    return base::Fail("agentloop: edge " + EdgeName(e) + ": guard " + base::Quote(guard) +
                      " accepts no class at all (its class clauses contradict)");
  if (out.ivs.empty())
    return base::Fail("agentloop: edge " + EdgeName(e) + ": guard " + base::Quote(guard) +
                      " is unsatisfiable (its visits clauses exclude every count)");
  return out;
}

base::Result<std::vector<classEdge>> analyzeClassEdge(const Edge& e) {
  const std::string guard = effectiveGuard(e);
  ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
  std::vector<classEdge> out;
  for (const auto& alt : alts) {
    ASSIGN_OR_RETURN(auto a, analyzeClassAlternative(e, guard, alt));
    out.push_back(std::move(a));
  }
  return out;
}

bool IsClassScoped(const std::vector<Edge>& edges) {
  for (const auto& e : edges) {
    const std::string g = effectiveGuard(e);
    const std::string first = firstClassClause(g);
    if (!first.empty() && parseClassClause(first).is) return true;
    auto alts = guardAlternatives(g);
    if (!alts) continue;
    for (const auto& alt : *alts)
      for (const auto& c : alt)
        if (auto cmp = parseComparison(c); cmp && cmp->variable == "class_visits") return true;
  }
  return false;
}

}  // namespace

std::vector<iv> ivIntersect(const std::vector<iv>& a, const std::vector<iv>& b) {
  std::vector<iv> out;
  for (const auto& x : a)
    for (const auto& y : b) {
      iv r{std::max(x.lo, y.lo), std::min(x.hi, y.hi)};
      if (r.lo <= r.hi && r.lo > 0) out.push_back(r);
    }
  std::stable_sort(out.begin(), out.end(), [](const iv& l, const iv& r) { return l.lo < r.lo; });
  return out;
}

std::string firstClassClause(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts) return "";
  for (const auto& alt : *alts)
    for (const auto& c : alt)
      if (c.starts_with("class")) return c;
  return "";
}

base::Status validateGuardText(std::string_view guard) {
  if (base::TrimSpace(guard).empty()) return base::Ok();
  ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
  for (const auto& alt : alts) {
    for (const auto& clause : alt) {
      if (clause == "always" || clause == "failed" || clause == "passed") continue;
      if (auto k = parseClassClause(clause); k.is) {
        if (k.err) return base::Fail(*k.err);
        continue;
      }
      if (auto d = parseDecisionClause(clause); d.is) {
        if (d.err) return base::Fail(*d.err);
        continue;
      }
      ASSIGN_OR_RETURN(auto cmp, parseComparison(clause));
      if (cmp.variable != "visits" && cmp.variable != "class_visits")
        return base::Fail("agentloop: unknown guard variable " + base::Quote(cmp.variable) +
                          " (only `visits`, `class_visits`, `class`, and `decision` are "
                          "supported)");
    }
  }
  return base::Ok();
}

base::Status checkClassGuards(const flowSnapshot& s) {
  for (const auto& [node, edges] : s.adj) {
    for (const auto& e : edges)
      if (auto st = validateGuardText(effectiveGuard(e)); !st) return base::Fail(EdgeErr(e, st.error()));
    if (!IsClassScoped(edges)) continue;
    auto kit = s.kinds.find(node);
    const std::string kind = kit == s.kinds.end() ? "" : kit->second;
    if (kind != "triage")
      return base::Fail("agentloop: node " + base::Quote(node) + " (" + kind +
                        ") uses class-scoped guards on its outgoing edges, but only a triage node "
                        "stamps and counts error classes — route failures into an Error Triage "
                        "node and put the class guards on ITS outgoing edges");
    std::vector<classEdge> all;
    std::string counter;
    for (const auto& e : edges) {
      ASSIGN_OR_RETURN(auto alts, analyzeClassEdge(e));
      for (auto& a : alts) {
        if (!a.counter.empty()) {
          if (!counter.empty() && counter != a.counter)
            return base::Fail("agentloop: node " + base::Quote(node) +
                              " mixes recovery counters `" + counter + "` and `" + a.counter +
                              "`; use one counter consistently on all class routes");
          counter = a.counter;
        }
        all.push_back(std::move(a));
      }
    }
    const std::string cname = counter.empty() ? "visits" : counter;
    for (const auto& k : knownErrClasses()) {
      std::vector<iv> got;
      for (const auto& a : all)
        if (a.classes.count(k)) got.insert(got.end(), a.ivs.begin(), a.ivs.end());
      if (got.empty())
        return base::Fail("agentloop: node " + base::Quote(node) +
                          ": class routing is not exhaustive — no outgoing edge handles `class == " +
                          k + "` (classes: " + knownErrClassList() + ")");
      std::stable_sort(got.begin(), got.end(), [](const iv& l, const iv& r) { return l.lo < r.lo; });
      const std::string head = "agentloop: node " + base::Quote(node) + ": `class == " + k + "` ";
      if (got[0].lo != 1)
        return base::Fail(head + "has no route for " + cname + " < " + std::to_string(got[0].lo));
      for (size_t i = 1; i < got.size(); ++i) {
        const int64_t h = got[i - 1].hi, l = got[i].lo;
        if (h < l - 1)
          return base::Fail(head + "has no route for " + cname + " == " + std::to_string(h + 1) +
                            " — add an edge covering the gap");
        if (h >= l)
          return base::Fail(head + "routes overlap at " + cname + " == " + std::to_string(l) +
                            " — class routes must be mutually exclusive (first-match order is "
                            "sorted, not authored)");
      }
      if (got.back().hi != kMaxCount)
        return base::Fail(head + "has no route for " + cname + " > " +
                          std::to_string(got.back().hi) +
                          " — add an unbounded edge for the exhausted case");
    }
  }
  return base::Ok();
}

const std::map<std::string, std::string>& DecisionFacts() {
  static const std::map<std::string, std::string> facts = {
      {"contract.ui_required", "the scope's sealed contract carries a UI proof clause"},
      {"verify.clean", "the last verify card in this scope certified its change set"},
      {"memory.recalled", "the recall card found prior project memory for this goal"},
      {"agent.rule_disputed",
       "a coding-agent card reported that the rule it was asked to fix is wrong, and no card "
       "changed the workspace"},
  };
  return facts;
}

base::Status checkDecisionBranches(const std::vector<NodeIDKind>& nodes,
                                   const std::vector<Edge>& edges) {
  std::map<std::string, std::set<std::string>> wired;
  for (const auto& n : nodes)
    if (n.Kind == "decision") wired[n.ID];
  if (wired.empty()) return base::Ok();
  for (const auto& e : edges) {
    auto it = wired.find(e.From);
    if (it == wired.end() || e.Type == EdgeOnFailure) continue;
    const std::string guard = effectiveGuard(e);
    ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
    for (const auto& alt : alts) {
      size_t decisions = 0;
      for (const auto& c : alt)
        if (parseDecisionClause(c).is) ++decisions;
      if (decisions != 0 && decisions != alt.size())
        return base::Fail("agentloop: decision node " + base::Quote(e.From) +
                          " has a branch guarded by " + base::Quote(guard) +
                          "; a decision branch is selected by its outcome alone, so both outcomes "
                          "stay reachable on every visit");
      for (const auto& c : alt) {
        auto d = parseDecisionClause(c);
        if (!d.is) continue;
        if (d.err) return base::Fail(*d.err);
        if (d.op == "==") it->second.insert(d.value);
        else it->second.insert(d.value == "match" ? "default" : "match");
      }
    }
  }
  for (const auto& [id, outs] : wired) {
    for (std::string_view o : {"match", "default"})
      if (!outs.count(std::string(o)))
        return base::Fail("agentloop: decision node " + base::Quote(id) + " has no " +
                          base::Quote(o) + " branch; both outcomes must be wired or the token "
                          "strands when the fact is " + (o == "match" ? "true" : "false"));
  }
  return base::Ok();
}

base::Status checkDecisionBranchesSnapshot(const flowSnapshot& s) {
  std::vector<NodeIDKind> nodes;
  for (const auto& [id, kind] : s.kinds) nodes.push_back({id, kind});
  return checkDecisionBranches(nodes, s.allEdges);
}

base::Status validateDecisionNodeConfig(const NodeYAML& node) {
  std::string facts;
  for (const auto& [f, _] : DecisionFacts()) facts += (facts.empty() ? "" : ", ") + f;
  std::string when;
  if (node.Extra.is_object()) {
    auto it = node.Extra.find("when");
    if (it != node.Extra.end() && it->is_string()) when = std::string(base::TrimSpace(it->get<std::string>()));
  }
  if (when.empty())
    return base::Fail("agentloop: decision node " + base::Quote(node.ID) + " needs a `when` fact (" +
                      facts + ")");
  std::string fact = when.starts_with("!") ? when.substr(1) : when;
  if (!DecisionFacts().count(fact))
    return base::Fail("agentloop: decision node " + base::Quote(node.ID) + " branches on " +
                      base::Quote(when) + ", which nothing produces (known facts: " + facts + ")");
  if (node.Extra.is_object())
    for (auto it = node.Extra.begin(); it != node.Extra.end(); ++it)
      if (it.key() != "when")
        return base::Fail("agentloop: decision node " + base::Quote(node.ID) +
                          " has unknown setting " + base::Quote(it.key()) + " (only `when`)");
  return base::Ok();
}

base::Status Graph::CheckFlow() const {
  const flowSnapshot s = buildFlowSnapshot(*this);
  for (const auto& e : s.allEdges)
    if (e.Type == EdgeValidates)
      return base::Fail("agentloop: flow edge " + EdgeName(e) + " uses dependency-graph-only " +
                        base::Quote("validates") +
                        " — use an executable dependency edge for the visible success route");
  if (s.starts.size() != 1)
    return base::Fail("agentloop: a flow must have exactly 1 start node, has " +
                      std::to_string(s.starts.size()));
  if (s.ends.empty()) return base::Fail("agentloop: a flow must have at least 1 end node");
  const std::string start = s.starts[0];
  auto kindOf = [&](const std::string& id) -> std::string {
    auto it = s.kinds.find(id);
    return it == s.kinds.end() ? "" : it->second;
  };
  for (const auto& [from, edges] : s.adj) {
    if (!s.kinds.count(from)) return base::Fail("agentloop: flow edge from unknown node " + base::Quote(from));
    if (IsTerminal(kindOf(from)))
      return base::Fail("agentloop: terminal node " + base::Quote(from) + " (" + kindOf(from) +
                        ") must not have outgoing edges");
    for (const auto& e : edges) {
      if (!s.kinds.count(e.To)) return base::Fail("agentloop: flow edge to unknown node " + base::Quote(e.To));
      if (e.To == start)
        return base::Fail("agentloop: start node " + base::Quote(start) + " must not be an edge target");
    }
  }
  std::set<std::pair<std::string, std::string>> pairs;
  std::map<std::pair<std::string, std::string>, std::string> pairType;
  for (const auto& [from, edges] : s.adj) {
    for (const auto& e : edges) {
      if (e.From == e.To)
        return base::Fail("agentloop: node " + base::Quote(e.From) +
                          " has a self-loop — a loop must pass through other nodes, not point at "
                          "itself");
      if (!pairs.insert({e.From, e.To}).second)
        return base::Fail("agentloop: duplicate edge " + EdgeName(e) +
                          " — only one edge (one reason) may connect two nodes in a direction; "
                          "branch to distinct nodes instead");
      pairType[{e.From, e.To}] = e.Type;
    }
  }
  for (const auto& [p, type] : pairType) {
    auto back = pairType.find({p.second, p.first});
    if (back == pairType.end() || p.first > p.second) continue;
    if ((type == EdgeOnFailure) == (back->second == EdgeOnFailure))
      return base::Fail("agentloop: " + p.first + "->" + p.second + " and " + p.second + "->" +
                        p.first +
                        " form a bidirectional pair — flows are single-direction; route a loop "
                        "through a third node (or make exactly one direction an on_failure edge)");
  }
  TRY_STATUS(checkClassGuards(s));
  TRY_STATUS(checkDecisionBranchesSnapshot(s));
  TRY_STATUS(checkRouteEvaluatorsSnapshot(s));
  for (const auto& [from, edges] : s.adj) {
    for (const auto& e : edges) {
      if (kindOf(e.To) != KindEnd) continue;
      if (e.Type == EdgeOnFailure || e.FromPort == "failure" || e.FromPort == "fail")
        return base::Fail("agentloop: failure edge " + EdgeName(e) +
                          " targets Done — route failures to recovery or the Failed terminal");
      if (!guardRequiresSuccess(effectiveGuard(e)))
        return base::Fail("agentloop: edge " + EdgeName(e) +
                          " can target Done without a `passed` guard — route non-success "
                          "outcomes to recovery or the Failed terminal");
    }
  }
  TRY_STATUS(CheckEdgePortSemantics());
  // Reachability.
  std::set<std::string> seen{start};
  std::vector<std::string> work{start};
  while (!work.empty()) {
    auto id = work.back();
    work.pop_back();
    auto it = s.adj.find(id);
    if (it == s.adj.end()) continue;
    for (const auto& e : it->second)
      if (seen.insert(e.To).second) work.push_back(e.To);
  }
  bool end_reached = false;
  for (const auto& id : s.ends) end_reached = end_reached || seen.count(id);
  if (!end_reached)
    return base::Fail("agentloop: no end node is reachable from start " + base::Quote(start));
  for (const auto& [id, _] : s.kinds)
    if (!seen.count(id))
      return base::Fail("agentloop: node " + base::Quote(id) +
                        " is unreachable from start — connect it into the flow or remove it");
  // Guaranteed termination: every node reaches a terminal over edges that never close by count.
  std::map<std::string, std::vector<std::string>> rev;
  for (const auto& [from, edges] : s.adj)
    for (const auto& e : edges)
      if (!guardIsCountBounded(effectiveGuard(e)) && !e.Route) rev[e.To].push_back(e.From);
  std::set<std::string> live;
  for (const auto& [id, kind] : s.kinds)
    if (IsTerminal(kind) && live.insert(id).second) work.push_back(id);
  while (!work.empty()) {
    auto id = work.back();
    work.pop_back();
    for (const auto& from : rev[id])
      if (live.insert(from).second) work.push_back(from);
  }
  for (const auto& [id, _] : s.kinds)
    if (!live.count(id))
      return base::Fail("agentloop: node " + base::Quote(id) +
                        " can exhaust its retry budget and get stuck — add an exhausted-case edge "
                        "to a terminal (e.g. `visits >= N` to a Failed node) so every path is "
                        "guaranteed to terminate");
  // Bounded cycles, with an explicit stack.
  std::set<std::string> onPath, done;
  struct Frame {
    std::string id;
    size_t next = 0;
  };
  std::vector<Frame> stack{{start, 0}};
  onPath.insert(start);
  while (!stack.empty()) {
    auto& f = stack.back();
    auto it = s.adj.find(f.id);
    if (it == s.adj.end() || f.next >= it->second.size()) {
      onPath.erase(f.id);
      done.insert(f.id);
      stack.pop_back();
      continue;
    }
    const Edge& e = it->second[f.next++];
    if (onPath.count(e.To)) {
      const std::string g = effectiveGuard(e);
      if (!guardIsCountBounded(g))
        return base::Fail("agentloop: back-edge " + EdgeName(e) +
                          " closes a cycle but its guard " + base::Quote(g) +
                          " is not count-bounded (add `visits < N`, or `class_visits < N` on "
                          "triage)");
      continue;
    }
    if (done.count(e.To)) continue;
    onPath.insert(e.To);
    stack.push_back({e.To, 0});
  }
  return base::Ok();
}

// ---- route validation ----

std::pair<bool, bool> guardOutcomes(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts) return {false, false};
  bool success = false, failure = false;
  for (const auto& alt : *alts) {
    if (std::find(alt.begin(), alt.end(), "failed") == alt.end()) success = true;
    if (std::find(alt.begin(), alt.end(), "passed") == alt.end()) failure = true;
  }
  return {success, failure};
}

base::Status checkRouteEdgeStructure(const Edge& e, std::string_view from_kind,
                                     std::string_view to_kind) {
  if (from_kind == "start")
    return base::Fail("Start always continues to its one entry step; a route evaluator cannot leave it");
  if (from_kind == "triage")
    return base::Fail("Error Triage routes on the failure class; a route evaluator cannot leave it");
  if (from_kind == "subflow" || from_kind == "for_each")
    return base::Fail("a route evaluator cannot leave a For Each or Subflow card; put it on an edge "
                      "inside the called flow");
  if (from_kind == "decision")
    return base::Fail("a Decision card routes on its own outcome; a route evaluator cannot leave it");
  if (e.From == "retry-failed-step" || e.From.ends_with(".retry-failed-step"))
    return base::Fail("the retry step re-enters whichever step failed; a route evaluator cannot "
                      "leave it");
  if (base::TrimSpace(e.ToPort) == "return" ||
      ((to_kind == "for_each" || to_kind == "subflow") &&
       (e.ToPort == "failure" || e.ToPort == "fail")))
    return base::Fail("a route evaluator cannot enter a For Each return port; a Subflow's return is "
                      "its called flow's Done/Failed");
  const auto& r = *e.Route;
  if (r.Kind == RouteKindScript) {
    if (!r.Script || base::TrimSpace(r.Script->Cmd).empty())
      return base::Fail("the script route needs a cmd");
  } else if (r.Kind == RouteKindFunction) {
    if (base::TrimSpace(r.Function).empty()) return base::Fail("the function route has no source");
  } else {
    return base::Fail("unknown route evaluator kind " + base::Quote(r.Kind) + " (function or script)");
  }
  return base::Ok();
}

base::Status checkRouteScriptSpec(std::string_view cmd, const std::vector<std::string>& args,
                                  std::string_view dir, int timeout_s) {
  if (base::TrimSpace(cmd).empty()) return base::Fail("the script route needs a cmd");
  if (cmd.find_first_of("/\\ \t\r\n") != std::string_view::npos)
    return base::Fail("cmd " + base::Quote(cmd) +
                      " must be a bare executable name resolved from PATH; put arguments in args");
  for (const auto& a : args)
    if (a.find("{{") != std::string::npos)
      return base::Fail("arg " + base::Quote(a) +
                        ": route script args are literal ({{…}} is not interpolated); the step's "
                        "outcome is the JSON file at $TESSIVANE_ROUTE_CONTEXT");
  if (dir.find("{{") != std::string_view::npos)
    return base::Fail("dir " + base::Quote(dir) +
                      ": route script dir is literal ({{…}} is not interpolated)");
  if (!dir.empty()) {
    const std::string c = base::filepath::Clean(dir);
    if (base::filepath::IsAbs(c) || c == ".." || c.starts_with("../"))
      return base::Fail("dir " + base::Quote(dir) + " must stay inside the workspace");
  }
  if (timeout_s < 0 || timeout_s > 300)
    return base::Fail("timeout_s " + std::to_string(timeout_s) +
                      " is out of range: use 1..300 seconds (0 uses the 30-second default)");
  return base::Ok();
}

base::Status checkRouteEvaluatorConfig(const RouteEvaluator& r, const StrictValidation& opts) {
  if (r.Kind == RouteKindScript) {
    if (!base::TrimSpace(r.Function).empty())
      return base::Fail("a script route must not carry a function");
    RouteScriptSpec spec = r.Script ? *r.Script : RouteScriptSpec{};
    TRY_STATUS(checkRouteScriptSpec(spec.Cmd, spec.Args, spec.Dir, spec.TimeoutS));
    if (opts.CheckRouteScript) return opts.CheckRouteScript(spec);
    return base::Ok();
  }
  if (r.Kind == RouteKindFunction) {
    if (r.Script) return base::Fail("a function route must not carry a script");
    auto fn = compileRouteFunction(r.Function);
    if (!fn) return base::Fail(fn.error());
  }
  return base::Ok();
}

base::Status checkRouteOtherwise(const std::vector<Edge>& edges) {
  struct Flags {
    bool routedS = false, routedF = false, plainS = false, plainF = false;
  };
  std::map<std::string, Flags> per;
  for (const auto& e : edges) {
    const std::string type = e.Type.empty() ? std::string(EdgeDependency) : e.Type;
    if (!isWalkEdge(type)) continue;
    Edge copy = e;
    copy.Type = type;
    auto [s, f] = guardOutcomes(effectiveGuard(copy));
    auto& fl = per[e.From];
    if (e.Route) {
      fl.routedS = fl.routedS || s;
      fl.routedF = fl.routedF || f;
    } else {
      fl.plainS = fl.plainS || s;
      fl.plainF = fl.plainF || f;
    }
  }
  for (const auto& [node, fl] : per) {
    for (int i = 0; i < 2; ++i) {
      const bool routed = i == 0 ? fl.routedS : fl.routedF;
      const bool plain = i == 0 ? fl.plainS : fl.plainF;
      const std::string word = i == 0 ? "success" : "failure";
      if (routed && !plain)
        return base::Fail("agentloop: " + base::Quote(node) + " has a routed " + word +
                          " edge but no plain " + word +
                          " edge — add an otherwise route so the token can continue when every "
                          "evaluator declines");
    }
  }
  return base::Ok();
}

namespace {
base::Error RouteEdgeErr(const Edge& e, const base::Error& cause) {
  return base::WrapAs(cause, "agentloop: route on edge " + e.From + " -> " + e.To + ": " +
                                 cause.message());
}
}  // namespace

base::Status validateRouteEvaluators(const LoopSpec& spec, const StrictValidation& opts) {
  std::map<std::string, std::string> kinds;
  bool flow = spec.Mode == "flow";
  for (const auto& n : spec.Nodes) {
    kinds[n.ID] = n.Kind;
    flow = flow || n.Kind == "start";
  }
  auto kindOf = [&](const std::string& id) {
    auto it = kinds.find(id);
    return it == kinds.end() ? std::string() : it->second;
  };
  for (const auto& e : spec.Edges) {
    if (!e.Route) continue;
    if (!flow)
      return base::Fail("agentloop: route on edge " + e.From + " -> " + e.To +
                        ": route evaluators run only in flow graphs (a graph with Start and Done)");
    if (auto st = checkRouteEdgeStructure(e, kindOf(e.From), kindOf(e.To)); !st)
      return base::Fail(RouteEdgeErr(e, st.error()));
    if (auto st = checkRouteEvaluatorConfig(*e.Route, opts); !st)
      return base::Fail(RouteEdgeErr(e, st.error()));
  }
  return checkRouteOtherwise(spec.Edges);
}

base::Status checkRouteEvaluatorsSnapshot(const flowSnapshot& s) {
  bool any = false;
  for (const auto& e : s.allEdges) {
    if (!e.Route) continue;
    any = true;
    auto fk = s.kinds.find(e.From), tk = s.kinds.find(e.To);
    if (auto st = checkRouteEdgeStructure(e, fk == s.kinds.end() ? "" : fk->second,
                                          tk == s.kinds.end() ? "" : tk->second);
        !st)
      return base::Fail(RouteEdgeErr(e, st.error()));
  }
  return any ? checkRouteOtherwise(s.allEdges) : base::Ok();
}

}  // namespace tessivane::agentloop
