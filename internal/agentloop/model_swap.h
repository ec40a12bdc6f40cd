// Escalating a role to a stronger model along a fallback chain, and lifting the override again
// once the work is green.
#pragma once

#include "internal/agentloop/executor.h"

namespace tessivane::agentloop {

// The executor of "model_swap" nodes; reports every outcome through the node.
base::Status execModelSwap(const base::Context& ctx, ExecContext& ec);

// Run after a flow node ends green: a green action of a role lifts that role's override (and
// the all-roles one) unless it waits for a verification.
void clearModelOverrideOnGreen(Engine& e, const Node& node);
// Run right after: a passing test or rule node restores the roles its validator parameters
// name under "restore_model_roles".
void clearModelOverridesOnVerified(Engine& e, const Node& node);

}  // namespace tessivane::agentloop
