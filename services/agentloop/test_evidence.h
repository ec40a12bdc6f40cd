// Required test evidence and the acceptance-tests block: the `required_test_evidence` gate checks
// that a card's exact test spans occur in the test files the card declares, and the block puts the
// workspace's tests in front of a role's system prompt as the authoritative contract.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "services/test_files.h"

namespace tessivane::services {

class requiredTestEvidenceValidator : public agentloop::Validator {
 public:
  std::string Name() const override { return "required_test_evidence"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newRequiredTestEvidenceFactory();

std::vector<std::string> declaredTaskTestFiles(const agentloop::Node* node);
bool isDeclaredTestFile(std::string_view path);
// (absolute path, ok).
std::pair<std::string, bool> safeTaskEvidencePath(const std::string& root, std::string_view rel);
std::string quoteRequiredTestEvidence(const std::vector<std::string>& spans);

std::string acceptanceTestsBlock(
    const std::string& root,
    const std::optional<std::vector<std::vector<std::string>>>& scopes = std::nullopt);
std::string acceptanceTestsBlockForMeta(const std::string& root, const nlohmann::json& meta);
std::vector<std::string> filterTestFilesToScope(const std::string& root,
                                                const std::vector<std::string>& files,
                                                const std::set<std::string>& scope);
bool taskScopedMeta(const nlohmann::json& meta);
std::vector<std::string> commaSeparatedMetaPaths(const nlohmann::json& meta, std::string_view key);
std::vector<std::string> findTestFiles(const std::string& root);

}  // namespace tessivane::services
