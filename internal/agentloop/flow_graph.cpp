#include "internal/agentloop/flow_graph.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string q(std::string_view s) {
  return base::Quote(s);
}

bool blank(std::string_view s) {
  return base::TrimSpace(s).empty();
}

bool traversable(std::string_view type) {
  return type == EdgeDependency || type == EdgeData || type == EdgeOnFailure;
}

constexpr int64_t kMaxCount = std::numeric_limits<int64_t>::max();

const std::vector<std::string>& knownErrClasses() {
  static const std::vector<std::string> classes = [] {
    std::vector<std::string> v = {"transient",
                                  "overflow",
                                  "deterministic",
                                  "default",
                                  "output_protocol",
                                  "rule_violation",
                                  "coverage_gap",
                                  "stale_index",
                                  "unsupported_language",
                                  "verification_unavailable",
                                  "oracle_error",
                                  "invalid_attestation",
                                  "environment",
                                  "out_of_credits"};
    std::sort(v.begin(), v.end());
    return v;
  }();
  return classes;
}

std::string knownErrClassList() {
  return base::Join(std::span<const std::string>(knownErrClasses()), ", ");
}

std::string normalizeClass(std::string_view c) {
  auto t = std::string(base::TrimSpace(c));
  return t == "unsupported_verifier" ? "verification_unavailable" : t;
}

struct Comparison {
  std::string var, op;
  int64_t n = 0;
};

base::Result<Comparison> parseComparison(std::string_view clause) {
  static const char* ops[] = {"<=", ">=", "==", "!=", "<", ">"};
  for (const char* op : ops) {
    auto pos = clause.find(op);
    if (pos == std::string_view::npos) continue;
    Comparison c;
    c.var = std::string(base::TrimSpace(clause.substr(0, pos)));
    c.op = op;
    auto rhs = base::TrimSpace(clause.substr(pos + std::string_view(op).size()));
    std::string_view digits = rhs;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                             [](char ch) { return ch >= '0' && ch <= '9'; });
    const char* first = rhs.data() + (rhs.starts_with('+') ? 1 : 0);
    if (ok) {
      auto [p, ec] = std::from_chars(first, rhs.data() + rhs.size(), c.n);
      ok = ec == std::errc() && p == rhs.data() + rhs.size();
    }
    if (!ok)
      return base::Fail("agentloop: guard " + base::Quote(clause) +
                        ": right side must be an integer");
    return c;
  }
  return base::Fail("agentloop: unrecognized guard clause " + base::Quote(clause) +
                    " (want a status keyword, `visits <op> N`, or `class_visits <op> N`)");
}

struct ClassClause {
  std::string op, cls;
  bool is = false;
};

base::Result<ClassClause> parseClassClause(std::string_view clause) {
  std::string_view op = "==";
  auto pos = clause.find("==");
  if (pos == std::string_view::npos) {
    op = "!=";
    pos = clause.find("!=");
  }
  if (pos == std::string_view::npos) {
    auto t = base::TrimSpace(clause);
    if (t == "class" || t.starts_with("class "))
      return base::Fail("agentloop: guard clause " + base::Quote(clause) +
                        ": class supports only `class == <value>` / `class != <value>`");
    return ClassClause{};
  }
  if (base::TrimSpace(clause.substr(0, pos)) != "class") return ClassClause{};
  auto cls = normalizeClass(clause.substr(pos + 2));
  const auto& known = knownErrClasses();
  if (std::find(known.begin(), known.end(), cls) == known.end())
    return base::Fail("agentloop: guard " + base::Quote(clause) + ": unknown error class " +
                      base::Quote(cls) + " (want one of: " + knownErrClassList() + ")");
  return ClassClause{std::string(op), cls, true};
}

struct DecisionClause {
  std::string op, outcome;
  bool is = false;
};

