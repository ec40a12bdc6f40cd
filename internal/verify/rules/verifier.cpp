// The static verifier: rule results read off a function's extracted facts, and the verdict.
#include <algorithm>
#include <map>

#include "internal/verify/extract/extract.h"
#include "internal/verify/rules/rules.h"

namespace tessivane::verify::rules {
namespace {

RuleResult rule(std::string id, std::string category, std::string severity, double confidence,
                int64_t distance) {
  RuleResult r;
  r.RuleID = std::move(id);
  r.Category = std::move(category);
  r.Status = "fail";
  r.Severity = std::move(severity);
  r.Confidence = confidence;
  r.Distance = distance;
  return r;
}

const std::map<std::string, RuleResult, std::less<>>& hazardRules() {
  static const std::map<std::string, RuleResult, std::less<>> m = {
      {"go_handle_leak",
       rule("allocation/handle-leak-early-return", "allocation", "high", 0.75, 0)},
      {"search_in_loop", rule("complexity/search-in-loop", "complexity", "medium", 0.8, 1)},
      {"money_float_sum", rule("arithmetic/float-money-precision", "arithmetic", "medium", 0.7, 0)},
      {"no_progress_while", rule("termination/no-progress-loop", "termination", "high", 0.85, 0)},
      {"int_accum_overflow",
       rule("arithmetic/int-overflow-obligation", "arithmetic", "medium", 0.7, 0)},
      {"null_chain_map_get", rule("nullability/unguarded-map-get", "nullability", "high", 0.75, 0)},
      {"mutable_default_arg", rule("mutation/mutable-default-arg", "mutation", "high", 0.85, 0)},
      {"string_accum_in_loop",
       rule("complexity/string-accumulation", "complexity", "low", 0.75, 0)},
      {"weak_validator_vs_doc",
       rule("divergence/weak-validator-vs-doc", "divergence", "medium", 0.75, 0)},
      {"splice_during_iteration",
       rule("iteration/splice-during-iteration", "iteration_over_collection", "high", 0.85, 0)},
      {"floor_division_truncation",
       rule("arithmetic/floor-division-truncation", "arithmetic", "medium", 0.75, 0)},
      {"mutation_during_iteration",
       rule("iteration/mutation-during-iteration", "iteration_over_collection", "high", 0.85, 0)},
      {"count_all_vs_doc_qualifier",
       rule("divergence/count-all-vs-doc", "divergence", "high", 0.75, 1)},
      {"unconditional_self_recursion",
       rule("termination/unbounded-recursion", "termination", "high", 0.85, 0)},
      {"go_shared_map_goroutine_write",
       rule("concurrency/shared-map-goroutine-write", "concurrency", "high", 0.8, 0)},
  };
  return m;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string sizeKey(const Param& p) {
  return p.SizeVar.empty() ? p.Name : p.SizeVar;
}

const std::vector<Param>& inputsOf(const Spec& s) {
  static const std::vector<Param> none;
  return s.Inputs ? *s.Inputs : none;
}

// A project callee that scans one of its arguments linearly, called inside a loop with the
// caller's own collection: quadratic across the call.
std::optional<RuleResult> searchInLoop(const CallFact& call, const pipeline::VerifyInput& in) {
  std::vector<std::string> bounds;
  for (const auto& b : call.Bounds)
    if (b != "?" && !allDigits(b)) bounds.push_back(b);
  if (bounds.empty() || !in.CalleeByName) return std::nullopt;
  auto it = in.CalleeByName->find(call.Callee);
  if (it == in.CalleeByName->end()) return std::nullopt;
  const Spec& callee = it->second;
  extract::ParsedTime t = extract::ParseTime(callee.Perf.Time);
  if (t.Undetermined || t.Terms.size() != 1 || t.Terms[0].size() != 1) return std::nullopt;
  const std::string& factor = t.Terms[0][0];
  const std::vector<Param>& params = inputsOf(callee);
  int pos = -1;
  for (size_t i = 0; i < params.size(); ++i)
    if (sizeKey(params[i]) == factor) pos = static_cast<int>(i);
  if (pos < 0 || static_cast<size_t>(pos) >= call.Args.size() || call.Args[pos].starts_with("@"))
    return std::nullopt;
  const std::string& out = callee.Output.Type;
  if (out != "int" && out != "bool" && out != "number" && out != "boolean") return std::nullopt;
  auto [sub, ok] = substituteFactors(t.Terms[0], params, call.Args, inputsOf(in.OwnSpec));
  if (!ok || sub.size() != 1) return std::nullopt;
  RuleResult r = hazardRules().at("search_in_loop");
  r.Reason = "callee " + call.Callee +
             " scans its argument linearly and is invoked inside a loop \u2014 composed quadratic "
             "O(" +
             bounds.front() + "*" + sub.front() + "); an index/set/map lookup makes it linear";
  return r;
}

}  // namespace

base::Result<Verdict> StaticVerifier::Verify(const base::Context&,
                                             const pipeline::VerifyInput& in) {
  Verdict v;
  const Extraction& x = in.Extraction;
  for (const auto& h : x.Hazards) {
    auto it = hazardRules().find(h.Kind);
    if (it == hazardRules().end()) continue;
    RuleResult r = it->second;
    r.Reason = h.Detail;
    v.Rules.push_back(std::move(r));
  }
  for (const auto& call : x.Calls)
    if (auto r = searchInLoop(call, in)) v.Rules.push_back(std::move(*r));
  for (auto& r : boundaryFindings(in)) v.Rules.push_back(std::move(r));

  int64_t composed = x.Spec.Perf.ChainDepth;
  int64_t own = in.OwnSpec.Perf.ChainDepth;
  if (composed >= 3 && composed > own) {
    std::string order = composed == 3 ? "cubic" : "cubic or worse";
    std::string bound = extract::ParseTime(x.Spec.Perf.Time).Undetermined
                            ? "effective bound unknown"
                            : "effective " + x.Spec.Perf.Time;
    RuleResult r =
        rule("complexity/emergent-deep-composition", "complexity", "medium", 0.75, composed - own);
    r.Reason = "emergent " + order + ": " + std::to_string(composed) +
               " nested linear layers compose across call boundaries (" + bound +
               "; this body alone shows " + std::to_string(own) +
               ") \u2014 invisible in any single function";
    v.Rules.push_back(std::move(r));
  }

  bool failed = std::any_of(v.Rules.begin(), v.Rules.end(),
                            [](const RuleResult& r) { return r.Status == "fail"; });
  if (failed) {
    v.Status = "failed";
  } else {
    v.Status = "provisional";
    RuleResult clean = rule("static/complexity-termination-clean", "complexity", "low", 0.5, 0);
    clean.Status = "pass";
    clean.Reason =
        "no emergent complexity or termination hazard proven; contract verification pending";
    v.Rules.push_back(std::move(clean));
  }
  return v;
}

}  // namespace tessivane::verify::rules
