// The rule judge: lanes of verifier models, the judge identity, one judge call with its
// HTTP-method correction and parse retry, and the chunk size of a scope.
#include <cstdio>

#include "internal/base/strings.h"
#include "internal/guardian/audit/audit.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verifier_llm.h"

namespace tessivane::services {
namespace {

constexpr auto kJudgeTimeout = std::chrono::seconds(240);
constexpr std::string_view kHTTPCorrection =
    "Correction required for the preceding rule: its text does not explicitly name an HTTP "
    "method. Re-evaluate that rule literally. Do not treat a resource word such as 'post' as HTTP "
    "POST, or infer requirements from a file path or function name. If another stated behavior is "
    "unmet, cite that behavior; otherwise mark the rule passing.";

base::Error ctxError(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error("context canceled"));
}

}  // namespace

std::string ContractChecksService::laneModelID(std::string_view id) const {
  if (!g_ || id.empty()) return "";
  auto cfg = g_->GetConfig();
  return std::get<2>(cfg.ResolveModel(id)) ? std::string(id) : "";
}

std::string ContractChecksService::escalationModelID() const {
  if (!g_) return "";
  std::string primary = modelID();
  std::string l2 = laneModelID("tessivane-verifier-level-2");
  if (!l2.empty() && l2 != primary) return l2;
  std::string arch = ModelIDForAgent(g_.get(), "architect");
  if (arch.empty() || arch == primary) return primary;
  return arch;
}

std::string ContractChecksService::tiebreakModelID(std::string_view primary,
                                                   std::string_view escalation) const {
  if (!g_) return "";
  for (const std::string& c :
       {laneModelID("tessivane-verifier-level-3"), ModelIDForAgent(g_.get(), "architect")}) {
    if (!c.empty() && c != primary && c != escalation) return c;
  }
  return "";
}

std::string ContractChecksService::ruleJudgeIdentity() const {
  std::string l1 = modelID();
  std::string l2 = escalationModelID();
  std::string l3 = tiebreakModelID(l1, l2);
  return "rule-judge/r1/v3/e2|l1=" + l1 + "@" + std::to_string(llm::InferContextWindow(l1)) +
         "|l2=" + l2 + "@" + std::to_string(llm::InferContextWindow(l2)) + "|l3=" + l3 + "@" +
         std::to_string(llm::InferContextWindow(l3));
}

base::Result<guardian::ChatResponse> ContractChecksService::verifierChat(
    const base::Context& ctx, const guardian::ChatRequest& req) const {
  if (!g_) return base::Fail("guardian not configured");
  ASSIGN_OR_RETURN(auto release, acquireVerifierFleetSlot(ctx));
  auto res = g_->Chat(guardian::audit::WithDeferredAppend(ctx), req);
  release();
  return res;
}

std::vector<ruleEvidence> sanitizeEvidence(const std::vector<llm::JudgeEvidence>& in) {
  std::vector<ruleEvidence> out;
  for (const auto& e : in) {
    std::string q = sanitizeForDetail(e.Quote);
    if (e.Line <= 0 && q.empty()) continue;
    if (q.size() > 200) q = std::string(base::TruncateBytes(q, 200)) + "\u2026";
    out.push_back({e.Line, q});
    if (out.size() == 4) break;
  }
  return out;
}