base::Result<DecisionClause> parseDecisionClause(std::string_view clause) {
  auto t = base::TrimSpace(clause);
  if (!t.starts_with("decision")) return DecisionClause{};
  auto rest = base::TrimSpace(t.substr(8));
  if (!rest.starts_with("==") && !rest.starts_with("!="))
    return base::Fail("agentloop: guard " + base::Quote(clause) +
                      " must compare `decision` with == or != against \"match\" or \"default\"");
  std::string op(rest.substr(0, 2));
  auto v = std::string(base::TrimSpace(rest.substr(2)));
  if (v != "match" && v != "default")
    return base::Fail("agentloop: guard " + base::Quote(clause) + " compares `decision` with " +
                      base::Quote(v) + "; only \"match\" and \"default\" exist");
  return DecisionClause{op, v, true};
}

bool isStatusKeyword(std::string_view c) {
  return c == "always" || c == "failed" || c == "passed";
}

bool isCountClause(std::string_view clause) {
  auto c = parseComparison(clause);
  return c && (c->var == "visits" || c->var == "class_visits") && (c->op == "<" || c->op == "<=");
}

}  // namespace

base::Status validateGuardText(std::string_view guard) {
  auto t = std::string(base::TrimSpace(guard));
  if (t.empty()) return base::Ok();
  ASSIGN_OR_RETURN(auto alts, guardAlternatives(t));
  for (const auto& alt : alts)
    for (const auto& clause : alt) {
      if (isStatusKeyword(clause)) continue;
      ASSIGN_OR_RETURN(auto cls, parseClassClause(clause));
      if (cls.is) continue;
      ASSIGN_OR_RETURN(auto dec, parseDecisionClause(clause));
      if (dec.is) continue;
      ASSIGN_OR_RETURN(auto cmp, parseComparison(clause));
      if (cmp.var != "visits" && cmp.var != "class_visits")
        return base::Fail("agentloop: unknown guard variable " + base::Quote(cmp.var) +
                          " (only `visits`, `class_visits`, `class`, and `decision` are "
                          "supported)");
    }
  return base::Ok();
}

std::string firstClassClause(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts) return "";
  for (const auto& alt : *alts)
    for (const auto& c : alt)
      if (c.starts_with("class")) return c;
  return "";
}

namespace {

struct classEdge {
  const Edge* edge = nullptr;
  std::set<std::string> classes;
  std::vector<iv> ivs;
  std::string counter;
};

std::vector<iv> intervalsOf(const std::string& op, int64_t n) {
  auto dec = [](int64_t v) { return v == std::numeric_limits<int64_t>::min() ? v : v - 1; };
  auto inc = [](int64_t v) { return v == kMaxCount ? v : v + 1; };
  if (op == "<") return {{1, dec(n)}};
  if (op == "<=") return {{1, n}};
  if (op == ">") return {{inc(n), kMaxCount}};
  if (op == ">=") return {{n, kMaxCount}};
  if (op == "==") return {{n, n}};
  return {{1, dec(n)}, {inc(n), kMaxCount}};  // "!="
}

base::Status analyzeClassAlternative(const Edge& e, const std::string& guard,
                                     const std::vector<std::string>& alt, classEdge& out) {
  out.edge = &e;
  out.classes = {knownErrClasses().begin(), knownErrClasses().end()};
  out.ivs = {{1, kMaxCount}};
  const std::string where = "agentloop: edge " + e.From + "->" + e.To + ": ";
  for (const auto& clause : alt) {
    if (isStatusKeyword(clause))
      return base::Fail(where + "guard " + base::Quote(guard) +
                        " mixes a status keyword with class routing — class-routed edges must "
                        "use only `class` and `visits` clauses");
    ASSIGN_OR_RETURN(auto cls, parseClassClause(clause));
    if (cls.is) {
      if (cls.op == "==") {
        bool had = out.classes.count(cls.cls) > 0;
        out.classes.clear();
        if (had) out.classes.insert(cls.cls);
      } else {
        out.classes.erase(cls.cls);
      }
      continue;
    }
    ASSIGN_OR_RETURN(auto cmp, parseComparison(clause));
    if (cmp.var != "visits" && cmp.var != "class_visits")
      return base::Fail(where + "unknown guard variable " + base::Quote(cmp.var));
    if (!out.counter.empty() && out.counter != cmp.var)
      return base::Fail(where + "guard " + base::Quote(guard) + " mixes recovery counters `" +
                        out.counter + "` and `" + cmp.var + "`");
    out.counter = cmp.var;
    out.ivs = ivIntersect(out.ivs, intervalsOf(cmp.op, cmp.n));
  }
  if (out.classes.empty())
    return base::Fail(where + "guard " + base::Quote(guard) +
                      " accepts no class at all (its class clauses contradict)");
  if (out.ivs.empty())
    return base::Fail(where + "guard " + base::Quote(guard) +
                      " is unsatisfiable (its visits clauses exclude every count)");
  return base::Ok();
}

}  // namespace

