// Verdict settlement: a single failing verdict is not trusted; it climbs a confirmation ladder
// (escalation lane, then tie-break lane) unless the same failure was already confirmed on
// unchanged code. The detail's last italic line records the road taken.
#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/indexer/core/core.h"
#include "internal/semantic/semantic.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr std::string_view kPassedSingle = "Passed on a single evaluation.";
constexpr std::string_view kReconfirmed =
    "Re-confirmed by a fresh evaluation of an already-confirmed failure.";
constexpr std::string_view kConfirmedTwo =
    "Confirmed by 2 independent evaluations of the same evidence.";
constexpr std::string_view kTiebreakPassed =
    "Two evaluations disagreed; a third, independent evaluation judged this rule passing.";
constexpr std::string_view kTiebreakFailed =
    "Two evaluations disagreed; a third, independent evaluation of the same evidence confirmed "
    "the failure.";
constexpr std::string_view kConfirmPassedKept =
    "An initial evaluation flagged this rule, but the confirming evaluation judged it passing "
    "\u2014 the confirming verdict was kept. This rule's wording may be ambiguous.";

constexpr std::string_view kPreLadder[] = {
    "Surfaced on a single evaluation \u2014 the confirming evaluation was unavailable.",
    "Confirmed by 2 independent evaluations.",
    "Two evaluations disagreed; a third, independent evaluation confirmed the failure.",
    "Re-confirmed by a fresh evaluation."};

std::pair<std::string, std::string> contextOutcome(const base::Context& ctx) {
  return {"error", "contract evaluation context: " +
                       ctx.Err().value_or(base::Error("context canceled")).message()};
}

bool isScopeBindingResolution(std::string_view r) {
  return r == "lexical" || r == "compiler" || r == "external_module" || r == "import_declared" ||
         r == "module_resolved";
}

}  // namespace

std::string ruleSourceFingerprint(std::string_view source, std::string_view ruleText) {
  std::string in(source);
  in.push_back('\0');
  in += "--tessivane-check--";
  in.push_back('\0');
  in += ruleText;
  return indexer::core::SHA256Utf8(in);
}

std::string ruleFailureStatus(const ContractCheck& rule) {
  if (rule.Source == "extracted" && (rule.Severity == 1 || rule.Severity == 2) && !rule.Blocking)
    return "warning";
  return "failing";
}

std::string storedProvenance(std::string_view detail) {
  auto d = base::TrimSpace(detail);
  auto nl = d.rfind('\n');
  auto last = base::TrimSpace(nl == std::string_view::npos ? d : d.substr(nl + 1));
  if (last.size() >= 2 && last.front() == '_' && last.back() == '_')
    return std::string(last.substr(1, last.size() - 2));
  return "";
}

bool isPreLadderFailureProvenance(std::string_view footnote) {
  for (auto p : kPreLadder)
    if (footnote == p) return true;
  return false;
}

bool looksLikeDeliberationForDetail(std::string_view text) {
  static constexpr std::string_view markers[] = {
      "let's ",         "let us ",       "let me ",        "wait,",       "i need",
      "i should",       "i will",        "looking closer", "look closer", "not sure",
      "is there a bug", "let's re-read", "let me re-read"};
  std::string low = base::ToLower(text);
  for (auto m : markers)
    if (low.find(m) != std::string::npos) return true;
  return std::count(text.begin(), text.end(), '?') > 1;
}

std::string rationaleForDetail(std::string_view reason, std::string_view analysis) {
  std::string a = sanitizeForDetail(analysis);
  if (a.empty() || base::EqualFold(a, base::TrimSpace(reason)) || base::Contains(a, "```") ||
      looksLikeDeliberationForDetail(a))
    return "";
  if (a.size() <= 1200) return a;
  auto nl = std::string_view(a).substr(0, 1200).rfind('\n');
  size_t cut = (nl == std::string_view::npos || nl <= 600) ? 1200 : nl;
  return std::string(base::TrimSpace(std::string_view(a).substr(0, cut))) +
         "\n- [rationale truncated]";
}

