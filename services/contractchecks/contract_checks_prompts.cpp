// Judge prompts: the messages of a rule-judge call, the numbered source, the evidence fit and
// the byte budgets that stand in for token counts.
#include <algorithm>

#include "internal/base/strings.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

constexpr size_t kMaxRulesPerCall = 10;
constexpr size_t kSourceLimit = 49152;
constexpr size_t kFilePathLimit = 1024;
constexpr size_t kLanguageLimit = 128;
constexpr size_t kRuleIDLimit = 512;
constexpr size_t kRuleTextLimit = 4096;
constexpr size_t kRulesLimit = 4096;
constexpr size_t kNumberedLimit = 51200;
constexpr size_t kPromptLimit = 55296;

size_t promptBytes(const std::vector<llm::Message>& msgs) {
  size_t n = 0;
  for (const auto& m : msgs) n += m.Content.size();
  return n;
}

int neededCompletion(int rules) {
  return std::min(std::max(rules, 1) * 256 + 128, 4096);
}

void appendPlainSection(std::string& out, std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (base::TrimSpace(text).empty()) return;
  if (text.front() != '\n') out += '\n';
  out += text;
  out += '\n';
}

}  // namespace

const base::Error& errContractEvidenceTooLarge() {
  static const base::Error e = base::Error::Sentinel(
      "contract evaluation evidence exceeds the safe context limit; narrow the scope before "
      "evaluating");
  return e;
}

const std::string_view kJudgeInstructions =
    "You are a meticulous software architect. For each rule listed, decide independently whether "
    "it currently holds for the provided source code, judging only from the code. In JavaScript "
    "and TypeScript, arrow functions and callbacks may capture bindings of enclosing function and "
    "block scopes; a captured binding is never undefined merely because it is not a callback "
    "parameter. A module-level const, let or var in the same file is in scope for every function "
    "of that file; the USED BINDINGS section and same-file source shown with the body are proof, "
    "not optional context. Judge only what the rule states; never add unstated requirements "
    "(validation, auth, permissions, pagination, timezones, logging): a body that does what its "
    "rule says and no more passes. Delegation counts as implementation: forwarding to a parent, "
    "helper or framework hook satisfies the obligation. Do not guess what an unseen class's "
    "queryset, model or serializer resolves to. A rule that cannot be decided from the code shown "
    "is a pass, not a failure. HTTP-method requirements are literal: enforce a GET, POST, PUT, "
    "PATCH or DELETE handler only when the rule itself names that method; never infer a method "
    "from a resource or domain noun (such as post, get or delete), a file path or a function "
    "name. Consolidate your reasoning into terse facts, never long prose. Reply with only this "
    "XML and no markdown fences: <results><item id=\"RULE_ID\" pass=\"true|false\"><facts>- "
    "bullet facts you checked, one per line, <=8</facts><why>one sentence, <=35 words</why>"
    "<evidence line=\"N\">exact source line</evidence></item></results>. Emit exactly one item "
    "per rule, carrying the rule's identifier verbatim; newlines inside facts are allowed and "
    "not escaped. Evidence is required when pass is false (one to four of the numbered source "
    "lines that violate the rule) and encouraged when pass is true; line numbers refer to the "
    "number prefixes of the source. The why sentence must agree with the pass flag and carry no "
    "reasoning chain: plain prose or light inline markdown, no newlines, no code fences. An "
    "extracted INTENT (an extracted rule of category intent) is context, not a rule to score: "
    "emit no verdict for it. FUNCTIONALITY is the only extracted claim judged: it fails when the "
    "body does not deliver the purpose or return the function intent describes, including when "
    "it uses a callee contrary to a shown CALLEE INTENT. Ignore style and speculation.";

base::Error contractEvidenceLimitError(std::string_view name, size_t size, size_t limit) {
  return base::WrapAs(errContractEvidenceTooLarge(),
                      errContractEvidenceTooLarge().message() + ": " + std::string(name) + " is " +
                          std::to_string(size) + " bytes (limit " + std::to_string(limit) + ")");
}

base::Status requireContractEvaluationValue(std::string_view name, std::string_view value,
                                            size_t limit) {
  if (!base::ValidUTF8(value))
    return base::Fail(
        base::WrapAs(errContractEvidenceTooLarge(), errContractEvidenceTooLarge().message() + ": " +
                                                        std::string(name) + " is not valid UTF-8"));
  if (value.size() > limit)
    return base::Fail(contractEvidenceLimitError(name, value.size(), limit));
  return base::Ok();
}

base::Status requireContractPromptBudget(const std::vector<llm::Message>& msgs) {
  size_t n = promptBytes(msgs);
  if (n > kPromptLimit) return base::Fail(contractEvidenceLimitError("prompt", n, kPromptLimit));
  return base::Ok();
}