std::vector<iv> ivIntersect(const std::vector<iv>& a, const std::vector<iv>& b) {
  std::vector<iv> out;
  for (const auto& x : a)
    for (const auto& y : b) {
      iv r{std::max(x.lo, y.lo), std::min(x.hi, y.hi)};
      if (r.lo <= r.hi && r.lo > 0) out.push_back(r);
    }
  std::stable_sort(out.begin(), out.end(), [](const iv& p, const iv& q) { return p.lo < q.lo; });
  return out;
}

base::Status checkClassGuards(const flowSnapshot& s) {
  for (const auto& [id, edges] : s.adj) {
    bool scoped = false;
    for (const auto& e : edges) {
      auto guard = effectiveGuard(e);
      if (auto st = validateGuardText(guard); !st)
        return base::Fail(base::Wrap(st.error(), "agentloop: edge " + e.From + "->" + e.To));
      auto alts = guardAlternatives(guard);
      if (!alts) continue;
      auto first = firstClassClause(guard);
      if (!first.empty()) {
        auto cls = parseClassClause(first);
        if (cls && cls->is) scoped = true;
      }
      for (const auto& alt : *alts)
        for (const auto& c : alt)
          if (auto cmp = parseComparison(c); cmp && cmp->var == "class_visits") scoped = true;
    }
    if (!scoped) continue;
    auto kind = s.kinds.count(id) ? s.kinds.at(id) : std::string();
    if (kind != "triage")
      return base::Fail("agentloop: node " + base::Quote(id) + " (" + kind +
                        ") uses class-scoped guards on its outgoing edges, but only a triage node "
                        "stamps and counts error classes — route failures into an Error Triage "
                        "node and put the class guards on ITS outgoing edges");
    std::vector<classEdge> all;
    std::string counter;
    for (const auto& e : edges) {
      auto guard = effectiveGuard(e);
      ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
      for (const auto& alt : alts) {
        classEdge ce;
        TRY_STATUS(analyzeClassAlternative(e, guard, alt, ce));
        if (!ce.counter.empty()) {
          if (!counter.empty() && counter != ce.counter)
            return base::Fail("agentloop: node " + base::Quote(id) + " mixes recovery counters `" +
                              counter + "` and `" + ce.counter +
                              "`; use one counter consistently on all class routes");
          counter = ce.counter;
        }
        all.push_back(std::move(ce));
      }
    }
    const std::string name = counter.empty() ? "visits" : counter;
    for (const auto& k : knownErrClasses()) {
      std::vector<iv> ivs;
      for (const auto& ce : all)
        if (ce.classes.count(k)) ivs.insert(ivs.end(), ce.ivs.begin(), ce.ivs.end());
      const std::string head = "agentloop: node " + base::Quote(id) + ": ";
      if (ivs.empty())
        return base::Fail(head +
                          "class routing is not exhaustive — no outgoing edge handles "
                          "`class == " +
                          k + "` (classes: " + knownErrClassList() + ")");
      std::stable_sort(ivs.begin(), ivs.end(),
                       [](const iv& p, const iv& q) { return p.lo < q.lo; });
      if (ivs[0].lo != 1)
        return base::Fail(head + "`class == " + k + "` has no route for " + name + " < " +
                          std::to_string(ivs[0].lo));
      for (size_t i = 1; i < ivs.size(); ++i) {
        int64_t h = ivs[i - 1].hi, l = ivs[i].lo;
        if (h != kMaxCount && h + 1 < l)
          return base::Fail(head + "`class == " + k + "` has no route for " + name +
                            " == " + std::to_string(h + 1) + " — add an edge covering the gap");
        if (h >= l)
          return base::Fail(head + "`class == " + k + "` routes overlap at " + name +
                            " == " + std::to_string(l) +
                            " — class routes must be mutually exclusive (first-match order is "
                            "sorted, not authored)");
      }
      if (ivs.back().hi != kMaxCount)
        return base::Fail(head + "`class == " + k + "` has no route for " + name + " > " +
                          std::to_string(ivs.back().hi) +
                          " — add an unbounded edge for the exhausted case");
    }
  }
  return base::Ok();
}

