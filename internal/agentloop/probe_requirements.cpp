#include "internal/agentloop/probe_requirements.h"

#include <algorithm>
#include <array>
#include <set>
#include <tuple>

#include "internal/agentloop/contract_categories.h"
#include "internal/agentloop/contract_wording.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::agentloop {
namespace {

using detail::containsContractProofTerm;

const std::set<std::string_view>& ComponentNouns() {
  static const std::set<std::string_view> s = {
      "segment", "marker", "metadata", "identifier", "delimiter", "separator", "prefix", "suffix",
      "field",   "label",  "tag",      "token",      "component", "section",   "release"};
  return s;
}

const std::set<std::string_view>& ValidityWords() {
  static const std::set<std::string_view> s = {
      "empty",     "missing",       "invalid",      "valid",  "duplicate",  "duplicated",
      "repeated",  "repeat",        "non-ascii",    "ascii",  "disallowed", "illegal",
      "malformed", "syntactically", "semantically", "reject", "rejects",    "rejected",
      "accept",    "accepts",       "accepted",     "must",   "should"};
  return s;
}

const std::set<std::string_view>& VagueQualifiers() {
  static const std::set<std::string_view> s = {
      "other",         "others",   "another",    "additional", "extra",      "remaining",
      "various",       "misc",     "certain",    "specific",   "same",       "different",
      "several",       "multiple", "single",     "given",      "particular", "respective",
      "corresponding", "later",    "subsequent", "following",  "unknown"};
  return s;
}

const std::set<std::string_view>& StopWords() {
  static const std::set<std::string_view> s = {
      "the",      "a",          "an",        "of",        "and",        "or",          "to",
      "be",       "is",         "are",       "with",      "without",    "for",         "each",
      "every",    "any",        "its",       "their",     "that",       "this",        "when",
      "if",       "not",        "no",        "while",     "whilst",     "although",    "though",
      "unless",   "than",       "then",      "so",        "such",       "as",          "at",
      "by",       "in",         "on",        "from",      "into",       "over",        "after",
      "before",   "between",    "longer",    "shorter",   "more",       "less",        "long",
      "short",    "characters", "character", "chars",     "char",       "string",      "strings",
      "syntax",   "grammar",    "format",    "parser",    "parse",      "parses",      "parsed",
      "version",  "versions",   "validate",  "validates", "validated",  "verify",      "verifies",
      "verified", "ensure",     "ensures",   "ensured",   "check",      "checks",      "checked",
      "require",  "requires",   "required",  "constrain", "constrains", "constrained", "input",
      "inputs",   "value",      "values",    "numeric",   "number",     "numbers",     "digit",
      "digits",   "integer",    "length",    "boundary",  "maximum",    "minimum",     "max",
      "min",      "range"};
  return s;
}

constexpr std::array<std::string_view, 11> kDelimiterTerms = {
    "delimiter", "separator", "separated", "segment", "dot",   "period",
    "hyphen",    "dash",      "slash",     "colon",   "semver"};
constexpr std::array<std::string_view, 11> kMarkerTerms = {
    "marker", "prefix",      "suffix",     "duplicate", "at most one", "only one",
    "build",  "pre-release", "prerelease", "metadata",  "semver"};
constexpr std::array<std::string_view, 9> kNumericBoundaryTerms = {
    "length", "numeric", "number", "digit", "integer", "maximum", "minimum", "range", "limit"};
constexpr std::array<std::string_view, 6> kReceiverTerms = {
    "receiver", "func (", "receiver method", "method on", "methods on", "instance method"};
constexpr std::array<std::string_view, 14> kMergeTerms = {
    "merge",       "combine",           "both input",       "either input", "two input",
    "input a",     "input b",           "first input",      "second input", "left input",
    "right input", "base and override", "base or override", "overlap"};
constexpr std::array<std::string_view, 8> kBoundTerms = {
    "bounded", "limit", "maximum", "max ", "exactly", "worker", "parallel", "concurrent"};
constexpr std::array<std::string_view, 7> kCancelTerms = {
    "cancel", "context", "close", "closed", "shutdown", "stop", "terminate"};
constexpr std::array<std::string_view, 8> kRaceTerms = {
    "race", "thread-safe", "thread safe", "shared state", "synchron", "atomic", "mutex", "lock"};

ContractProbeRequirement Req(std::string id, std::string description) {
  return detail::contractProbeRequirement(std::move(id), std::move(description));
}

std::string_view Singular(std::string_view w) {
  if (w.size() > 3 && w.back() == 's') w.remove_suffix(1);
  return w;
}

bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsReSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Removes a leading list number ("^\s*\d{1,3}[.)]\s+") from one line.
std::string_view DropListNumber(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsReSpace(line[i])) ++i;
  size_t digits = 0;
  while (i + digits < line.size() && IsAsciiDigit(line[i + digits])) ++digits;
  if (digits < 1 || digits > 3) return line;
  size_t j = i + digits;
  if (j >= line.size() || (line[j] != '.' && line[j] != ')')) return line;
  ++j;
  if (j >= line.size() || !IsReSpace(line[j])) return line;
  while (j < line.size() && IsReSpace(line[j])) ++j;
  return line.substr(j);
}

