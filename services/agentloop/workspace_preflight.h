// The guardian's workspace preflight gate: before agents act on a run goal, the guardian decides
// whether the goal, read with the workspace's seeded files and deliverable manifest, asks for
// something the workspace policy forbids. A refusal is terminal and returned as the policy
// conflict itself.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "internal/core/vocabulary.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

inline constexpr std::string_view kPolicyDenialRemediation =
    "Do not retry or work around this policy denial. Change the requested outcome only after an "
    "authorized human decision.";

class guardianWorkspacePreflightValidator : public agentloop::Validator {
 public:
  explicit guardianWorkspacePreflightValidator(std::shared_ptr<guardian::Guardian> g)
      : guardian_(std::move(g)) {}
  std::string Name() const override { return "guardian_workspace_preflight"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

 private:
  std::shared_ptr<guardian::Guardian> guardian_;
};

agentloop::ValidatorRegistry::Factory newGuardianWorkspacePreflightFactory(
    std::shared_ptr<guardian::Guardian> g);

// The deliverable manifest a blackboard value holds, or none when it is absent, unreadable or
// empty (no schema version, no file and no toolchain).
std::optional<core::WorkspaceDeliverableManifest> workspaceDeliverableManifestFromBlackboard(
    const nlohmann::json& value);

}  // namespace tessivane::services
