#include "internal/verify/rulegen/rulegen.h"

#include <algorithm>
#include <map>

#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::rulegen {
namespace {

constexpr std::string_view kRuleDomain = "tessivane/rule/v1";

// White-space runs collapsed to single blanks, ends dropped, lower case.
std::string normalizeClaim(std::string_view claim) {
  auto fields = base::Fields(claim);
  return base::ToLower(base::Join(fields, " "));
}

std::string nodeHashText(const verify::Hash& h) {
  return h.IsZero() ? std::string() : h.Hex();
}

bool taken(const CheckAnswer& a) {
  return a.Found && !a.Detail.empty() && !a.Checker.empty();
}

int severityRank(std::string_view s) {
  if (s == "blocker") return 0;
  if (s == "high") return 1;
  if (s == "medium") return 2;
  return 3;
}

std::string orMedium(std::string_view s) {
  return s.empty() ? std::string("medium") : std::string(s);
}

std::vector<ExtractedRule> rulesForFunction(std::string_view name, const verify::Hash& nodeHash,
                                            const verify::Spec& spec) {
  const std::string hash = nodeHashText(nodeHash);
  const std::string intent = FallbackIntent(name, spec);
  const std::string functionality = FunctionalityClaim(intent);
  auto make = [&](const std::string& claim, std::string_view category, std::string_view severity) {
    verify::FindingSeverity cls = verify::ClassifyFinding(category, severity, claim);
    ExtractedRule r;
    r.FunctionName = std::string(name);
    r.Claim = claim;
    r.Category = std::string(category);
    r.Severity = std::string(severity);
    r.SeverityLevel = cls.Level;
    r.Blocking = cls.Blocking;
    r.Status = "asserted";
    r.RuleHash = RuleHashFor(name, claim, category);
    r.NodeHash = hash;
    r.Confidence = spec.Confidence;
    return r;
  };
  std::vector<ExtractedRule> out;
  out.push_back(make(intent, "intent", "medium"));
  out.push_back(make(functionality, "functionality", "high"));
  return out;
}

// Status and checker of a failed result by its rule identifier: the model-based oracle's
// results stay claims, everything else refutes the rule.
std::pair<std::string, std::string> materializeFinding(std::string_view ruleID) {
  std::string id(base::TrimSpace(ruleID));
  if (base::HasPrefix(id, "oracle/")) return {"asserted", ""};
  if (id.empty()) return {"failing", ""};
  return {"failing", "static:" + id};
}

}  // namespace

std::string RuleHashFor(std::string_view functionName, std::string_view claim,
                        std::string_view category) {
  base::Sha256Hasher h;
  const char zero = '\0';
  h.Update(kRuleDomain).Update(std::string_view(&zero, 1));
  h.Update(functionName).Update(std::string_view(&zero, 1));
  h.Update(category).Update(std::string_view(&zero, 1));
  h.Update(normalizeClaim(claim));
  return h.FinalHex();
}

std::string FallbackIntent(std::string_view functionName, const verify::Spec& spec) {
  std::string intent(base::TrimSpace(spec.Intent));
  if (!intent.empty()) return intent;
  std::vector<std::string> items;
  if (spec.Inputs) {
    for (const auto& p : *spec.Inputs) {
      std::string_view n = base::TrimSpace(p.Name), t = base::TrimSpace(p.Type);
      if (!n.empty() && !t.empty()) {
        items.push_back(std::string(n) + ":" + std::string(t));
      } else if (!n.empty()) {
        items.emplace_back(n);
      } else if (!t.empty()) {
        items.emplace_back(t);
      }
    }
  }
  std::string name(base::TrimSpace(functionName));
  if (name.empty()) name = "function";
  std::string out(base::TrimSpace(spec.Output.Type));
  if (out.empty()) out = "?";
  return name + "(" + base::Join(items, ", ") + ") \u2192 " + out;
}

bool LooksLikeFallbackSignature(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (s.empty()) return false;
  size_t arrow = s.find("\u2192");
  if (arrow == std::string_view::npos || arrow == 0) return false;
  std::string_view head = base::TrimSpace(s.substr(0, arrow));
  std::string_view tail = base::TrimSpace(s.substr(arrow + std::string_view("\u2192").size()));
  if (head.find_first_of(" \t") != std::string_view::npos || tail.empty()) return false;
  size_t open = head.find('(');
  size_t close = head.rfind(')');
  if (open == std::string_view::npos || open == 0) return false;
  if (close == std::string_view::npos || close != head.size() - 1 || open > close) return false;
  for (char c : head.substr(0, open)) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '$' || c == '.' || c == '<' || c == '>';
    if (!ok) return false;
  }
  return true;
}

std::string FunctionalityClaim(std::string_view intent) {
  std::string_view i = base::TrimSpace(intent);
  return "No major logic, type, or behavioral defects relative to: " +
         (i.empty() ? std::string("this function's intended purpose") : std::string(i));
}