base::Status requireWindowBudget(int window, const std::vector<llm::Message>& msgs, int rules) {
  int64_t p = static_cast<int64_t>(promptBytes(msgs));
  int64_t avail = window - p - llm::EffectiveContextSafetyMargin(window) - 1024;
  int need = neededCompletion(rules);
  if (avail < need)
    return base::Fail(base::WrapAs(
        errContractEvidenceTooLarge(),
        errContractEvidenceTooLarge().message() + ": estimated prompt " + std::to_string(p + 1024) +
            " tokens leaves " + std::to_string(avail) + " of the " + std::to_string(window) +
            "-token served window, but " + std::to_string(rules) + " rules need " +
            std::to_string(need) + " completion tokens"));
  return base::Ok();
}

base::Status requireServedWindowBudget(std::string_view model,
                                       const std::vector<llm::Message>& msgs, int rules) {
  return requireWindowBudget(llm::InferContextWindow(model), msgs, rules);
}

int judgeMaxTokensForCeiling(int window, const std::vector<llm::Message>& msgs, int ceiling) {
  int64_t avail = window - static_cast<int64_t>(promptBytes(msgs)) -
                  llm::EffectiveContextSafetyMargin(window) - 1024;
  if (avail > ceiling) avail = ceiling;
  return avail < 0 ? 0 : static_cast<int>(avail);
}

int judgeMaxTokensForWindow(int window, const std::vector<llm::Message>& msgs, int rules) {
  return judgeMaxTokensForCeiling(window, msgs, neededCompletion(rules));
}

int adaptiveJudgeMaxTokens(std::string_view model, const std::vector<llm::Message>& msgs,
                           int rules) {
  return judgeMaxTokensForWindow(llm::InferContextWindow(model), msgs, rules);
}

std::string numberSourceLinesFrom(std::string_view text, int firstLine) {
  if (firstLine < 0) return std::string(text);
  int n = firstLine == 0 ? 1 : firstLine;
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 16);
  for (auto line : base::Split(text, "\n")) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%4d| ", n++);
    out += buf;
    out += line;
    out += '\n';
  }
  return out;
}

std::string judgeUserPromptWithEvidence(const std::vector<ContractCheck>& rules,
                                        std::string_view language, std::string_view filePath,
                                        std::string_view numbered, const judgeEvidence& evidence) {
  std::string claim = extractedIntentClaim(rules);
  auto listed = dropExtractedIntentSpecs(rules);
  std::string out = "Rules to verify (id \u2014 rule):\n";
  for (const auto& r : listed) out += "- " + r.ID + " \u2014 " + r.Text + "\n";
  if (!base::TrimSpace(claim).empty())
    out += "\nFUNCTION INTENT (purpose for callers \u2014 not a scored rule)\n" + claim + "\n";
  appendPlainSection(out, evidence.ChangeContext);
  appendPlainSection(out, evidence.StaticFacts);
  appendPlainSection(out, evidence.TypeSpecs);
  if (auto b = base::TrimSpace(evidence.UsedBindings); !b.empty()) {
    out += "\nUSED BINDINGS (statically resolved; never report listed names as undefined)\n";
    out += b;
    if (b.back() != '\n') out += '\n';
  }
  appendPlainSection(out, evidence.CalleeContracts);
  if (auto ci = base::TrimSpace(evidence.CalleeIntents); !ci.empty()) {
    out +=
        "\nCALLEE INTENTS (signed purposes of resolved callees \u2014 using a callee contrary to "
        "its purpose is a functionality defect)\n";
    out += ci;
    out += '\n';
  }
  out += "\nFile: " + std::string(filePath) + "\nLanguage: " + std::string(language) +
         "\n\n<source>\n" + std::string(numbered) + "</source>";
  return out;
}

base::Result<std::vector<llm::Message>> contractJudgeMessagesWithCorrection(
    std::string_view model, const std::vector<ContractCheck>& rules, std::string_view source,
    std::string_view language, std::string_view filePath, std::string_view correction,
    int firstLine, const judgeEvidence& evidence) {
  const auto& sentinel = errContractEvidenceTooLarge();
  if (rules.empty())
    return base::Fail(base::WrapAs(sentinel, sentinel.message() + ": no rules supplied"));
  if (rules.size() > kMaxRulesPerCall)
    return base::Fail(base::WrapAs(
        sentinel, sentinel.message() + ": " + std::to_string(rules.size()) +
                      " rules exceed batch limit " + std::to_string(kMaxRulesPerCall)));
  TRY_STATUS(requireContractEvaluationValue("source", source, kSourceLimit));
  TRY_STATUS(requireContractEvaluationValue("file path", filePath, kFilePathLimit));
  TRY_STATUS(requireContractEvaluationValue("language", language, kLanguageLimit));
  size_t sum = 0;
  for (const auto& r : rules) {
    TRY_STATUS(requireContractEvaluationValue("rule id", r.ID, kRuleIDLimit));
    TRY_STATUS(requireContractEvaluationValue("rule text", r.Text, kRuleTextLimit));
    sum += r.ID.size() + r.Text.size() + 8;
  }
  if (sum > kRulesLimit) return base::Fail(contractEvidenceLimitError("rules", sum, kRulesLimit));
  std::string numbered = numberSourceLinesFrom(source, firstLine);
  TRY_STATUS(requireContractEvaluationValue("numbered source", numbered, kNumberedLimit));
  std::vector<llm::Message> msgs;
  msgs.push_back({"system", std::string(kJudgeInstructions)});
  msgs.push_back(
      {"user", judgeUserPromptWithEvidence(rules, language, filePath, numbered, evidence)});
  if (!correction.empty()) msgs.push_back({"user", std::string(correction)});
  TRY_STATUS(requireContractPromptBudget(msgs));
  TRY_STATUS(requireServedWindowBudget(model, msgs, static_cast<int>(rules.size())));
  return msgs;
}

