// The callable flows the program ships: the per-task coding flow (plain and browser variants),
// target-rule repair, the verification engine, final verification (plain and browser), final
// recovery and the browser UI check; and the probe guidance bound into task prompts.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/planned_task.h"

namespace tessivane::agentloop {

// Fresh copies of every built-in flow, in listing order.
std::vector<FlowSpec> BuiltinFlowSpecs();
// code-single-task and browser-verified-task.
std::vector<FlowSpec> BuiltinTaskFlowSpecs();

FlowSpec codeSingleTaskFlowSpec(const std::string& id, const std::string& name, bool browser);
FlowSpec repairTargetRuleFlow();
FlowSpec validateContractRulesFlow();
FlowSpec finalVerificationFlow(const std::string& id, const std::string& name, bool browser);
FlowSpec finalRecoveryFlow();
FlowSpec browserUICheckFlow();

// The falsification cases derived from a task's contract clauses, as a prompt paragraph that
// follows a sentence directly ("" when there are none).
std::string taskContractProbeGuidance(const PlannedTask& t);

// Building blocks shared with the built-in loops.
namespace builtin {
NodeYAML terminal(const std::string& kind);
NodeYAML card(const std::string& id, const std::string& kind, const std::string& title,
              const std::string& instructions = "");
NodeYAML agentCard(const std::string& id, const std::string& kind, const std::string& title,
                   const std::string& agent, const std::string& instructions = "");
NodeYAML validatorCard(const std::string& id, const std::string& kind, const std::string& title,
                       const std::string& agent, const std::string& validator,
                       const std::string& instructions, nlohmann::json params = nullptr);
NodeYAML actionCard(const std::string& id, const std::string& title, const std::string& agent,
                    const std::string& permission, const std::string& instructions,
                    nlohmann::json extra = nullptr);
NodeYAML subflowCard(const std::string& id, const std::string& flow, const std::string& title);
Edge dep(const std::string& from, const std::string& to, const std::string& when = "",
         const std::string& from_port = "", const std::string& to_port = "");
Edge fail(const std::string& from, const std::string& to, const std::string& when = "",
          const std::string& to_port = "");
std::string lines(std::initializer_list<std::string_view> ls);
}  // namespace builtin

}  // namespace tessivane::agentloop
