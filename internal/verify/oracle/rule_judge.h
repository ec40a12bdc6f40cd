// The rule judge: one model call that asks whether a function satisfies a plain-language rule,
// and the verdict read from its reply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/verify/types.h"

namespace tessivane::verify::oracle {

struct RuleContextSymbol {
  std::string Name, QualifiedName, BodyText;
};

struct RuleInput {
  std::string Claim, Name, QualifiedName, Lang, Doc, SignatureText, BodyText;
  bool Static = false;
  std::vector<RuleContextSymbol> Context;
};

struct RuleVerdict {
  bool Pass = false;
  std::string Reason, Violation;
  double Confidence = 0;
  bool Skipped = false;
  std::string Raw;
};

struct Oracle {
  std::shared_ptr<verify::LLMClient> LLM;
  std::string ModelTag;

  // One model call with purpose "judge"; the reply is read as a JSON object with "pass",
  // "reason", "violation", "confidence" and "skipped" (a fenced block or the first object in the
  // text). A reply without such an object is a skipped verdict.
  base::Result<RuleVerdict> JudgeRule(const base::Context& ctx, const RuleInput& in) const;
};

// The verdict of a reply text.
RuleVerdict ParseRuleVerdict(std::string_view reply);

}  // namespace tessivane::verify::oracle
