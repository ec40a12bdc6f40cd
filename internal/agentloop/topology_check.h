// The task-breakdown topology check: a loop may attest its task plan through at most one Task
// Breakdown card, standing on the loop's own top level.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct taskBreakdownLocation {
  AuthoredNodeRef ref;
  bool directRoot = false;
};

// The one root Task Breakdown card (nullopt when the loop has none).
base::Result<std::optional<AuthoredNodeRef>> ValidateTaskBreakdownPreflightTopology(
    const LoopSpec* spec, const FlowResolver& resolve);
base::Result<std::vector<taskBreakdownLocation>> taskBreakdownLocations(
    const LoopSpec& spec, const FlowResolver& resolve);
std::string formatTaskBreakdownLocation(std::string_view flow_id, std::string_view node_id);
std::string formatTaskBreakdownLocations(const std::vector<taskBreakdownLocation>& locations);

}  // namespace tessivane::agentloop
