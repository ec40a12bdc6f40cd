// The facts of one run that a loop is compiled with, and what each kind of caller puts in them.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/guardrails.h"
#include "internal/agentloop/planned_task.h"

namespace tessivane::agentloop {

struct CompileOptions {
  std::string Goal;
  std::vector<PlannedTask> Tasks;
  GuardrailConfig Guardrails;
  FlowResolver ResolveFlow;
};

// The rules validator type runs and previews use.
inline constexpr const char* kRulesValidator = "tessivane_rules";

// The finalize memory payload of a run of the loop.
nlohmann::json RunFinalizeMemory(const std::string& loop_id);
// Guardrails of a run or preview: the test command (the loop's, or one detected from the working
// folder), default time-out, the rules validator and the run's finalize memory.
GuardrailConfig RunGuardrails(const std::string& loop_id, std::vector<std::string> test_command);
// Options of a preview: the goal "Preview goal" and, for per_task loops, one example task.
CompileOptions PreviewCompileOptions(const std::string& loop_id, const std::string& mode,
                                     std::vector<std::string> test_command, FlowResolver resolve);
// Options of the trial compile of strict validation.
CompileOptions trialCompileOptions(const std::string& mode, FlowResolver resolve);

}  // namespace tessivane::agentloop