std::string ruleDetailMarkdown(const ruleVerdict& v, std::string_view footnote) {
  std::string out(base::TrimSpace(v.Reason));
  if (auto r = rationaleForDetail(v.Reason, v.Analysis); !r.empty())
    out += "\n\n**Rationale:**\n" + r + "\n";
  if (!v.Evidence.empty()) {
    out += "\n\n**Evidence:**\n";
    for (const auto& e : v.Evidence) {
      std::string q = base::ReplaceAll(e.Quote, "`", "'");
      if (e.Line > 0 && !q.empty())
        out += "- L" + std::to_string(e.Line) + ": `" + q + "`\n";
      else if (e.Line > 0)
        out += "- L" + std::to_string(e.Line) + "\n";
      else
        out += "- `" + q + "`\n";
    }
  }
  if (!footnote.empty()) out += "\n_" + std::string(footnote) + "_";
  return std::string(base::TrimSpace(out));
}

base::Json ruleVerdictEventProps(const base::Json& props, const ContractCheck& rule) {
  base::Json out = {{"check_id", rule.ID},
                    {"language", dismissalLanguage(rule.FilePath)},
                    {"file_ext", dismissalFileExt(rule.FilePath)}};
  if (props.is_object())
    for (auto it = props.begin(); it != props.end(); ++it) out[it.key()] = it.value();
  return out;
}

bool IsImpossibleScopeText(std::string_view text,
                           const std::vector<core::FunctionDependency>& bindings) {
  static constexpr std::string_view claims[] = {"undefined",        "not defined",   "undeclared",
                                                "not declared",     "not in scope",  "out of scope",
                                                "is never defined", "does not exist"};
  std::string low = base::ToLower(text);
  bool claim = false;
  for (auto c : claims)
    if (low.find(c) != std::string::npos) claim = true;
  if (!claim) return false;
  auto isWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  for (const auto& b : bindings) {
    const std::string& name = b.LocalName;
    if (name.empty()) continue;
    for (size_t pos = text.find(name); pos != std::string_view::npos;
         pos = text.find(name, pos + 1)) {
      bool left = pos == 0 || !isWord(text[pos - 1]);
      size_t end = pos + name.size();
      bool right = end >= text.size() || !isWord(text[end]);
      if (left && right) return true;
    }
  }
  return false;
}

std::pair<std::string, std::string> settleKnownScopeHallucination(
    const ruleVerdict& v, const std::vector<std::string>& names) {
  if (v.Pass || names.empty()) return {};
  std::vector<core::FunctionDependency> deps;
  for (const auto& n : names) {
    auto t = base::TrimSpace(n);
    if (t.empty()) continue;
    core::FunctionDependency d;
    d.LocalName = std::string(t);
    d.Namespace = "value";
    d.Origin = "module";
    d.Resolution = "lexical";
    deps.push_back(std::move(d));
  }
  std::string text(base::TrimSpace(v.Reason + "\n" + v.Analysis));
  if (!IsImpossibleScopeText(text, deps)) return {};
  ruleVerdict host;
  host.Reason =
      "Host rejected an undefined-name failure: the named binding is statically in scope.";
  host.Analysis = v.Analysis;
  host.Evidence = v.Evidence;
  return {"passing", ruleDetailMarkdown(host, "")};
}

std::vector<std::string> ContractChecksService::runtimeScopeNames(const ContractCheck& rule) const {
  std::string root = rule.ProjectRoot.empty() ? projectRoot() : rule.ProjectRoot;
  std::string path(base::TrimSpace(rule.FilePath));
  std::string name(base::TrimSpace(rule.ScopeName));
  if (auto [live, ok] = liveSymbolIdentity(root, rule.ScopeID); ok) {
    path = live.FilePath;
    name = live.Name;
  }
  if (root.empty() || path.empty() || name.empty()) return {};
  auto src = readProjectFile(root, path);
  if (!src) return {};
  auto [env, found] = semantic::EnvironmentByFunctionName(path, *src, name);
  if (!found) return {};
  std::vector<std::string> out;
  for (const auto& d : env.Dependencies)
    if ((d.Namespace == "value" || d.Namespace == "namespace") &&
        isScopeBindingResolution(d.Resolution))
      out.push_back(d.LocalName);
  return out;
}