base::Result<ruleVerdicts> ContractChecksService::judgeRulesOnceContext(
    const base::Context& parent, std::string_view model, const std::vector<ContractCheck>& rules,
    std::string_view source, std::string_view language, std::string_view filePath,
    std::string_view correction, int firstLine, const judgeEvidence& evidence, int ceiling) const {
  if (!g_) return base::Fail("guardian not configured");
  if (parent.Done()) return base::Fail(ctxError(parent));
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kJudgeTimeout);
  struct canceller {
    base::CancelFunc& c;
    ~canceller() { c(); }
  } cancelOnReturn{cancel};
  ASSIGN_OR_RETURN(auto msgs,
                   contractJudgeMessagesWithCorrection(model, rules, source, language, filePath,
                                                       correction, firstLine, evidence));
  int budget = ceiling <= 0
                   ? adaptiveJudgeMaxTokens(model, msgs, static_cast<int>(rules.size()))
                   : judgeMaxTokensForCeiling(llm::InferContextWindow(model), msgs, ceiling);
  if (budget == 0)
    return base::Fail(
        base::WrapAs(errContractEvidenceTooLarge(),
                     errContractEvidenceTooLarge().message() + ": no output tokens remain"));
  guardian::ChatRequest req;
  req.ModelID = std::string(model);
  req.Messages = std::move(msgs);
  req.Temperature = 0;
  req.TemperatureSet = true;
  req.MaxTokens = budget;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kJudgeTimeout);
  req.Source = "contract_check_judge";
  req.Thinking = llm::ThinkingOff;
  req.ContextMode = "isolated";
  req.SkipChecks = true;
  ASSIGN_OR_RETURN(auto reply, verifierChat(ctx, req));
  auto parsed = llm::ExtractJudgeResults(reply.Content);
  if (!parsed) return base::Fail(errVerdictParse());
  std::set<std::string> ids;
  for (const auto& r : rules) ids.insert(r.ID);
  ruleVerdicts out;
  for (const auto& r : *parsed) {
    if (!ids.count(r.ID)) continue;
    if (!checkVerdictCoherence(r.Analysis, r.Pass, r.Reason)) continue;
    ruleVerdict v;
    v.ID = r.ID;
    v.Analysis = r.Analysis;
    v.Pass = r.Pass;
    v.Reason = sanitizeForDetail(r.Reason);
    if (v.Reason.empty()) v.Reason = r.Pass ? "Satisfied." : "Not satisfied.";
    v.Evidence = sanitizeEvidence(r.Evidence);
    out[r.ID] = std::move(v);
  }
  return out;
}

base::Result<ruleVerdicts> ContractChecksService::judgeRulesWithCeiling(
    const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
    std::string_view source, std::string_view language, std::string_view filePath, int firstLine,
    const judgeEvidence& evidence, int ceiling) const {
  if (ctx.Done()) return base::Fail(ctxError(ctx));
  ASSIGN_OR_RETURN(auto verdicts,
                   judgeRulesOnceContext(ctx, model, rules, source, language, filePath, "",
                                         firstLine, evidence, ceiling));
  for (const auto& rule : rules) {
    if (ctx.Done()) return base::Fail(ctxError(ctx));
    auto it = verdicts.find(rule.ID);
    if (it == verdicts.end()) continue;
    const auto& v = it->second;
    if (!inferredHTTPMethodRequirement(rule.Text, v.Pass, v.Reason, v.Analysis)) continue;
    auto again = judgeRulesOnceContext(ctx, model, {rule}, source, language, filePath,
                                       kHTTPCorrection, firstLine, evidence, ceiling);
    if (ctx.Done()) return base::Fail(ctxError(ctx));
    if (again) {
      auto jt = again->find(rule.ID);
      if (jt != again->end() &&
          !inferredHTTPMethodRequirement(rule.Text, jt->second.Pass, jt->second.Reason,
                                         jt->second.Analysis)) {
        it->second = jt->second;
        continue;
      }
    }
    ruleVerdict un;
    un.ID = rule.ID;
    un.Pass = false;
    un.Unavailable = true;
    un.Reason = std::string(kHTTPMethodUnavailable);
    it->second = un;
  }
  return verdicts;
}

base::Result<ruleVerdicts> ContractChecksService::judgeRulesNumberedContextExtra(
    const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
    std::string_view source, std::string_view language, std::string_view filePath, int firstLine,
    const judgeEvidence& evidence) const {
  auto first =
      judgeRulesWithCeiling(ctx, model, rules, source, language, filePath, firstLine, evidence, 0);
  if (!first && first.error().Is(errVerdictParse()) && !ctx.Done())
    return judgeRulesWithCeiling(ctx, model, rules, source, language, filePath, firstLine, evidence,
                                 0);
  return first;
}

base::Result<ruleVerdicts> ContractChecksService::judgeRulesEscalationContext(
    const base::Context& ctx, std::string_view model, const std::vector<ContractCheck>& rules,
    std::string_view language, std::string_view filePath, const judgeWindow& window) const {
  return judgeRulesWithCeiling(ctx, model, rules, window.source, language, filePath,
                               window.lineStart, window.evidence, 4096);
}

int judgeChunkSizeFor(std::string_view model, const std::vector<ContractCheck>& rules,
                      std::string_view source, std::string_view language, std::string_view filePath,
                      int firstLine, const judgeEvidence& evidence) {
  if (rules.empty()) return 10;
  for (size_t count = std::min<size_t>(rules.size(), 10); count > 1; --count) {
    std::vector<ContractCheck> head(rules.begin(), rules.begin() + static_cast<ptrdiff_t>(count));
    if (contractJudgeMessagesWithCorrection(model, head, source, language, filePath, "", firstLine,
                                            evidence))
      return static_cast<int>(count);
  }
  return 1;
}

}  // namespace tessivane::services
