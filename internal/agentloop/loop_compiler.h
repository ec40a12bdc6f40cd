// The loop-spec compiler: an authored loop plus the facts of one run become the runtime graph the
// engine executes (flow, single or per_task), with the run's placeholders substituted, the
// finalize task and the enforced guardrails added to phase-mode graphs, and the task-breakdown
// nodes seeded with their plan. Also: where each runtime node came from, and applying a spec's
// agents, recovery ladder and phases to an engine.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Engine;

using RuntimeNodeProvenance = std::map<std::string, std::vector<AuthoredNodeRef>>;

// `spec` may be null ("agentloop: nil loop spec"). The spec is never changed.
base::Result<GraphPtr> CompileLoopSpec(const LoopSpec* spec, const CompileOptions& opts);
base::Result<std::pair<GraphPtr, RuntimeNodeProvenance>> CompileLoopSpecWithProvenance(
    const LoopSpec* spec, const CompileOptions& opts);
RuntimeNodeProvenance CompiledProvenance(const Graph* g);
base::Status ApplySpecToEngine(Engine& e, const LoopSpec& spec);

// Placeholder table: name -> value, applied in this order.
using Variables = std::vector<std::pair<std::string, std::string>>;

std::string interpolate(const std::string& text, const Variables& vars);
nlohmann::json interpolateMap(const nlohmann::json& table, const Variables& vars);
nlohmann::json interpolateValue(const nlohmann::json& value, const Variables& vars);
NodeYAML interpolateNodeYAML(const NodeYAML& node, const Variables& vars);

// Per-task expansion and the task stamp.
base::Result<std::vector<std::string>> instantiatePerTask(Graph& g, const LoopSpec& spec,
                                                          const std::string& goal,
                                                          const std::vector<PlannedTask>& tasks);
void stampTaskRequirements(Node* n, const std::string& goal,
                           const std::vector<std::string>& upstream, const PlannedTask& t);
void applyTaskValidationMode(NodeYAML* n, const PlannedTask& t);
void markMustPassTitle(NodeYAML* n);
std::vector<std::string> plannedTaskDependencyFiles(const std::map<std::string, PlannedTask>& by_id,
                                                    const PlannedTask& t);

}  // namespace tessivane::agentloop
