// Extracted rules of a function: the intent and functionality claims every function gets, the
// contract claims of its spec and the failed results of a verification pass, each with a status,
// the checker that settled it and a rule hash that identifies the rule across runs and machines.
// Every operation is a pure function of its arguments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/severity.h"
#include "internal/verify/types.h"

namespace tessivane::rulegen {

struct ExtractedRule {
  std::string FunctionName;
  std::string Claim;
  verify::Category Category;
  verify::Severity Severity;
  verify::SeverityLevel SeverityLevel = 0;
  bool Blocking = false;
  int LineStart = 0;
  int LineEnd = 0;
  std::string Status;  // "asserted", "failing" or "passing"
  std::string Detail;
  std::string RuleHash;  // 64 lower-case hex digits
  std::string NodeHash;  // the node hash in hex, "" for the zero hash
  double Confidence = 0;
  std::string Checker;
};

// A checker's answer about one contract; taken only when `Found` and both `Detail` and `Checker`
// are non-empty.
struct CheckAnswer {
  std::string Status;
  std::string Detail;
  std::string Checker;
  bool Found = false;
};
using Checker = std::function<CheckAnswer(const verify::Contract&)>;

// Lower-case hex SHA-256 of "tessivane/rule/v1", NUL, the name, NUL, the category, NUL and the
// claim with its white-space runs collapsed to single blanks and lower-cased.
std::string RuleHashFor(std::string_view functionName, std::string_view claim,
                        std::string_view category);

// The spec's intent, trimmed, or "name(a:T, b) → T" built from the signature.
std::string FallbackIntent(std::string_view functionName, const verify::Spec& spec);

// Whether the text has the shape FallbackIntent gives a function of at most one parameter.
bool LooksLikeFallbackSignature(std::string_view text);

// "No major logic, type, or behavioral defects relative to: " and the intent.
std::string FunctionalityClaim(std::string_view intent);

// The intent and functionality rules of a function; a checker may prove the intent rule.
std::vector<ExtractedRule> RulesForFunctionChecked(std::string_view functionName,
                                                   const verify::Hash& nodeHash,
                                                   const verify::Spec& spec,
                                                   const Checker& checker = nullptr);

// The contract rules of the spec and the rules of the failed results, one per rule hash, failing
// rules first, then by severity and claim.
std::vector<ExtractedRule> RulesForChecked(std::string_view functionName,
                                           const std::vector<verify::RuleResult>& results,
                                           const verify::Hash& nodeHash, const verify::Spec& spec,
                                           const Checker& checker = nullptr);

std::vector<ExtractedRule> RulesFor(std::string_view functionName,
                                    const std::vector<verify::RuleResult>& results,
                                    const verify::Hash& nodeHash, const verify::Spec& spec);

// Without the functionality rules when the placeholder class is "declared"; else unchanged.
std::vector<ExtractedRule> DropFunctionalityForPlaceholder(std::vector<ExtractedRule> rules,
                                                           std::string_view placeholderClass);

// The aggregate classification of the failing rules.
verify::ClassificationSummary AggregateSeverity(const std::vector<ExtractedRule>& rules);

}  // namespace tessivane::rulegen
