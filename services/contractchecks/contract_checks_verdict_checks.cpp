// Verdict hygiene: coherence of pass flag and reason, HTTP methods a verdict invents, the detail
// texts stored for judging errors.
#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/base/unicode.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

const std::set<std::string>& requirementWords() {
  static const std::set<std::string> s = {
      "no",      "need",    "lack",    "must",    "lacks",   "needs",    "absent",   "expect",
      "missing", "require", "without", "absence", "expects", "required", "expected", "requires"};
  return s;
}
const std::set<std::string>& forwardFillers() {
  static const std::set<std::string> s = {"a", "an", "to", "the", "use", "http", "uses", "using"};
  return s;
}
const std::set<std::string>& contextBefore() {
  static const std::set<std::string> s = {"http", "verb", "method"};
  return s;
}
const std::set<std::string>& contextAfter() {
  static const std::set<std::string> s = {"verb", "route", "method", "handler", "endpoint"};
  return s;
}
const std::set<std::string>& reverseFillers() {
  static const std::set<std::string> s = {"a",   "be",   "an",   "is",   "the",  "was",  "are",
                                          "not", "that", "this", "been", "were", "being"};
  return s;
}

constexpr std::string_view kDeliberationMarkers[] = {
    "wait.",        "wait,",          "let's re-read",
    "let me check", "let me re-read", "missing quotes in key",
    "no, key is",   "they match.",    "are identical strings",
    "so it passes?"};
constexpr std::string_view kPassPhrases[] = {
    "so pass is true",   "so it passes",    "rule holds",  "all match", "they match",
    "identical strings", "the rule passes", "this passes", "does pass", "should pass"};
constexpr std::string_view kFailPhrases[] = {"so pass is false",
                                             "so it fails",
                                             "rule fails",
                                             "does not hold",
                                             "not satisfied",
                                             "lack a corresponding",
                                             "lacks a corresponding",
                                             "no corresponding entry",
                                             "should fail"};

// Maximal runs of letters (any script).
std::vector<std::string> letterWords(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if (n == 0) n = 1;
    if (base::IsLetter(r)) {
      cur.append(text.substr(i, n));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

size_t wordCount(std::string_view text) {
  return base::Fields(base::TrimSpace(text)).size();
}

std::string analysisTail(std::string_view analysis) {
  auto words = base::Fields(base::TrimSpace(analysis));
  if (words.size() <= 40) return std::string(base::TrimSpace(analysis));
  std::vector<std::string_view> tail(words.end() - 40, words.end());
  return base::Join(tail, " ");
}

bool containsAny(std::string_view text, std::span<const std::string_view> phrases) {
  std::string low = base::ToLower(base::TrimSpace(text));
  if (low.empty()) return false;
  for (auto p : phrases)
    if (low.find(p) != std::string::npos) return true;
  return false;
}

bool reasonLooksLikeCoT(std::string_view reason) {
  std::string low = base::ToLower(reason);
  for (auto m : kDeliberationMarkers)
    if (low.find(m) != std::string::npos) return true;
  return std::count(reason.begin(), reason.end(), '?') > 1;
}

bool httpMethodContext(const std::vector<std::string>& words, size_t i) {
  if (i > 0 && contextBefore().count(base::ToLower(words[i - 1]))) return true;
  return i + 1 < words.size() && contextAfter().count(base::ToLower(words[i + 1]));
}

bool httpMethodMention(const std::vector<std::string>& words, size_t i) {
  if (words[i] == base::ToUpper(words[i])) return true;
  return httpMethodContext(words, i);
}

bool isMethodMention(const std::vector<std::string>& words, size_t i) {
  return httpMethodWords().count(base::ToLower(words[i])) && httpMethodMention(words, i);
}

std::set<std::string> explicitHTTPMethodsInRule(std::string_view rule) {
  std::set<std::string> out;
  auto words = letterWords(rule);
  for (size_t i = 0; i < words.size(); ++i)
    if (isMethodMention(words, i)) out.insert(base::ToLower(words[i]));
  return out;
}

bool reverseHTTPMethodRequirementContext(const std::vector<std::string>& words, size_t k,
                                         size_t i) {
  if (k + 1 == i) return true;
  if (k + 1 >= words.size() || !contextAfter().count(base::ToLower(words[k + 1]))) return false;
  for (size_t m = k + 2; m < i; ++m)
    if (!reverseFillers().count(base::ToLower(words[m]))) return false;
  return true;
}

}  // namespace

const std::set<std::string>& httpMethodWords() {
  static const std::set<std::string> s = {"connect", "delete", "get", "head", "options",
                                          "patch",   "post",   "put", "trace"};
  return s;
}

const base::Error& errVerdictParse() {
  static const base::Error e = base::Error::Sentinel("could not parse validation result");
  return e;
}
const base::Error& errVerdictIncoherent() {
  static const base::Error e = base::Error::Sentinel("verdict pass/reason disagree");
  return e;
}

std::string nowRFC() {
  return base::FormatRFC3339(std::chrono::system_clock::now());
}

std::string sanitizeForDetail(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    auto [r, n] = base::DecodeRune(text.substr(i));
    if (n == 0) n = 1;
    bool invalid = r == 0xFFFD && n == 1;
    if (!invalid && ((r >= 32 && r <= 126) || base::IsSpace(r))) out.append(text.substr(i, n));
    i += n;
  }
  return std::string(base::TrimSpace(out));
}

