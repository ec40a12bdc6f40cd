// The review-verdict gate: turns a reviewer's JSON verdict into a gate verdict, and dismisses a
// block that cannot be grounded in the approved requirements, the code, or a fresh failed
// build or test receipt. Its grounding helpers are shared with the supervisor and surface gates.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

struct reviewCitation {
  std::string Source;
  std::string Quote;
};

class reviewVerdictValidator : public agentloop::Validator {
 public:
  bool requireGrounded = false;
  bool requireExecutionEvidence = false;
  std::string Name() const override { return "review_verdict"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newReviewVerdictFactory();

// Whether the review blocks, or an error ("unknown verdict %q", "conflicting verdict fields",
// "missing verdict").
base::Result<bool> canonicalReviewBlock(const ReviewVerdict& v);
std::vector<reviewCitation> reviewCitations(const std::vector<nlohmann::json>& raw);
std::string normalizedReviewCitationSource(std::string_view source);
std::vector<std::string> reviewFindingItems(const nlohmann::json& findings);
std::string reviewFindingsText(const nlohmann::json& findings);

// (grounded, reason).
std::pair<bool, std::string> groundedReviewBlock(const std::vector<reviewCitation>& citations,
                                                 std::string_view requirements,
                                                 std::string_view workspace_context,
                                                 std::string_view code);
std::pair<bool, std::string> groundedFreshExecutionEnvironmentBlock(
    const agentloop::ValidateContext* vc, const std::vector<reviewCitation>& citations);

bool reviewClaimsExecutionEnvironment(const ReviewVerdict& v);
bool reviewFindingClaimsExecutionEnvironment(std::string_view item);
bool reviewBlockOnlyDemandsOwnershipMutationEvidence(const ReviewVerdict& v);
bool ownershipMutationEvidenceDemand(std::string_view item);
bool containsNonOwnershipStaticDefect(std::string_view lower);
bool containsReviewSignal(std::string_view text, const std::vector<std::string_view>& words);
// (requires ownership, has a contract).
std::pair<bool, bool> lockedTaskContractOwnershipMutationRequirement(
    const agentloop::ValidateContext* vc);
std::string taskAuthoritativeRequirements(const agentloop::ValidateContext* vc);

std::string taskScopedOutput(const agentloop::ValidateContext* vc, std::string_view name);
std::string taskWorkspaceContext(const agentloop::ValidateContext* vc,
                                 std::string_view requirements);
bool evidenceContainsQuote(std::string_view evidence, std::string_view quote);
std::string normalizeEvidenceQuote(std::string_view text);

}  // namespace tessivane::services