std::vector<ContractProbeRequirement> GrammarRequirements(std::string_view lower) {
  std::vector<ContractProbeRequirement> out;
  out.push_back(Req("grammar-valid-representative",
                    "exercise a syntactically valid representative before semantic normalization"));
  auto components = detail::contractGrammarComponents(lower);
  if (components.empty()) {
    out.push_back(
        Req("grammar-empty-or-missing", "exercise an empty or missing constrained component"));
    out.push_back(
        Req("grammar-invalid-character", "exercise an invalid character or disallowed token"));
    if (detail::contractGrammarHasDelimiter(lower))
      out.push_back(Req("grammar-repeated-delimiter",
                        "exercise a repeated delimiter or empty delimited component"));
    if (detail::contractGrammarHasMarker(lower))
      out.push_back(
          Req("grammar-duplicate-marker", "exercise a duplicated marker, prefix, or suffix"));
    if (detail::contractGrammarHasNumericBoundary(lower))
      out.push_back(Req("grammar-numeric-or-length-boundary",
                        "exercise each stated numeric or length boundary"));
    return out;
  }
  for (const auto& c : components) {
    std::string slug = detail::contractGrammarComponentSlug(c.Phrase);
    auto add = [&](std::string_view ending, std::string_view start) {
      out.push_back(detail::contractProbeComponentRequirement(
          "grammar-" + slug + std::string(ending), std::string(start) + c.Phrase + " component",
          c.Phrase));
    };
    add("-empty-or-missing", "exercise an empty or missing ");
    add("-invalid-character", "exercise an invalid character or disallowed token in the ");
    if (detail::contractGrammarHasDelimiter(c.Window))
      add("-repeated-delimiter", "exercise a repeated delimiter or empty delimited ");
    if (detail::contractGrammarHasMarker(c.Window))
      add("-duplicate-marker", "exercise a duplicated marker, prefix, or suffix on the ");
    if (detail::contractGrammarHasNumericBoundary(c.Window))
      add("-numeric-or-length-boundary", "exercise each stated numeric or length boundary of the ");
  }
  return out;
}

std::string FormatRequirement(const ContractProbeRequirement& r) {
  return "{ID:" + r.ID + " Description:" + r.Description + " Component:" + r.Component + "}";
}

}  // namespace

namespace detail {

ContractProbeRequirement contractProbeRequirement(std::string id, std::string description) {
  return {std::move(id), std::move(description), ""};
}

ContractProbeRequirement contractProbeComponentRequirement(std::string id, std::string description,
                                                           std::string component) {
  return {std::move(id), std::move(description), std::move(component)};
}

bool contractWordHasLetterOrDigit(std::string_view word) {
  for (char32_t r : base::DecodeRunes(word)) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9')) return true;
    if (r != base::kRuneError && base::IsLetter(r)) return true;
  }
  return false;
}

