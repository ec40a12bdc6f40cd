// The loops the program ships, built fresh on every call, and the list of every shipped
// instruction text (to tell shipped prompts from a user's edits).
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {

// chat, coding-tasks, target-rule-fix, web-automation, code-ui-browser-test, tessivane-graph-v1.
std::vector<LoopSpec> BuiltinLoopSpecs();
std::vector<std::string> BuiltinInstructionTexts();

LoopSpec codingLoopSpec(const std::string& id, const std::string& name, const std::string& summary,
                        const std::string& task_flow, const std::string& final_flow);
LoopSpec askSpec();
LoopSpec targetRuleFixSpec();
LoopSpec webAutomationSpec();
// Retired: kept only so that its instruction texts are still recognised.
LoopSpec figmaMCPUIBuildSpec();
LoopSpec tessivaneGraphV1Spec();

}  // namespace tessivane::agentloop
