// The function oracle: builds the prompts that describe one function, asks the verification model
// for its intent (and at most one syntax-sanity finding), reads the reply back into a Judgment,
// and confirms proposed findings against the body. The same oracle judges single rules.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/verify/oracle/input.h"
#include "internal/verify/types.h"

namespace tessivane::verify::oracle {

inline constexpr uint32_t keyCacheEpoch = 2;

struct Judgment {
  std::string Intent;
  std::string OutputSemantics;
  std::optional<bool> OutputNullable;
  std::optional<verify::ErrorModel> ErrorModel;
  std::vector<Contract> Contracts;
  std::vector<RuleResult> Findings;
  double Confidence = 0;
  bool Skipped = false;
  std::string Raw;
  std::string Model;
  int Calls = 0;  // never serialised
};

base::OrderedJson ToJson(const Judgment& j);
// Reads a judgment written by ToJson.
base::Result<Judgment> JudgmentFromJson(std::string_view text);

struct RuleContextSymbol {
  std::string Name;
  std::string QualifiedName;
  std::string BodyText;
};

struct RuleInput {
  std::string Claim;
  std::string Name;
  std::string QualifiedName;
  verify::Lang Lang;
  std::string Doc;
  std::string SignatureText;
  std::string BodyText;
  Spec Static;
  std::vector<RuleContextSymbol> Context;
};

// A skipped verdict has Pass false: test Skipped first.
struct RuleVerdict {
  bool Pass = false;
  std::string Reason;
  std::string Violation;
  double Confidence = 0;
  bool Skipped = false;
  std::string Raw;
};

class Oracle {
 public:
  std::shared_ptr<LLMClient> LLM;
  std::string ModelTag;
  int MaxBodyBytes = 0;
  int MaxCallers = 0;
  int MaxMessageBytes = 0;
  int RetryMaxTokens = 0;

  // The content key of the input's judgment: equal prompts under one model tag share a key.
  Hash Key(const Input& in) const;
  base::Result<Judgment> Judge(const base::Context& ctx, const Input& in);
  // The findings the model confirms against the body; at most four are put to it.
  base::Result<std::vector<RuleResult>> ConfirmFindings(const base::Context& ctx, const Input& in,
                                                        const std::vector<RuleResult>& findings);

  // Whether one natural-language rule holds for one function body.
  base::Result<RuleVerdict> JudgeRule(const base::Context& ctx, const RuleInput& in);
  Hash RuleKey(const RuleInput& in) const;
  std::pair<std::string, std::string> buildRulePrompt(const RuleInput& in) const;

  // Effective limits.
  int bodyBudget() const;
  int callerLimit() const;
  int messageBudget() const;
  int retryLimit() const;

  // The system and user prompts of a judgment.
  std::pair<std::string, std::string> buildPrompt(const Input& in) const;
  // The user prompt shortened so that both prompts fit the message budget.
  std::string compactFunctionOracleMessage(std::string_view system, std::string_view user) const;
  void noteRespondingModel(std::string_view model);

 private:
  std::mutex modelMu;
  std::string modelPin;
  bool modelDriftLogged = false;
};

// The system prompt of every judgment.
const std::string& systemPrompt();
std::string functionOracleHeader(const Input& in);
std::optional<std::string> previousIntent(const std::vector<RuleRef>& rules);
Judgment parseJudgment(std::string_view text);
// The first balanced JSON object of the text; empty when there is none.
std::string_view extractJSONObject(std::string_view text);
std::string compactOracleContractText(std::string_view text, size_t maxWords, size_t maxBytes);
bool oracleTextLooksLikeDeliberation(std::string_view text);
bool isJudgeCategory(std::string_view c);

const std::string& ruleSystemPrompt();
RuleVerdict parseRuleVerdict(std::string_view text);

// ---- Finding confirmation and filters ----

// "invalid finding confirmation response"
const base::Error& errFindingConfirmationParse();
const std::string& confirmationSystemPrompt();
Judgment FilterKnownScopeFindings(Judgment j, const Input& in);
Judgment FilterDocumentedSentinelFindings(Judgment j, const Input& in);
std::vector<std::string> KnownRuntimeNames(const std::vector<core::FunctionDependency>& deps);
bool IsImpossibleScopeText(std::string_view text,
                           const std::vector<core::FunctionDependency>& deps);

struct ConfirmationSelection {
  std::vector<RuleResult> Candidates;
  std::string Omitted;  // the omission marker of the findings left out; empty when none
};
ConfirmationSelection selectConfirmationCandidates(const std::vector<RuleResult>& findings);
std::string confirmationCandidateFingerprint(const RuleResult& f);
std::string buildFindingConfirmationPromptSelection(const Oracle& o, const Input& in,
                                                    const ConfirmationSelection& sel);
base::Result<std::vector<RuleResult>> parseFindingConfirmation(
    std::string_view text, const std::vector<RuleResult>& candidates, std::string_view body);
bool isConcreteBodyEvidence(std::string_view evidence, std::string_view body);
bool isScopeFinding(const RuleResult& f);
bool isImpossibleScopeFinding(const RuleResult& f, const std::set<std::string, std::less<>>& known);
std::vector<std::string> quotedIdentifierNames(std::string_view text);
bool isDocumentedSentinelFinding(const RuleResult& f, std::string_view doc);
bool isJudgeSeverity(std::string_view s);

}  // namespace tessivane::verify::oracle
