#include <cstdio>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/llm/llm.h"
#include "internal/verify/oracle/oracle.h"

namespace tessivane::verify::oracle {
namespace {

const char* const kRuleInstruction =
    "You are a meticulous software architect. For each rule listed, decide independently whether "
    "it currently holds, judging only from the code. In JavaScript and TypeScript, arrow functions "
    "and callbacks may capture bindings of enclosing scopes; a capture is never undefined merely "
    "because it is not a parameter. A module-level const, let or var is in scope for every "
    "function of its file; USED BINDINGS and same-file source shown with the body are proof. Judge "
    "only what the rule states and never add unstated requirements (validation, auth, permissions, "
    "pagination, timezones, logging): a body that does what its rule says and no more passes. "
    "Delegation to a parent, helper or framework hook counts as implementation. Do not guess what "
    "an unseen class's queryset, model or serializer resolves to. A rule that cannot be decided "
    "from the code shown is a pass. HTTP-method requirements are literal: a GET, POST, PUT, PATCH "
    "or DELETE handler is enforced only when the rule names that method, never inferred from a "
    "noun such as 'post', 'get' or 'delete', a path or a function name. Read the numbered source "
    "as the only truth about present behaviour: names, comments and file paths suggest intent but "
    "prove nothing at all about the behaviour. When several rules are listed, the verdict on one "
    "never changes the verdict on another. A failure needs a concrete line that violates the rule, "
    "not merely an absent feature the rule never asked for. Consolidate your reasoning into terse "
    "facts.\n"
    "Return ONLY this XML, no markdown fences:\n"
    "<results><item id=\"RULE_ID\" pass=\"true|false\"><facts>- bullet facts you checked, one per "
    "line, <=8</facts><why>one sentence, <=35 words</why><evidence line=\"N\">exact source "
    "line</evidence></item></results>\n"
    "Rules: exactly one item per rule, carrying the rule's id verbatim. Line breaks inside facts "
    "are allowed and not escaped. Evidence is required when pass is false (cite one to four of the "
    "numbered source lines that violate the rule) and encouraged when it is true. Line numbers "
    "refer to the \"N|\" prefixes of the source. The why sentence must agree with pass and hold no "
    "reasoning chain, no line breaks and no code fences.";

const char* const kIntentParagraph =
    "Extracted INTENT is context, not a rule to score — never emit a verdict for it. "
    "FUNCTIONALITY is the only extracted claim you judge: fail if the body does not deliver the "
    "purpose or return that the function intent describes, including using a callee contrary to "
    "a shown CALLEE INTENT. Ignore style and speculation. When CALLEE INTENTS are shown, a caller "
    "that uses a callee contrary to that signed purpose fails the functionality rule.";

const char* const kSingleRule =
    "You judge ONE rule against the FUNCTION body shown (under test), not a whole file. The "
    "optional CALL-CLOSURE CONTEXT lists same-workspace callees the body delegates to: behaviour "
    "in a shown callee counts as behaviour of the body, and delegation that satisfies the rule is "
    "a pass. STATIC FACTS are established truths; do not re-derive them. A rule describing a "
    "defect to repair holds when the code no longer exhibits the defect; stale comments are no "
    "evidence of present behaviour. The DOC comment is contract: a body matching its DOC satisfies "
    "any rule that restates that documented behaviour. When the rule is ambiguous about a case the "
    "body handles reasonably, pass. Include exactly one item, with id \"rule-0\". The BODY is not "
    "line-numbered: for a failure the evidence must quote verbatim violating code from the BODY or "
    "a shown CALLEE, and its line attribute may be 0.";

constexpr const char* kRuleID = "rule-0";

// The text cut to `budget` bytes, with "[truncated]" on its own line when it was cut.
std::string cutBody(std::string_view body, int budget) {
  if (body.size() <= static_cast<size_t>(budget)) return std::string(body);
  return std::string(body.substr(0, static_cast<size_t>(budget))) + "\n[truncated]";
}

}  // namespace

const std::string& ruleSystemPrompt() {
  static const std::string s = std::string(kRuleInstruction) + kIntentParagraph + " " + kSingleRule;
  return s;
}

std::pair<std::string, std::string> Oracle::buildRulePrompt(const RuleInput& in) const {
  std::string u = "FUNCTION " + in.QualifiedName + "\nlanguage: " + in.Lang + "\n";
  u += "\nSIGNATURE\n" + std::string(base::TrimSpace(in.SignatureText)) + "\n";
  if (std::string_view doc = base::TrimSpace(in.Doc); !doc.empty())
    u += "\nDOC\n" + std::string(doc) + "\n";
  u += "\nSTATIC FACTS (already established — do not re-derive)\n";
  const Spec& s = in.Static;
  u += "error_model: " + s.ErrorModel.Kind;
  if (!s.ErrorModel.Sentinel.empty()) u += "(" + s.ErrorModel.Sentinel + ")";
  u += "\ncomplexity: " + s.Perf.Time + "  termination: " + s.Perf.Termination +
       "  recursion: " + s.Perf.Recursion + "\n";
  if (s.Inputs && !s.Inputs->empty()) {
    u += "params:";
    for (const Param& p : *s.Inputs) {
      u += " " + p.Name + ":" + (p.Type.empty() ? std::string("?") : p.Type);
      if (!p.SizeVar.empty()) u += "[" + p.SizeVar + "]";
    }
    u += "\n";
  }
  if (!s.Output.Type.empty()) u += "returns: " + s.Output.Type + "\n";
  u += "\nRULE TO CHECK (id " + std::string(kRuleID) + ")\n" +
       std::string(base::TrimSpace(in.Claim)) + "\n";
  u += "\nBODY (under test)\n" + cutBody(in.BodyText, bodyBudget());
  if (!in.Context.empty()) {
    u += "\n\nCALL-CLOSURE CONTEXT (same-workspace callees the body delegates to; not under test)";
    for (const RuleContextSymbol& c : in.Context)
      u += "\n\nCALLEE " + c.QualifiedName + "\n" +
           std::string(base::TrimSpace(cutBody(c.BodyText, bodyBudget())));
  }
  return {ruleSystemPrompt(), u};
}

Hash Oracle::RuleKey(const RuleInput& in) const {
  auto [system, user] = buildRulePrompt(in);
  char version[64];
  std::snprintf(version, sizeof version, "e%u/v%d", keyCacheEpoch, 45);
  const std::string_view nul("\0", 1);
  base::Sha256Hasher h;
  h.Update("tessivane/oracle-rule/v1").Update(nul);
  h.Update(version).Update(nul).Update(ModelTag).Update(nul);
  h.Update(system).Update(nul).Update(user);
  Hash out;
  out.bytes = h.Final();
  return out;
}

RuleVerdict parseRuleVerdict(std::string_view text) {
  RuleVerdict skipped;
  skipped.Skipped = true;
  base::Result<std::vector<llm::JudgeResult>> results = llm::ExtractJudgeResults(text);
  if (!results || results->empty()) return skipped;
  for (const llm::JudgeResult& r : *results) {
    if (r.ID != kRuleID) continue;
    std::string reason(base::TrimSpace(r.Reason));
    if (reason.empty()) reason = base::TrimSpace(r.Why);
    if (reason.empty()) return skipped;
    RuleVerdict v;
    v.Pass = r.Pass;
    v.Reason = reason;
    if (!r.Pass) {
      for (const llm::JudgeEvidence& e : r.Evidence) {
        if (base::TrimSpace(e.Quote).empty()) continue;
        v.Violation = e.Quote;
        break;
      }
    }
    return v;
  }
  return skipped;
}

base::Result<RuleVerdict> Oracle::JudgeRule(const base::Context& ctx, const RuleInput& in) {
  auto [system, user] = buildRulePrompt(in);
  LLMRequest req;
  req.Purpose = "judge";
  req.Symbol = in.QualifiedName;
  req.System = system;
  req.Prompt = user;
  req.MaxTokens = 0;
  base::Result<LLMResponse> resp = LLM->Complete(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "oracle: rule on " + in.QualifiedName));
  RuleVerdict v = parseRuleVerdict(resp->Text);
  v.Raw = resp->Text;
  return v;
}

}  // namespace tessivane::verify::oracle