std::vector<contractGrammarComponent> contractGrammarComponents(std::string_view lower) {
  auto words = base::Fields(lower);
  std::vector<contractGrammarComponent> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view noun = Singular(trimContractBracketsAndQuotes(words[i]));
    if (!ComponentNouns().contains(noun)) continue;
    std::vector<std::string_view> qualifiers;
    for (size_t j = i; j-- > 0 && qualifiers.size() < 2;) {
      std::string_view w = trimContractBracketsAndQuotes(words[j]);
      if (w.empty() || StopWords().contains(w)) break;
      if (!contractWordHasLetterOrDigit(w) || ValidityWords().contains(w) ||
          VagueQualifiers().contains(w))
        continue;
      if (ComponentNouns().contains(Singular(w))) break;
      qualifiers.insert(qualifiers.begin(), w);
    }
    std::string phrase;
    for (auto q : qualifiers) phrase.append(q).push_back(' ');
    phrase.append(noun);
    if (!seen.insert(phrase).second) continue;
    size_t start = i >= qualifiers.size() ? i - qualifiers.size() : 0;
    size_t end = i;
    if (!words[i].ends_with(',')) {
      for (size_t k = i + 1; k < words.size() && k <= i + 3; ++k) {
        std::string_view t = trimContractBracketsAndQuotes(words[k]);
        if (t == "and" || t == "or" || words[k].ends_with(',')) break;
        end = k;
      }
    }
    std::vector<std::string_view> window(words.begin() + static_cast<ptrdiff_t>(start),
                                         words.begin() + static_cast<ptrdiff_t>(end) + 1);
    out.push_back({std::move(phrase), base::Join(window, " ")});
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.Phrase < b.Phrase; });
  if (out.size() > 4) out.resize(4);
  return out;
}

bool contractGrammarHasNumericBoundary(std::string_view text) {
  if (containsContractProofTerm(text, kNumericBoundaryTerms)) return true;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = DropListNumber(text.substr(pos, end - pos));
    for (char c : line)
      if (IsAsciiDigit(c)) return true;
    pos = end;
  }
  return false;
}

std::string contractGrammarComponentSlug(std::string_view phrase) {
  return base::ReplaceAll(base::TrimSpace(phrase), " ", "-");
}

bool contractAPIRequiresReceiverShape(std::string_view lower) {
  return containsContractProofTerm(lower, kReceiverTerms);
}
bool contractOwnershipCombinesInputs(std::string_view lower) {
  return containsContractProofTerm(lower, kMergeTerms);
}
bool contractGrammarHasDelimiter(std::string_view lower) {
  return containsContractProofTerm(lower, kDelimiterTerms);
}
bool contractGrammarHasMarker(std::string_view lower) {
  return containsContractProofTerm(lower, kMarkerTerms);
}

}  // namespace detail

std::vector<ContractProbeRequirement> ContractProbeRequirementsForClause(
    const ContractClause& clause, std::string_view proof_kind) {
  std::string category = base::ToLower(base::TrimSpace(clause.Category));
  if (category.empty()) category = ClassifyContractClauseCategory(clause.Text);
  std::string lower = base::ToLower(base::TrimSpace(clause.Text));
  std::vector<ContractProbeRequirement> out;
  if (category == kCategoryAPIABI && proof_kind == kProofKindAPIABIProbe) {
    out.push_back(Req("api-external-consumer-compile",
                      "compile an external consumer against the declared public API/ABI"));
    out.push_back(
        Req("api-exact-public-signature", "assert the exact declared public symbol signature"));
    if (detail::contractAPIRequiresReceiverShape(lower))
      out.push_back(Req(
          "api-receiver-method-shape",
          "assert the declared receiver or method shape rather than a free-function substitute"));
  } else if (category == kCategoryGrammar && proof_kind == kProofKindPropertyTest) {
    out = GrammarRequirements(lower);
  } else if (category == kCategoryOwnership && proof_kind == kProofKindMutationProbe) {
    if (detail::contractOwnershipCombinesInputs(lower)) {
      out.push_back(Req("ownership-first-input-only-roundtrip",
                        "in one distinct executable case, put a nested mutable value only in the "
                        "first input, call the operation, mutate it through the result, and assert "
                        "the first input remains unchanged"));
      out.push_back(Req("ownership-second-input-only-roundtrip",
                        "in one distinct executable case, put a nested mutable value only in the "
                        "second input, call the operation, mutate it through the result, and "
                        "assert the second input remains unchanged"));
      out.push_back(Req("ownership-overlapping-roundtrip",
                        "in one distinct executable case, put nested mutable values at an "
                        "overlapping/merged path, call the operation, mutate the merged result, "
                        "and assert every relevant input remains unchanged"));
    } else {
      out.push_back(Req("ownership-single-input-roundtrip",
                        "in one distinct executable case, create a nested mutable source value, "
                        "call the operation, mutate that value through the returned result, and "
                        "assert the original source remains unchanged"));
    }
  } else if (category == kCategoryConcurrency && proof_kind == kProofKindRaceTest) {
    if (containsContractProofTerm(lower, kBoundTerms))
      out.push_back(Req("concurrency-bounded-overlap",
                        "drive genuinely overlapping operations and observe the live "
                        "active-operation bound with symmetric enter/exit accounting"));
    if (containsContractProofTerm(lower, kCancelTerms))
      out.push_back(Req("concurrency-cancel-while-pending",
                        "trigger cancellation or shutdown while work is still pending or "
                        "competing, then prove no forbidden new work begins and settlement "
                        "returns without deadlock"));
    if (containsContractProofTerm(lower, kRaceTerms))
      out.push_back(Req("concurrency-shared-state-race",
                        "exercise competing access to shared lifecycle state under the declared "
                        "race or stress verifier without a race, panic, or deadlock"));
  }
  return CanonicalContractProbeRequirements(std::move(out));
}

