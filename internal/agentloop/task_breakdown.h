// The executor of "task_breakdown" nodes: checks the preflight attestation recorded on the node.
#pragma once

#include "internal/agentloop/executor.h"

namespace tessivane::agentloop {

base::Status execTaskBreakdown(const base::Context& ctx, ExecContext& ec);

}  // namespace tessivane::agentloop