std::pair<judgeEvidence, bool> fitJudgeEvidence(std::string_view model,
                                                const std::vector<ContractCheck>& rules,
                                                std::string_view source, std::string_view language,
                                                std::string_view filePath, int firstLine,
                                                const judgeEvidence& evidence) {
  judgeEvidence ev = evidence;
  std::string judgeEvidence::*trims[] = {&judgeEvidence::CalleeContracts, &judgeEvidence::TypeSpecs,
                                         &judgeEvidence::CalleeIntents,
                                         &judgeEvidence::UsedBindings, &judgeEvidence::StaticFacts};
  for (size_t step = 0;; ++step) {
    if (contractJudgeMessagesWithCorrection(model, rules, source, language, filePath, "", firstLine,
                                            ev))
      return {ev, true};
    if (step == std::size(trims)) return {judgeEvidence{}, false};
    ev.*trims[step] = "";
    ev.Changes.clear();
  }
}

std::vector<judgeCalleeIntent> ContractChecksService::extractedIntentsInFile(
    std::string_view root, std::string_view filePath, std::string_view scopeID) const {
  std::vector<judgeCalleeIntent> out;
  if (!repo_ || base::TrimSpace(filePath).empty()) return out;
  auto rows = repo_->ListByFile(root, filePath);
  if (!rows) return out;
  for (const auto& r : *rows) {
    if (r.Source != "extracted" || !base::EqualFold(base::TrimSpace(r.Category), "intent"))
      continue;
    if (r.ScopeID == scopeID) continue;
    std::string name(base::TrimSpace(r.ScopeName));
    if (name.empty()) name = std::string(base::TrimSpace(r.ScopeID));
    if (name.empty() || base::TrimSpace(r.Text).empty()) continue;
    out.push_back({name, r.Text});
  }
  return out;
}

std::string formatJudgeCalleeIntents(const std::vector<judgeCalleeIntent>& intents) {
  std::string out;
  for (size_t i = 0; i < intents.size() && i < 8; ++i) {
    auto name = base::TrimSpace(intents[i].Name);
    auto intent = base::TrimSpace(intents[i].Intent);
    if (name.empty() || intent.empty()) continue;
    out += "- " + std::string(name) + ": " + std::string(intent) + "\n";
  }
  return out;
}

std::string contractGenerateUserPrompt(std::string_view kind, int count, std::string_view language,
                                       std::string_view scopeType, std::string_view scopeID,
                                       std::string_view filePath, std::string_view source) {
  std::string what = kind == "test" ? "test cases" : "rules";
  std::string scope;
  if (scopeType == "file")
    scope = "file " + std::string(filePath);
  else if (scopeType == "directory")
    scope = "directory " + std::string(scopeID);
  else
    scope = "symbol in " + std::string(filePath);
  return "Propose " + std::to_string(count) + " " + what + " for this " + scope +
         ".\nLanguage: " + std::string(language) + "\n\n<source>\n" + std::string(source) +
         "\n</source>";
}

base::Result<std::vector<llm::Message>> contractGenerationMessages(
    std::string_view kind, int count, std::string_view source, std::string_view language,
    std::string_view scopeType, std::string_view scopeID, std::string_view filePath) {
  std::string lang = llm::CompactUTF8Section(language, 512);
  std::string id = llm::CompactUTF8Section(scopeID, 512);
  std::string path = llm::CompactUTF8Section(filePath, 512);
  std::string src = llm::CompactUTF8Section(source, 10240);
  std::string system =
      kind == "test"
          ? "Propose concrete, verifiable TEST CASES for the given code: each a short "
            "plain-English behaviour an automated test should assert, specific and independently "
            "checkable. Return ONLY JSON: {\"items\": [\"...\"]}. Each item <= 18 words."
          : "Propose concise, enforceable RULES (invariants or requirements) for the given code: "
            "each a short plain-English requirement the code must always satisfy, specific and "
            "verifiable by source analysis. Return ONLY JSON: {\"items\": [\"...\"]}. Each item "
            "<= 18 words.";
  std::vector<llm::Message> msgs = {
      {"system", system},
      {"user", contractGenerateUserPrompt(kind, count, lang, scopeType, id, path, src)}};
  TRY_STATUS(requireContractPromptBudget(msgs));
  return msgs;
}

}  // namespace tessivane::services