std::vector<ContractProbeRequirement> CanonicalContractProbeRequirements(
    std::vector<ContractProbeRequirement> requirements) {
  for (auto& r : requirements) {
    r.ID = std::string(base::TrimSpace(r.ID));
    r.Description = std::string(base::TrimSpace(r.Description));
  }
  // Every field takes part in the order, so entries with equal ids keep one order and one digest.
  std::sort(requirements.begin(), requirements.end(), [](const auto& a, const auto& b) {
    return std::tie(a.ID, a.Description, a.Component) < std::tie(b.ID, b.Description, b.Component);
  });
  return requirements;
}

base::Status ValidateContractProbeRequirements(
    const ContractClause& clause, std::string_view proof_kind,
    const std::vector<ContractProbeRequirement>& supplied) {
  auto want = ContractProbeRequirementsForClause(clause, proof_kind);
  auto got = CanonicalContractProbeRequirements(supplied);
  if (got.size() != want.size())
    return base::Fail("has " + std::to_string(got.size()) + " generated probe requirements, want " +
                      std::to_string(want.size()));
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i])
      return base::Fail("generated probe requirement " + std::to_string(i) + " = " +
                        FormatRequirement(got[i]) + ", want " + FormatRequirement(want[i]));
  }
  return base::Ok();
}

std::string ContractProbeComponentHead(std::string_view component) {
  auto words = base::Fields(base::TrimSpace(component));
  return words.empty() ? "" : std::string(words.back());
}

std::string ContractProbeComponentDiscriminator(std::string_view component) {
  auto words = base::Fields(base::TrimSpace(component));
  if (words.size() < 2) return "";
  words.pop_back();
  return base::Join(words, " ");
}

bool ContractProbeAbstractRoleComponent(std::string_view component) {
  std::string_view c = base::TrimSpace(component);
  if (base::Fields(c).size() != 1) return false;
  return c == "marker" || c == "prefix" || c == "suffix" || c == "delimiter" || c == "separator";
}

base::OrderedJson ToJson(const ContractProbeRequirement& r) {
  return base::Obj()
      .Field("id", r.ID)
      .Field("description", r.Description)
      .FieldOmitEmpty("component", r.Component)
      .Build();
}

base::Result<ContractProbeRequirement> ContractProbeRequirementFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into ContractProbeRequirement");
  ASSIGN_OR_RETURN(auto id, base::GetString(j, "id"));
  ASSIGN_OR_RETURN(auto description, base::GetString(j, "description"));
  ASSIGN_OR_RETURN(auto component, base::GetString(j, "component"));
  return ContractProbeRequirement{id.value_or(""), description.value_or(""),
                                  component.value_or("")};
}

}  // namespace tessivane::agentloop