std::pair<std::string, std::string> ContractChecksService::overrideKnownScopeHallucination(
    const ruleVerdict& v, const ContractCheck& rule) const {
  return settleKnownScopeHallucination(v, runtimeScopeNames(rule));
}

bool ContractChecksService::judgedCodeChangedSince(const ContractCheck& rule) const {
  if (base::TrimSpace(rule.SourceFingerprint).empty()) return true;
  std::string root = rule.ProjectRoot.empty() ? projectRoot() : rule.ProjectRoot;
  auto src = readScopeSourceForValidationAtWith(rule.ScopeType, rule.ScopeID, rule.FilePath, root,
                                                nullptr);
  if (!src || base::TrimSpace(src->source).empty()) return false;
  return ruleSourceFingerprint(src->source, rule.Text) != rule.SourceFingerprint;
}

std::pair<std::string, std::string> ContractChecksService::settleRuleVerdictInWindow(
    const base::Context& ctx, std::string_view prior, const ruleVerdict& first,
    const ContractCheck& rule, std::string_view language, const judgeWindow& window) const {
  if (ctx.Done()) return contextOutcome(ctx);
  if (first.Unavailable) return {"error", first.Reason};
  if (!first.Pass) {
    auto over = overrideKnownScopeHallucination(first, rule);
    if (!over.first.empty()) return over;
  }
  if (first.Pass) return {"passing", ruleDetailMarkdown(first, kPassedSingle)};
  std::string failed = ruleFailureStatus(rule);
  if (prior == failed) {
    std::string foot = storedProvenance(rule.Detail);
    if (!isPreLadderFailureProvenance(foot) && !judgedCodeChangedSince(rule))
      return {failed, ruleDetailMarkdown(first, kReconfirmed)};
  }
  std::string esc = escalationModelID();
  auto confirm = judgeRulesEscalationContext(ctx, esc, {rule}, language, rule.FilePath, window);
  if (ctx.Done()) return contextOutcome(ctx);
  const ruleVerdict* cv = nullptr;
  if (confirm) {
    auto it = confirm->find(rule.ID);
    if (it != confirm->end()) cv = &it->second;
  }
  if (!cv) return {"error", std::string(kNotConfirmedDetail)};
  if (cv->Unavailable) return {"error", cv->Reason};
  if (!cv->Pass) {
    ruleVerdict shown = *cv;
    if (shown.Evidence.empty()) shown.Evidence = first.Evidence;
    return {failed, ruleDetailMarkdown(shown, kConfirmedTwo)};
  }
  trackEvent("rule_verdict_unstable", ruleVerdictEventProps({{"confirm_model", esc}}, rule));
  std::string tie = tiebreakModelID(modelID(), esc);
  if (!tie.empty()) {
    auto decided = judgeRulesEscalationContext(ctx, tie, {rule}, language, rule.FilePath, window);
    if (ctx.Done()) return contextOutcome(ctx);
    if (decided) {
      auto it = decided->find(rule.ID);
      if (it != decided->end() && !it->second.Unavailable) {
        if (it->second.Pass) {
          trackEvent(
              "rule_verdict_tiebreak",
              ruleVerdictEventProps({{"tiebreak_model", tie}, {"resolved", "passing"}}, rule));
          return {"passing", ruleDetailMarkdown(it->second, kTiebreakPassed)};
        }
        trackEvent("rule_verdict_tiebreak",
                   ruleVerdictEventProps({{"tiebreak_model", tie}, {"resolved", "failing"}}, rule));
        return {failed, ruleDetailMarkdown(it->second, kTiebreakFailed)};
      }
    }
  }
  return {"passing", ruleDetailMarkdown(*cv, kConfirmPassedKept)};
}

}  // namespace tessivane::services
