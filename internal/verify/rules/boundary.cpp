// Error-boundary findings: each callee's error convention against the caller's use of the
// call's result, and writes through a callee's live internal reference.
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/verify/rules/rules.h"

namespace tessivane::verify::rules {
namespace {

RuleResult finding(std::string id, std::string severity, double confidence, int64_t distance,
                   std::string reason) {
  RuleResult r;
  r.RuleID = std::move(id);
  r.Category = "error_handling";
  r.Status = "fail";
  r.Severity = std::move(severity);
  r.Confidence = confidence;
  r.Distance = distance;
  r.Reason = std::move(reason);
  return r;
}

const std::set<std::string, std::less<>>& correctSentinelGuards() {
  static const std::set<std::string, std::less<>> s = {"!=-1", "==-1", ">=0", "<0"};
  return s;
}

const std::set<std::string, std::less<>>& offByOneGuards() {
  static const std::set<std::string, std::less<>> s = {">0", ">=1"};
  return s;
}

bool has(const std::vector<UsageFact>& usage, std::string_view kind) {
  return std::any_of(usage.begin(), usage.end(),
                     [&](const UsageFact& u) { return u.Kind == kind; });
}

std::vector<std::string> pieces(std::string_view caught) {
  std::vector<std::string> out;
  for (auto p : base::Split(caught, ",")) out.emplace_back(base::TrimSpace(p));
  return out;
}

std::string_view baseOf(std::string_view name) {
  auto i = name.rfind('.');
  return i == std::string_view::npos ? name : name.substr(i + 1);
}

// ">0" reads "> 0": one space before the first digit or minus sign.
std::string guardText(const std::string& operand) {
  auto i = operand.find_first_of("0123456789-");
  if (i == std::string::npos) return operand;
  return operand.substr(0, i) + " " + operand.substr(i);
}

}  // namespace

bool catchesAll(std::string_view caught) {
  for (const auto& p : pieces(caught))
    if (p == "*") return true;
  return false;
}

bool caughtCovers(std::string_view caught, std::string_view raised) {
  for (const auto& p : pieces(caught))
    if (p == "*" || p == raised || baseOf(p) == baseOf(raised)) return true;
  return false;
}

std::vector<RuleResult> boundaryFindings(const pipeline::VerifyInput& in) {
  std::vector<RuleResult> out;
  if (!in.CalleeByName) return out;
  for (const auto& call : in.Extraction.Calls) {
    const auto& usage = call.Usage;
    if (usage.empty()) continue;
    auto it = in.CalleeByName->find(call.Callee);
    if (it == in.CalleeByName->end()) continue;
    const Spec& callee = it->second;
    const ErrorModel& em = callee.ErrorModel;
    int64_t distance = em.Hops + 1;
    std::string suffix = em.Hops != 0 && !em.Origin.empty()
                             ? " (convention inherited from " + em.Origin + ")"
                             : std::string();
    std::string who = call.Callee + suffix;
    bool check = true;
    if (em.Kind == "null") {
      check = false;
      if (has(usage, "try_guard") && !has(usage, "null_check") && !has(usage, "truthy") &&
          !has(usage, "null_coalesce") &&
          (has(usage, "plain") || has(usage, "cmp") || has(usage, "indexed") ||
           has(usage, "mutated"))) {
        out.push_back(finding(
            "error_handling/null-dead-catch", "high", 0.8, distance,
            "callee " + who +
                " signals failure by returning null and never throws, so the surrounding "
                "try/catch is dead code for it \u2014 the unguarded null flows on and crashes "
                "downstream of the catch"));
        check = true;
      }
    } else if (em.Kind == "throws") {
      check = false;
      auto guard = std::find_if(usage.begin(), usage.end(),
                                [](const UsageFact& u) { return u.Kind == "try_guard"; });
      if (!em.Raises.empty() && guard != usage.end() && !catchesAll(guard->Operand)) {
        std::vector<std::string> uncovered;
        for (const auto& r : em.Raises)
          if (!caughtCovers(guard->Operand, r)) uncovered.push_back(r);
        if (!uncovered.empty()) {
          out.push_back(finding("error_handling/except-coverage-gap", "high", 0.8, distance,
                                "the handler catches " + guard->Operand + ", but callee " + who +
                                    " raises " + base::Join(em.Raises, ", ") + " \u2014 " +
                                    base::Join(uncovered, ", ") +
                                    " escapes the catch and propagates as an unhandled "
                                    "exception"));
          check = true;
        }
      }
    } else if (em.Kind == "sentinel") {
      if (em.Sentinel != "-1") continue;
      auto cmpIn = [&](const std::set<std::string, std::less<>>& set) {
        return std::find_if(usage.begin(), usage.end(), [&](const UsageFact& u) {
          return u.Kind == "cmp" && set.contains(u.Operand);
        });
      };
      if (cmpIn(correctSentinelGuards()) != usage.end()) continue;
      if (auto off = cmpIn(offByOneGuards()); off != usage.end()) {
        out.push_back(finding("error_handling/sentinel-guard", "high", 0.85, distance,
                              "callee " + who +
                                  " signals not found with sentinel -1, but the caller guards "
                                  "the result with `" +
                                  guardText(off->Operand) +
                                  "`: index 0 (a valid hit) is treated as not found and dropped"));
        continue;
      }
      if (has(usage, "truthy"))
        out.push_back(finding("error_handling/sentinel-truthy", "high", 0.85, distance,
                              "callee " + who +
                                  " signals not found with sentinel -1, but the caller uses the "
                                  "result as a truthy guard: index 0 (a valid hit) is falsy and "
                                  "dropped, while -1 (not found) is truthy and passes"));
    } else if (em.Kind == "result_tuple") {
      if (has(usage, "err_ignored"))
        out.push_back(finding("error_handling/err-ignored", "high", 0.8, distance,
                              "callee " + who +
                                  " signals failure through its error result, but the caller "
                                  "assigns the error to _: the error is ignored and dropped, and "
                                  "on failure the zero value 0 is conflated with a real result"));
    } else if (em.Kind == "zero_on_error") {
      check = false;
      if (!has(usage, "cmp") && !has(usage, "null_check") && has(usage, "plain")) {
        out.push_back(finding("error_handling/zero-conflation", "medium", 0.75, distance,
                              "callee " + who +
                                  " returns 0 on failure, and the caller consumes the result "
                                  "with no guard: a real 0 and a failure are indistinguishable"));
        check = true;
      }
    }
    if (!check) continue;
    if (callee.Output.ReturnsSharedRef && has(usage, "mutated")) {
      auto m = std::find_if(usage.begin(), usage.end(),
                            [](const UsageFact& u) { return u.Kind == "mutated"; });
      RuleResult r = finding("mutation/shared-internal-ref", "medium", 0.8, 1,
                             "callee " + call.Callee +
                                 " returns its LIVE internal reference (not a copy); the "
                                 "caller's " +
                                 m->Operand +
                                 " writes through the alias and mutates the owner's internal "
                                 "state shared with every other caller");
      r.Category = "mutation";
      out.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace tessivane::verify::rules
