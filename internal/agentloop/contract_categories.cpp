#include "internal/agentloop/contract_categories.h"

#include <re2/re2.h>

#include <array>

#include "internal/agentloop/contract_wording.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

using detail::containsContractProofTerm;
using detail::containsContractStandaloneToken;

constexpr std::array<std::string_view, 9> kProofKindRank = {
    kProofKindStaticRule,   kProofKindUnitTest,      kProofKindIntegrationTest,
    kProofKindPropertyTest, kProofKindDynamicProbe,  kProofKindRaceTest,
    kProofKindUITest,       kProofKindMutationProbe, kProofKindAPIABIProbe};

constexpr std::array<std::string_view, 7> kOwnershipTerms = {
    "ownership", "alias", "immutable", "immutability", "non-mutation", "nonmutation", "clone"};
constexpr std::array<std::string_view, 6> kConcurrencyTerms = {
    "race", "concurrent", "concurrency", "parallel", "thread-safe", "thread safe"};
constexpr std::array<std::string_view, 7> kSecurityTerms = {
    "auth", "authorization", "security", "permission", "secret", "token", "injection"};
constexpr std::array<std::string_view, 7> kAPIABITerms = {
    "abi", "signature", "receiver", "public api", "public surface", "exported", "func ("};
constexpr std::array<std::string_view, 3> kAPITerms = {"api", "endpoint", "route"};

constexpr std::array<std::string_view, 14> kLayoutPhrases = {
    "repository layout", "repo layout",   "file layout",   "code layout",   "package layout",
    "directory layout",  "folder layout", "memory layout", "struct layout", "data layout",
    "binary layout",     "module layout", "source layout", "project layout"};
constexpr std::array<std::string_view, 12> kUITokens = {
    "browser",    "screen", "screens", "accessibility", "responsive", "component",
    "components", "render", "renders", "rendered",      "rendering",  "layout"};
constexpr std::array<std::string_view, 14> kPresentationRequestWords = {
    "api",  "endpoint", "handler", "http",   "request",    "response", "get",
    "post", "put",      "patch",   "delete", "pagination", "cursor",   "query"};
constexpr std::array<std::string_view, 11> kVisualWords = {
    "present", "presents", "display",  "displays", "show",  "shows",
    "style",   "styling",  "tailwind", "layout",   "visual"};
constexpr std::array<std::string_view, 8> kGrammarTokens = {
    "grammar", "parse", "parser", "parsing", "delimiter", "invalid", "format", "semver"};

template <size_t N>
bool AnyStandalone(std::string_view text, const std::array<std::string_view, N>& tokens) {
  for (auto t : tokens)
    if (containsContractStandaloneToken(text, t)) return true;
  return false;
}

}  // namespace

namespace detail {

int taskProofKindOrder(std::string_view kind) {
  for (size_t i = 0; i < kProofKindRank.size(); ++i)
    if (kProofKindRank[i] == kind) return static_cast<int>(i);
  return static_cast<int>(kProofKindRank.size());
}

bool contractFAQOrAccordionPresentationRequirement(std::string_view text) {
  if (AnyStandalone(text, kPresentationRequestWords)) return false;
  return text.find("frequently asked questions") != std::string_view::npos ||
         containsContractStandaloneToken(text, "faq") ||
         containsContractStandaloneToken(text, "accordion") ||
         containsContractStandaloneToken(text, "collapsible");
}

bool contractVisualPagePresentationRequirement(std::string_view text) {
  if (!containsContractStandaloneToken(text, "page") &&
      !containsContractStandaloneToken(text, "pages"))
    return false;
  if (AnyStandalone(text, kPresentationRequestWords)) return false;
  if (text.find("look and feel") != std::string_view::npos ||
      text.find("shared layout") != std::string_view::npos)
    return true;
  return AnyStandalone(text, kVisualWords);
}

bool containsUIContractProofTerm(std::string_view lower) {
  static const RE2 kWithoutUI(
      R"(\b(?:with no|without(?: a| any)?|has no|does not have(?: a| any)?) (?:ui|user interface)(?:[.,;:]|$))");
  static const RE2 kNoUI(R"(^\s*no (?:ui|user interface)[.!]?\s*$)");
  std::string text(lower);
  RE2::GlobalReplace(&text, kWithoutUI, " ");
  RE2::GlobalReplace(&text, kNoUI, " ");
  text = contractProofTextWithoutWorkspacePaths(text);
  if (contractVisualPagePresentationRequirement(text) ||
      contractFAQOrAccordionPresentationRequirement(text))
    return true;
  for (auto phrase : kLayoutPhrases) text = base::ReplaceAll(text, phrase, " ");
  if (AnyStandalone(text, kUITokens)) return true;
  return containsContractStandaloneToken(text, "ui");
}

bool containsContractGrammarProofTerm(std::string_view clause) {
  std::string lower = base::ToLower(base::TrimSpace(clause));
  return AnyStandalone(lower, kGrammarTokens);
}

}  // namespace detail

std::string ClassifyContractClauseCategory(std::string_view clause) {
  std::string lower = base::ToLower(clause);
  std::string_view trimmed = base::TrimSpace(lower);
  if (trimmed.size() >= 30 && trimmed.starts_with("tessivane target-rule recheck:"))
    return std::string(kCategoryTargetRule);
  if (detail::isContractSourceShape(clause) || detail::contractToolSelectionDirective(clause))
    return std::string(kCategorySourceShape);
  if (containsContractProofTerm(lower, kOwnershipTerms)) return std::string(kCategoryOwnership);
  if (containsContractProofTerm(lower, kConcurrencyTerms)) return std::string(kCategoryConcurrency);
  if (containsContractProofTerm(lower, kSecurityTerms)) return std::string(kCategorySecurity);
  if (detail::containsUIContractProofTerm(lower)) return std::string(kCategoryUI);
  if (detail::containsContractGrammarProofTerm(lower)) return std::string(kCategoryGrammar);
  if (containsContractProofTerm(lower, kAPIABITerms)) return std::string(kCategoryAPIABI);
  if (containsContractProofTerm(lower, kAPITerms)) return std::string(kCategoryAPI);
  return std::string(kCategoryBehavior);
}

std::vector<ProofKind> MinimumProofKindsForCategory(std::string_view category) {
  std::string c = base::ToLower(base::TrimSpace(category));
  auto kinds = [](std::string_view second) {
    std::vector<ProofKind> out{std::string(kProofKindStaticRule)};
    if (!second.empty()) out.emplace_back(second);
    return out;
  };
  if (c == kCategoryUI) return kinds(kProofKindUITest);
  if (c == kCategoryAPIABI) return kinds(kProofKindAPIABIProbe);
  if (c == kCategoryGrammar) return kinds(kProofKindPropertyTest);
  if (c == kCategorySecurity) return kinds(kProofKindIntegrationTest);
  if (c == kCategoryOwnership) return kinds(kProofKindMutationProbe);
  if (c == kCategoryConcurrency) return kinds(kProofKindRaceTest);
  if (c == kCategoryTargetRule || c == kCategorySourceShape || c == kCategoryRunGovernance)
    return kinds("");
  return kinds(kProofKindUnitTest);
}

bool TaskContractRequiresOwnershipMutationEvidence(const std::vector<std::string>& clauses) {
  for (const auto& c : clauses)
    if (ClassifyContractClauseCategory(c) == kCategoryOwnership) return true;
  return false;
}

}  // namespace tessivane::agentloop