base::Status checkVerdictCoherence(std::string_view analysis, bool pass, std::string_view reason) {
  reason = base::TrimSpace(reason);
  analysis = base::TrimSpace(analysis);
  if (!reason.empty() && wordCount(reason) > 50) return base::Fail(errVerdictIncoherent());
  if (!reason.empty() && reasonLooksLikeCoT(reason)) return base::Fail(errVerdictIncoherent());
  std::string tail = analysisTail(analysis);
  if (pass && (containsAny(reason, kFailPhrases) || containsAny(tail, kFailPhrases)))
    return base::Fail(errVerdictIncoherent());
  if (!pass && (containsAny(reason, kPassPhrases) || containsAny(tail, kPassPhrases)))
    return base::Fail(errVerdictIncoherent());
  return base::Ok();
}

std::string contractVerdictErrorDetail(const base::Error& err) {
  if (err.Is(errVerdictParse())) return std::string(errVerdictParse().message());
  if (err.Is(errVerdictIncoherent())) return "ambiguous verdict (pass/reason disagree)";
  return err.message();
}

bool inferredHTTPMethodRequirement(std::string_view ruleText, bool pass, std::string_view reason,
                                   std::string_view analysis) {
  if (pass) return false;
  auto named = explicitHTTPMethodsInRule(ruleText);
  auto words = letterWords(std::string(reason) + " " + std::string(analysis));
  for (size_t i = 0; i < words.size(); ++i) {
    if (!requirementWords().count(base::ToLower(words[i]))) continue;
    for (size_t j = i + 1; j <= i + 6 && j < words.size(); ++j) {
      if (!isMethodMention(words, j)) continue;
      bool fillers = true;
      for (size_t m = i + 1; m < j; ++m)
        if (!forwardFillers().count(base::ToLower(words[m]))) fillers = false;
      if (fillers) return !named.count(base::ToLower(words[j]));
    }
    for (size_t d = 1; d <= 6 && d <= i; ++d) {
      size_t k = i - d;
      if (isMethodMention(words, k) && reverseHTTPMethodRequirementContext(words, k, i))
        return !named.count(base::ToLower(words[k]));
    }
  }
  return false;
}

bool isIndeterminateRuleVerdict(std::string_view detail) {
  return base::Contains(detail, "ambiguous verdict") ||
         base::Contains(detail, "could not parse validation result") ||
         base::Contains(detail, kNotConfirmedDetail);
}

}  // namespace tessivane::services
