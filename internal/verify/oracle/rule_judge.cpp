#include "internal/verify/oracle/rule_judge.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::verify::oracle {

namespace {

constexpr size_t kBodyBudget = 12000;
constexpr size_t kContextBudget = 4000;

std::string clip(std::string_view s, size_t budget) {
  if (s.size() <= budget) return std::string(s);
  return std::string(s.substr(0, budget)) + "\n…(truncated)";
}

std::string rulePrompt(const RuleInput& in) {
  std::string p =
      "RULE:\n" + in.Claim + "\n\nFUNCTION " + in.QualifiedName + " (" + in.Lang + "):\n";
  if (!in.SignatureText.empty()) p += in.SignatureText + "\n";
  p += "```\n" + clip(in.BodyText, kBodyBudget) + "\n```\n";
  for (const auto& c : in.Context)
    p +=
        "\nDELEGATE " + c.QualifiedName + ":\n```\n" + clip(c.BodyText, kContextBudget) + "\n```\n";
  p +=
      "\nDoes the function satisfy the rule? Answer with one JSON object: {\"pass\": true|false, "
      "\"reason\": \"...\", \"violation\": \"the exact offending code, copied from the function or "
      "a delegate\", \"confidence\": 0..1, \"skipped\": false}. Set \"skipped\" when the rule "
      "does not apply to this function.";
  return p;
}

// The first balanced JSON object of the text, scanning at most the text once.
std::string firstObject(std::string_view text) {
  for (size_t start = text.find('{'); start != std::string_view::npos;
       start = text.find('{', start + 1)) {
    int depth = 0;
    bool quoted = false, escaped = false;
    for (size_t i = start; i < text.size(); ++i) {
      const char c = text[i];
      if (quoted) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          quoted = false;
        continue;
      }
      if (c == '"')
        quoted = true;
      else if (c == '{')
        ++depth;
      else if (c == '}' && --depth == 0) {
        std::string candidate(text.substr(start, i - start + 1));
        if (base::DecodeStrict(candidate)) return candidate;
        break;
      }
    }
  }
  return "";
}

}  // namespace

RuleVerdict ParseRuleVerdict(std::string_view reply) {
  RuleVerdict v;
  v.Raw = std::string(reply);
  const std::string obj = firstObject(reply);
  auto doc =
      obj.empty() ? base::Result<base::Json>(base::Fail("no object")) : base::DecodeStrict(obj);
  if (!doc || !doc->is_object()) {
    v.Skipped = true;
    v.Reason = "the judge's reply holds no verdict";
    return v;
  }
  auto str = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto it = doc->find("pass");
  if (it == doc->end() || !it->is_boolean()) {
    v.Skipped = true;
    v.Reason = "the judge's reply holds no verdict";
    return v;
  }
  v.Pass = it->get<bool>();
  v.Reason = str("reason");
  v.Violation = str("violation");
  if (auto c = doc->find("confidence"); c != doc->end() && c->is_number())
    v.Confidence = c->get<double>();
  if (auto s = doc->find("skipped"); s != doc->end() && s->is_boolean()) v.Skipped = s->get<bool>();
  return v;
}

base::Result<RuleVerdict> Oracle::JudgeRule(const base::Context& ctx, const RuleInput& in) const {
  if (!LLM) return base::Fail("oracle: rule on " + in.QualifiedName + ": no model");
  LLMRequest req;
  req.Name = in.Name;
  req.Purpose = "judge";
  req.Symbol = in.QualifiedName;
  req.System =
      "You judge whether source code satisfies a rule. Quote offending code exactly as it is "
      "written.";
  req.Prompt = rulePrompt(in);
  req.MaxTokens = 2048;
  auto resp = LLM->Complete(ctx, req);
  if (!resp) return base::Fail(base::Wrap(resp.error(), "oracle: rule on " + in.QualifiedName));
  return ParseRuleVerdict(resp->Text);
}

}  // namespace tessivane::verify::oracle
