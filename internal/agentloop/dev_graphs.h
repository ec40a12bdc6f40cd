// Development graphs: small loops and flows embedded in the program that each exercise one engine
// feature; installed into the loop and flow libraries on request and recognised while unchanged.
#pragma once

#include <string>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// Whether the loop is exactly the embedded development loop of its identifier.
bool IsDevelopmentGraph(const LoopSpec* spec);
// Whether the flow is exactly the embedded development flow of its identifier, the built-in flag
// aside.
bool IsDevelopmentFlow(const FlowSpec* flow);
bool sameDevelopmentDefinition(const LoopSpec& a, const LoopSpec& b);
bool sameDevelopmentDefinition(const FlowSpec& a, const FlowSpec& b);

// Copies the embedded set into folder/library and folder/flows, never replacing a file that is
// already there (flows are written without the built-in flag).
base::Status InstallDevelopmentGraphs(const std::string& folder);

}  // namespace tessivane::agentloop
