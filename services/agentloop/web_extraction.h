// The web extraction gate: checks that a browsing agent's final message ends with a fenced JSON
// block of real, absolute web links, as many as the goal asked for.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"

namespace tessivane::services {

struct extractionItem {
  std::string Title;
  std::string URL;
};

class webExtractionValidator : public agentloop::Validator {
 public:
  std::string Name() const override { return "web_extraction"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};
agentloop::ValidatorRegistry::Factory newWebExtractionFactory();

std::string lastJSONBlock(std::string_view message);
// The items, or the problem text.
std::variant<std::vector<extractionItem>, std::string> parseExtractionItems(
    std::string_view message);
int goalTargetCount(std::string_view goal);

}  // namespace tessivane::services