std::string effectiveGuard(const Edge& e) {
  auto c = std::string(base::TrimSpace(e.Condition));
  if (!c.empty()) return c;
  return e.Type == EdgeOnFailure ? "failed" : "passed";
}

base::Result<GuardAlternatives> guardAlternatives(std::string_view guard) {
  std::vector<std::vector<std::string>> out;
  auto t = base::TrimSpace(guard);
  if (t.empty()) return out;
  for (auto alt : base::Split(t, "||")) {
    auto a = base::TrimSpace(alt);
    if (a.empty()) return base::Fail("agentloop: empty guard alternative in " + base::Quote(t));
    std::vector<std::string> clauses;
    for (auto clause : base::Split(a, "&&")) {
      auto c = base::TrimSpace(clause);
      if (c.empty()) return base::Fail("agentloop: empty guard clause in " + base::Quote(t));
      clauses.emplace_back(c);
    }
    out.push_back(std::move(clauses));
  }
  return out;
}

bool guardIsCountBounded(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts)
    if (std::none_of(alt.begin(), alt.end(), isCountClause)) return false;
  return true;
}

bool guardRequiresSuccess(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts)
    if (std::find(alt.begin(), alt.end(), "passed") == alt.end()) return false;
  return true;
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

base::Status checkDecisionBranches(const std::vector<NodeIDKind>& nodes,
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
        ASSIGN_OR_RETURN(auto d, parseDecisionClause(clause));
        if (!d.is) continue;
        ++decisionClauses;
        if (d.op == "==")
          wired[e.From].insert(d.outcome);
        else
          wired[e.From].insert(d.outcome == "match" ? "default" : "match");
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

base::Status checkDecisionBranchesSnapshot(const flowSnapshot& s) {
  std::vector<NodeIDKind> nodes;
  for (const auto& [id, kind] : s.kinds) nodes.push_back({id, kind});
  return checkDecisionBranches(nodes, s.allEdges);
}

base::Status checkRouteEdgeStructure(const Edge& e, std::string_view from_kind,
                                     std::string_view to_kind) {
  if (from_kind == "start")
    return base::Fail(
        "Start always continues to its one entry step; a route evaluator cannot "
        "leave it");
  if (from_kind == "triage")
    return base::Fail(
        "Error Triage routes on the failure class; a route evaluator cannot leave it");
  if (from_kind == "subflow" || from_kind == "for_each")
    return base::Fail(
        "a route evaluator cannot leave a For Each or Subflow card; put it on an "
        "edge inside the called flow");
  if (from_kind == "decision")
    return base::Fail(
        "a Decision card routes on its own outcome; a route evaluator cannot leave "
        "it");
  if (e.From == "retry-failed-step" || e.From.ends_with(".retry-failed-step"))
    return base::Fail(
        "the retry step re-enters whichever step failed; a route evaluator cannot "
        "leave it");
  if (base::TrimSpace(e.ToPort) == "return" || ((to_kind == "for_each" || to_kind == "subflow") &&
                                                (e.ToPort == "failure" || e.ToPort == "fail")))
    return base::Fail(
        "a route evaluator cannot enter a For Each return port; a Subflow's return "
        "is its called flow's Done/Failed");
  const auto& r = *e.Route;
  if (r.Kind == "script") {
    if (!r.Script || blank(r.Script->Cmd)) return base::Fail("the script route needs a cmd");
  } else if (r.Kind == "function") {
    if (blank(r.Function)) return base::Fail("the function route has no source");
  } else {
    return base::Fail("unknown route evaluator kind " + q(r.Kind) + " (function or script)");
  }
  return base::Ok();
}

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

base::Status checkRouteOtherwise(const std::vector<Edge>& edges) {
  struct Cover {
    bool routedS = false, routedF = false, plainS = false, plainF = false;
  };
  std::map<std::string, Cover> by;
  for (const auto& e : edges) {
    std::string type = e.Type.empty() ? std::string(EdgeDependency) : e.Type;
    if (type != EdgeDependency && type != EdgeData && type != EdgeOnFailure) continue;
    Edge x = e;
    x.Type = type;
    auto [s, f] = guardOutcomes(effectiveGuard(x));
    auto& c = by[e.From];
    if (e.Route)
      c.routedS |= s, c.routedF |= f;
    else
      c.plainS |= s, c.plainF |= f;
  }
  for (const auto& [id, c] : by) {
    for (int i = 0; i < 2; ++i) {
      bool routed = i == 0 ? c.routedS : c.routedF, plain = i == 0 ? c.plainS : c.plainF;
      const char* word = i == 0 ? "success" : "failure";
      if (routed && !plain)
        return base::Fail("agentloop: " + q(id) + " has a routed " + word + " edge but no plain " +
                          word +
                          " edge — add an otherwise route so the token can continue when every "
                          "evaluator declines");
    }
  }
  return base::Ok();
}

const std::map<std::string, std::string>& DecisionFacts() {
  static const std::map<std::string, std::string> facts = {
      {"agent.rule_disputed",
       "a coding-agent card reported that the rule it was asked to fix is wrong, and no card "
       "changed the workspace"},
      {"contract.ui_required", "the scope's sealed contract carries a UI proof clause"},
      {"memory.recalled", "the recall card found prior project memory for this goal"},
      {"verify.clean", "the last verify card in this scope certified its change set"},
  };
  return facts;
}

namespace {
std::string factList() {
  std::vector<std::string> names;
  for (const auto& [k, _] : DecisionFacts()) names.push_back(k);
  return base::Join(std::span<const std::string>(names), ", ");
}
}  // namespace

base::Status validateDecisionNodeConfig(const NodeYAML& node) {
  std::string when;
  if (node.Extra.is_object())
    if (auto it = node.Extra.find("when"); it != node.Extra.end() && it->is_string())
      when = std::string(base::TrimSpace(it->get<std::string>()));
  if (when.empty())
    return base::Fail("agentloop: decision node " + q(node.ID) + " needs a `when` fact (" +
                      factList() + ")");
  std::string fact = when.starts_with("!") ? when.substr(1) : when;
  bool known = DecisionFacts().count(fact) > 0;
  if (!known)
    return base::Fail("agentloop: decision node " + q(node.ID) + " branches on " + q(when) +
                      ", which nothing produces (known facts: " + factList() + ")");
  if (node.Extra.is_object())
    for (auto it = node.Extra.begin(); it != node.Extra.end(); ++it)
      if (it.key() != "when")
        return base::Fail("agentloop: decision node " + q(node.ID) + " has unknown setting " +
                          q(it.key()) + " (only `when`)");
  return base::Ok();
}

base::Status checkRouteScriptSpec(std::string_view cmd, const std::vector<std::string>& args,
                                  std::string_view dir, int timeout_s) {
  const RouteScriptSpec s{std::string(cmd), args, std::string(dir), timeout_s};
  if (blank(s.Cmd)) return base::Fail("the script route needs a cmd");
  if (s.Cmd.find_first_of("/\\ \t\r\n") != std::string::npos)
    return base::Fail("cmd " + q(s.Cmd) +
                      " must be a bare executable name resolved from PATH; put arguments in args");
  for (const auto& a : s.Args)
    if (base::Contains(a, "{{"))
      return base::Fail("arg " + q(a) +
                        ": route script args are literal ({{…}} is not interpolated); the step's "
                        "outcome is the JSON file at $TESSIVANE_ROUTE_CONTEXT");
  if (base::Contains(s.Dir, "{{"))
    return base::Fail("dir " + q(s.Dir) +
                      ": route script dir is literal ({{…}} is not interpolated)");
  if (!s.Dir.empty()) {
    auto c = base::filepath::Clean(s.Dir);
    if (base::filepath::IsAbs(c) || c == ".." || c.starts_with("../"))
      return base::Fail("dir " + q(s.Dir) + " must stay inside the workspace");
  }
  if (s.TimeoutS < 0 || s.TimeoutS > 300)
    return base::Fail("timeout_s " + std::to_string(s.TimeoutS) +
                      " is out of range: use 1..300 seconds (0 uses the 30-second default)");
  return base::Ok();
}

base::Status checkRouteEvaluatorConfig(const RouteEvaluator& r, const StrictValidation& opts) {
  if (r.Kind == "script") {
    if (!blank(r.Function)) return base::Fail("a script route must not carry a function");
    RouteScriptSpec s = r.Script ? *r.Script : RouteScriptSpec{};
    TRY_STATUS(checkRouteScriptSpec(s.Cmd, s.Args, s.Dir, s.TimeoutS));
    if (opts.CheckRouteScript) return opts.CheckRouteScript(s);
  } else if (r.Kind == "function") {
    if (r.Script) return base::Fail("a function route must not carry a script");
    if (r.Function.size() > 8192) return base::Fail("route function source is over 8 KiB");
  }
  return base::Ok();
}

base::Status validateRouteEvaluators(const LoopSpec& spec, const StrictValidation& opts) {
  std::map<std::string, std::string> kinds;
  bool flow = spec.Mode == "flow";
  for (const auto& n : spec.Nodes) {
    kinds[n.ID] = n.Kind;
    flow = flow || n.Kind == KindStart;
  }
  auto kindOf = [&](const std::string& id) {
    auto it = kinds.find(id);
    return it == kinds.end() ? std::string() : it->second;
  };
  for (const auto& e : spec.Edges) {
    if (!e.Route) continue;
    std::string where = "agentloop: route on edge " + e.From + " -> " + e.To;
    if (!flow)
      return base::Fail(where +
                        ": route evaluators run only in flow graphs (a graph with Start and Done)");
    if (auto st = checkRouteEdgeStructure(e, kindOf(e.From), kindOf(e.To)); !st)
      return base::Fail(base::Wrap(st.error(), where));
    if (auto st = checkRouteEvaluatorConfig(*e.Route, opts); !st)
      return base::Fail(base::Wrap(st.error(), where));
  }
  return checkRouteOtherwise(spec.Edges);
}

base::Status checkRouteEvaluatorsSnapshot(const flowSnapshot& s) {
  bool routed = false;
  auto kindOf = [&](const std::string& id) {
    auto it = s.kinds.find(id);
    return it == s.kinds.end() ? std::string() : it->second;
  };
  for (const auto& e : s.allEdges) {
    if (!e.Route) continue;
    routed = true;
    if (auto st = checkRouteEdgeStructure(e, kindOf(e.From), kindOf(e.To)); !st)
      return base::Fail(
          base::Wrap(st.error(), "agentloop: route on edge " + e.From + " -> " + e.To));
  }
  if (!routed) return base::Ok();
  return checkRouteOtherwise(s.allEdges);
}

base::Status Graph::CheckFlow() const {
  const flowSnapshot s = buildFlowSnapshot(*this);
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
      if (!s.kinds.count(e.To))
        return base::Fail("agentloop: flow edge to unknown node " + q(e.To));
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
  TRY_STATUS(checkClassGuards(s));
  TRY_STATUS(checkDecisionBranchesSnapshot(s));
  TRY_STATUS(checkRouteEvaluatorsSnapshot(s));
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
