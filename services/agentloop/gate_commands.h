// Gate commands of a run pass the same checks as every other command a loop runs: the
// agent-loop command allowlist and the guardian's policy decision point.
#pragma once

#include <memory>

#include "internal/agentloop/validators.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::services {

// The guardian's decision on one command line (as the tool "run_command").
CommandPolicyCheck guardianCommandPolicyCheck(std::shared_ptr<guardian::Guardian> g);

// The guardian's decision on a fully resolved script (the payload of "run_command").
ResolvedCommandCheck guardianResolvedScriptCheck(std::shared_ptr<guardian::Guardian> g);

// A gate-command authoriser over a command policy.
agentloop::CommandAuthorizer gateCommandAuthorizer(commandPolicy policy);

}  // namespace tessivane::services
