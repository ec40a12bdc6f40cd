// Script routes of flow edges: the runner every run's engine gets (read-only confinement over the
// run's workspace, the route context in a short-lived file of the run folder, the run's "tmp"
// folder writable) and the check of a route script against the command policy.
#pragma once

#include <string>
#include <string_view>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/flow_run.h"
#include "services/agentloop/confined_script.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

inline constexpr int64_t kRouteScriptOutputLimit = 1048576;

int routeScriptTimeoutS(int seconds);
// Creates "route-context-*.json" (mode 0600) in `folder` (made when missing) with `bytes`.
base::Result<std::string> writeRouteContextFile(const std::string& folder, std::string_view bytes);
std::string routeScriptFailure(const confinedScriptFailure& f);

agentloop::RouteScriptFunc newRouteScriptRunner(std::string run_dir, commandPolicy policy);

// Refuses, with "guardian blocked route script: <reason>", a script the policy blocks.
base::Status checkRouteScript(const commandPolicy& policy, const agentloop::RouteScriptSpec& spec);

}  // namespace tessivane::services
