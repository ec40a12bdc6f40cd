// The ui_test gate: boots the workspace's web app, checks that it serves and lets a tester model
// drive the browser tools against it, then turns the model's final verdict line into a verdict.
// In a scope whose sealed contract needs UI proof, every skip fails with
// "verification_unavailable".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

class uiTestValidator : public agentloop::Validator {
 public:
  uiTestValidator(std::shared_ptr<guardian::Guardian> g, std::string context_mode)
      : g(std::move(g)), contextMode(std::move(context_mode)) {}
  std::string Name() const override { return "ui_test"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

  std::shared_ptr<guardian::Guardian> g;
  std::string contextMode;
};

agentloop::ValidatorRegistry::Factory newUITestFactory(std::shared_ptr<guardian::Guardian> g,
                                                       std::string context_mode);

bool uiTestRequiresSealedProof(const agentloop::ValidateContext* vc);
agentloop::ValidationResult uiTestDisclosedSkip(const agentloop::ValidateContext* vc,
                                                agentloop::ValidationResult result,
                                                std::string_view text);
agentloop::ValidationResult uiTestVerifierUnavailableFailure(const agentloop::ValidateContext* vc,
                                                             agentloop::ValidationResult result);
std::string browserVerificationObjective(const agentloop::ValidateContext* vc,
                                         const std::string& goal);

struct browserVerifyReply {
  std::string reply;
  int64_t toolCalls = 0;
};
base::Result<browserVerifyReply> browserVerifyChatTurns(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective, const std::string& previous, const std::string& correction);
base::Result<browserVerifyReply> browserVerifyChatWithContextMode(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective);
base::Result<browserVerifyReply> browserVerifyChatCorrection(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective, const std::string& previous);

struct browserVerdict {
  std::string verdict;  // "PASS", "FAIL" or "SKIP"
  std::string detail;
};
base::Result<browserVerdict> runBrowserGoalVerifyWithContextMode(
    const base::Context& ctx, const std::shared_ptr<guardian::Guardian>& g,
    const std::string& context_mode, const std::string& run_id, const std::string& address,
    const std::string& objective);

std::string uiVerdict(std::string_view reply);
std::string uiVerdictReason(std::string_view reply);
std::string trimUIVerdictFormatting(std::string_view line);
std::vector<std::string> reverseLines(std::string_view text);

}  // namespace tessivane::services
