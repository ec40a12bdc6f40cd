// Contract clause categories, proof kinds and the minimum proof kinds each category demands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop {

// One of the nine proof-kind words (or, unchecked, any other text).
using ProofKind = std::string;

inline constexpr std::string_view kProofKindStaticRule = "static_rule";
inline constexpr std::string_view kProofKindUnitTest = "unit_test";
inline constexpr std::string_view kProofKindIntegrationTest = "integration_test";
inline constexpr std::string_view kProofKindPropertyTest = "property_test";
inline constexpr std::string_view kProofKindDynamicProbe = "dynamic_probe";
inline constexpr std::string_view kProofKindRaceTest = "race_test";
inline constexpr std::string_view kProofKindUITest = "ui_test";
inline constexpr std::string_view kProofKindMutationProbe = "mutation_probe";
inline constexpr std::string_view kProofKindAPIABIProbe = "api_abi_probe";

inline constexpr std::string_view kCategoryTargetRule = "target_rule";
inline constexpr std::string_view kCategorySourceShape = "source_shape";
inline constexpr std::string_view kCategoryOwnership = "ownership";
inline constexpr std::string_view kCategoryConcurrency = "concurrency";
inline constexpr std::string_view kCategorySecurity = "security";
inline constexpr std::string_view kCategoryUI = "ui";
inline constexpr std::string_view kCategoryGrammar = "grammar";
inline constexpr std::string_view kCategoryAPIABI = "api_abi";
inline constexpr std::string_view kCategoryAPI = "api";
inline constexpr std::string_view kCategoryBehavior = "behavior";
inline constexpr std::string_view kCategoryRunGovernance = "run_governance";

// The category of a clause from its wording; an empty clause is "behavior". Never fails.
std::string ClassifyContractClauseCategory(std::string_view clause);
// The minimum proof kinds of a category (trimmed and lower-cased first), "static_rule" first.
std::vector<ProofKind> MinimumProofKindsForCategory(std::string_view category);
// True when at least one clause classifies as "ownership".
bool TaskContractRequiresOwnershipMutationEvidence(const std::vector<std::string>& clauses);

namespace detail {

// The canonical rank of a proof kind, 0 to 8; any other word ranks 9.
int taskProofKindOrder(std::string_view kind);
bool containsUIContractProofTerm(std::string_view lower);
bool contractFAQOrAccordionPresentationRequirement(std::string_view text);
bool contractVisualPagePresentationRequirement(std::string_view text);
bool containsContractGrammarProofTerm(std::string_view clause);

}  // namespace detail
}  // namespace tessivane::agentloop
