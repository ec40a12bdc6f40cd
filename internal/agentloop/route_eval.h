// The host's route-script runner.
#pragma once

#include <string>

#include "internal/agentloop/engine.h"

namespace tessivane::agentloop {

// Runs script routes read-only in a confined copy of the engine's workspace: the route context
// in a file named by TESSIVANE_ROUTE_CONTEXT, the run folder's "tmp" folder writable, the time
// limit of the route (30 s by default, at most 300 s).
RouteScriptFunc newRouteScriptRunner(std::string run_dir);

}  // namespace tessivane::agentloop
