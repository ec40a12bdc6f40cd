#include "internal/agentloop/compile_options.h"

namespace tessivane::agentloop {

nlohmann::json RunFinalizeMemory(const std::string& loop_id) {
  return {{"provider", "recollo"},
          {"best_effort", true},
          {"content", "## Agent loop run summary\nLoop: " + loop_id +
                          "\nGoal: {{goal}}\nOutcome: all task gates and the finalize gate "
                          "passed. Full recording in the run folder."}};
}

GuardrailConfig RunGuardrails(const std::string& loop_id, std::vector<std::string> test_command) {
  GuardrailConfig g;
  g.TestCommand = std::move(test_command);
  g.TestTimeoutS = 0;
  g.RulesValidator = kRulesValidator;
  g.FinalizeMemory = RunFinalizeMemory(loop_id);
  return g;
}

CompileOptions PreviewCompileOptions(const std::string& loop_id, const std::string& mode,
                                     std::vector<std::string> test_command, FlowResolver resolve) {
  CompileOptions o;
  o.Goal = "Preview goal";
  if (mode == "per_task")
    o.Tasks.push_back(PlannedTask{.ID = "task-1",
                                  .Title = "Example task",
                                  .Instructions = "Example instructions from the plan.",
                                  .Acceptance = {"example acceptance criterion"}});
  o.Guardrails = RunGuardrails(loop_id, std::move(test_command));
  o.ResolveFlow = std::move(resolve);
  return o;
}

CompileOptions trialCompileOptions(const std::string& mode, FlowResolver resolve) {
  CompileOptions o;
  o.Goal = "validation goal";
  if (mode == "per_task")
    o.Tasks.push_back(PlannedTask{.ID = "t1", .Title = "dummy", .Instructions = "dummy"});
  o.Guardrails.TestCommand = {"true"};
  o.Guardrails.TestTimeoutS = 0;
  o.Guardrails.RulesValidator = kRulesValidator;
  o.ResolveFlow = std::move(resolve);
  return o;
}

}  // namespace tessivane::agentloop