std::vector<ExtractedRule> RulesForFunctionChecked(std::string_view functionName,
                                                   const verify::Hash& nodeHash,
                                                   const verify::Spec& spec,
                                                   const Checker& checker) {
  std::vector<ExtractedRule> rules = rulesForFunction(functionName, nodeHash, spec);
  if (!checker) return rules;
  for (auto& r : rules) {
    if (r.Category != "intent") continue;
    verify::Contract c;
    c.Category = "intent";
    c.Claim = r.Claim;
    c.Severity = r.Severity;
    CheckAnswer a = checker(c);
    if (taken(a) && a.Status == "passing") {
      r.Status = "passing";
      r.Detail = a.Detail;
      r.Checker = a.Checker;
    }
  }
  return rules;
}

std::vector<ExtractedRule> RulesForChecked(std::string_view functionName,
                                           const std::vector<verify::RuleResult>& results,
                                           const verify::Hash& nodeHash, const verify::Spec& spec,
                                           const Checker& checker) {
  const std::string hash = nodeHashText(nodeHash);
  std::map<std::string, ExtractedRule> byHash;
  std::vector<std::string> order;
  auto add = [&](ExtractedRule r) {
    auto it = byHash.find(r.RuleHash);
    if (it == byHash.end()) {
      order.push_back(r.RuleHash);
      std::string key = r.RuleHash;
      byHash.emplace(std::move(key), std::move(r));
    } else if (r.Status == "failing" && it->second.Status != "failing") {
      it->second = std::move(r);
    }
  };

  if (spec.Contracts) {
    for (const auto& c : *spec.Contracts) {
      std::string claim(base::TrimSpace(c.Claim));
      if (claim.empty()) continue;
      verify::FindingSeverity cls = verify::ClassifyFinding(c.Category, c.Severity, claim);
      ExtractedRule r;
      r.FunctionName = std::string(functionName);
      r.Claim = claim;
      r.Category = c.Category;
      r.Severity = orMedium(c.Severity);
      r.SeverityLevel = cls.Level;
      r.Blocking = cls.Blocking;
      r.Status = "asserted";
      r.Confidence = spec.Confidence;
      r.NodeHash = hash;
      r.RuleHash = RuleHashFor(functionName, claim, c.Category);
      if (checker) {
        CheckAnswer a = checker(c);
        if (taken(a) && (a.Status == "failing" || a.Status == "passing")) {
          r.Status = a.Status;
          r.Detail = a.Detail;
          r.Checker = a.Checker;
        }
      }
      add(std::move(r));
    }
  }

  for (const auto& res : results) {
    if (res.Status != "fail") continue;
    std::string reason(base::TrimSpace(res.Reason));
    std::string claim(base::TrimSpace(res.Claim));
    if (claim.empty()) claim = reason;
    if (claim.empty()) continue;
    verify::FindingSeverity cls = verify::ClassifyFinding(res.Category, res.Severity, res.Reason);
    auto [status, checkerName] = materializeFinding(res.RuleID);
    ExtractedRule r;
    r.FunctionName = std::string(functionName);
    r.Claim = claim;
    r.Category = res.Category;
    r.Severity = orMedium(res.Severity);
    r.SeverityLevel = cls.Level;
    r.Blocking = cls.Blocking;
    if (res.SpanHint) {
      r.LineStart = static_cast<int>(res.SpanHint->StartLine);
      r.LineEnd = static_cast<int>(res.SpanHint->EndLine);
    }
    r.Status = status;
    r.Checker = checkerName;
    r.Detail = reason;
    r.Confidence = res.Confidence;
    r.NodeHash = hash;
    r.RuleHash = RuleHashFor(functionName, claim, res.Category);
    add(std::move(r));
  }

  std::vector<ExtractedRule> out;
  out.reserve(order.size());
  for (const auto& h : order) out.push_back(std::move(byHash.at(h)));
  std::stable_sort(out.begin(), out.end(), [](const ExtractedRule& a, const ExtractedRule& b) {
    bool fa = a.Status == "failing", fb = b.Status == "failing";
    if (fa != fb) return fa;
    int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
    if (ra != rb) return ra < rb;
    return a.Claim < b.Claim;
  });
  return out;
}

std::vector<ExtractedRule> RulesFor(std::string_view functionName,
                                    const std::vector<verify::RuleResult>& results,
                                    const verify::Hash& nodeHash, const verify::Spec& spec) {
  return RulesForChecked(functionName, results, nodeHash, spec, nullptr);
}

std::vector<ExtractedRule> DropFunctionalityForPlaceholder(std::vector<ExtractedRule> rules,
                                                           std::string_view placeholderClass) {
  if (placeholderClass != "declared") return rules;
  std::vector<ExtractedRule> out;
  for (auto& r : rules)
    if (r.Category != "functionality") out.push_back(std::move(r));
  return out;
}

verify::ClassificationSummary AggregateSeverity(const std::vector<ExtractedRule>& rules) {
  std::vector<verify::FindingSeverity> findings;
  for (const auto& r : rules) {
    if (r.Status != "failing") continue;
    if (r.SeverityLevel != 0) {
      findings.push_back({r.Category, r.SeverityLevel, r.Blocking});
    } else {
      findings.push_back(verify::ClassifyFinding(r.Category, r.Severity, r.Detail));
    }
  }
  return verify::AggregateClassifications(findings);
}

}  // namespace tessivane::rulegen
