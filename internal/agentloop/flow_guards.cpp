#include "internal/agentloop/flow_guards.h"

#include <charconv>

#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

std::string Trim(std::string_view s) {
  return std::string(base::TrimSpace(s));
}

std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

bool ParseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return false;
    out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool Compare(int64_t c, std::string_view op, int64_t n) {
  if (op == "<") return c < n;
  if (op == "<=") return c <= n;
  if (op == ">") return c > n;
  if (op == ">=") return c >= n;
  if (op == "==") return c == n;
  return c != n;
}

}  // namespace

const std::set<std::string>& knownErrClasses() {
  static const std::set<std::string> classes = {"transient",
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
  return classes;
}

std::string knownErrClassList() {
  std::string out;
  for (const auto& c : knownErrClasses()) out += (out.empty() ? "" : ", ") + c;
  return out;
}

std::string normalizeErrClass(std::string_view cls) {
  std::string c = Trim(cls);
  if (c == "unsupported_verifier") c = "verification_unavailable";
  return c;
}

std::string effectiveGuard(const Edge& e) {
  std::string g = Trim(e.Condition);
  if (!g.empty()) return g;
  return e.Type == EdgeOnFailure ? "failed" : "passed";
}

base::Result<GuardAlternatives> guardAlternatives(std::string_view guard) {
  const std::string g = Trim(guard);
  GuardAlternatives out;
  if (g.empty()) return out;
  for (auto part : SplitAll(g, "||")) {
    auto alt = base::TrimSpace(part);
    if (alt.empty()) return base::Fail("agentloop: empty guard alternative in " + base::Quote(g));
    std::vector<std::string> clauses;
    for (auto piece : SplitAll(alt, "&&")) {
      auto c = base::TrimSpace(piece);
      if (c.empty()) return base::Fail("agentloop: empty guard clause in " + base::Quote(g));
      clauses.emplace_back(c);
    }
    out.push_back(std::move(clauses));
  }
  return out;
}

base::Result<GuardComparison> parseComparison(std::string_view clause) {
  for (std::string_view op : {"<=", ">=", "==", "!=", "<", ">"}) {
    size_t at = clause.find(op);
    if (at == std::string_view::npos) continue;
    GuardComparison c;
    c.variable = Trim(clause.substr(0, at));
    c.op = std::string(op);
    if (!ParseInt(base::TrimSpace(clause.substr(at + op.size())), c.value))
      return base::Fail("agentloop: guard " + base::Quote(clause) +
                        ": right side must be an integer");
    return c;
  }
  return base::Fail("agentloop: unrecognized guard clause " + base::Quote(clause) +
                    " (want a status keyword, `visits <op> N`, or `class_visits <op> N`)");
}

GuardOpClause parseClassClause(std::string_view clause) {
  GuardOpClause out;
  const auto c = base::TrimSpace(clause);
  std::string_view op = "==";
  size_t at = c.find("==");
  if (at == std::string_view::npos) {
    op = "!=";
    at = c.find("!=");
  }
  if (at == std::string_view::npos) {
    if (c == "class" || c.starts_with("class ")) {
      out.is = true;
      out.err = base::Error("agentloop: guard clause " + base::Quote(c) +
                            ": class supports only `class == <value>` / `class != <value>`");
    }
    return out;
  }
  if (base::TrimSpace(c.substr(0, at)) != "class") return out;
  out.is = true;
  out.op = std::string(op);
  const std::string raw = Trim(c.substr(at + 2));
  out.value = normalizeErrClass(raw);
  if (!knownErrClasses().count(out.value))
    out.err = base::Error("agentloop: guard " + base::Quote(c) + ": unknown error class " +
                          base::Quote(raw) + " (want one of: " + knownErrClassList() + ")");
  return out;
}

GuardOpClause parseDecisionClause(std::string_view clause) {
  GuardOpClause out;
  const auto c = base::TrimSpace(clause);
  if (!c.starts_with("decision")) return out;
  out.is = true;
  auto rest = base::TrimSpace(c.substr(8));
  if (!rest.starts_with("==") && !rest.starts_with("!=")) {
    out.err = base::Error("agentloop: guard " + base::Quote(c) +
                          " must compare `decision` with == or != against " + base::Quote("match") +
                          " or " + base::Quote("default"));
    return out;
  }
  out.op = std::string(rest.substr(0, 2));
  out.value = Trim(rest.substr(2));
  if (out.value != "match" && out.value != "default")
    out.err = base::Error("agentloop: guard " + base::Quote(c) + " compares `decision` with " +
                          base::Quote(out.value) + "; only " + base::Quote("match") + " and " +
                          base::Quote("default") + " exist");
  return out;
}

base::Result<bool> evalGuardClause(std::string_view raw, const GuardInputs& in) {
  const auto clause = base::TrimSpace(raw);
  if (clause == "always") return true;
  if (clause == "failed") return in.status == StatusFailed;
  if (clause == "passed") return in.status == StatusPassed || in.status == StatusSkipped;
  if (auto d = parseDecisionClause(clause); d.is) {
    if (d.err) return base::Fail(*d.err);
    return d.op == "==" ? in.decision == d.value : in.decision != d.value;
  }
  if (auto k = parseClassClause(clause); k.is) {
    if (k.err) return base::Fail(*k.err);
    const std::string cls = normalizeErrClass(in.err_class);
    return k.op == "==" ? cls == k.value : cls != k.value;
  }
  ASSIGN_OR_RETURN(auto cmp, parseComparison(clause));
  int64_t count;
  if (cmp.variable == "visits") {
    count = in.visits;
  } else if (cmp.variable == "class_visits") {
    count = in.class_visits;
  } else {
    return base::Fail("agentloop: unknown guard variable " + base::Quote(cmp.variable) +
                      " (only `visits`, `class_visits`, and `class` are supported)");
  }
  return Compare(count, cmp.op, cmp.value);
}

base::Result<bool> evalGuardCounts(std::string_view guard, const GuardInputs& in) {
  if (base::TrimSpace(guard).empty()) return true;
  ASSIGN_OR_RETURN(auto alts, guardAlternatives(guard));
  bool any = false;
  for (const auto& alt : alts) {
    bool all = true;
    for (const auto& clause : alt) {
      ASSIGN_OR_RETURN(bool holds, evalGuardClause(clause, in));
      all = all && holds;
    }
    any = any || all;
  }
  return any;
}

bool guardRequiresSuccess(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts)
    if (std::find(alt.begin(), alt.end(), "passed") == alt.end()) return false;
  return true;
}

bool guardIsCountBounded(std::string_view guard) {
  auto alts = guardAlternatives(guard);
  if (!alts || alts->empty()) return false;
  for (const auto& alt : *alts) {
    bool bounded = false;
    for (const auto& clause : alt) {
      auto cmp = parseComparison(clause);
      if (cmp && (cmp->variable == "visits" || cmp->variable == "class_visits") &&
          (cmp->op == "<" || cmp->op == "<="))
        bounded = true;
    }
    if (!bounded) return false;
  }
  return true;
}

}  // namespace tessivane::agentloop
