// Callable flows and sub-flow calls: resolving a called flow, turning a callable flow into a
// template of its body, inlining every call of a loop or flow into one flat graph, the deep
// copies that keep authored documents untouched, and what a loop needs of the flows it calls
// (their agents, and whether any of them runs a For Each).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// A callable flow's body ready to be placed at a call.
struct callableFlowTemplate {
  std::vector<NodeYAML> Nodes;
  std::vector<Edge> Edges;
  Edge Entry;
  std::vector<Edge> DoneEdges;
  std::vector<Edge> FailEdges;
  std::vector<AgentDef> Agents;
};

// The flow of an identifier: the resolver's answer, else the built-in flow of that identifier.
base::Result<FlowSpec> resolveFlow(const FlowResolver& resolve, const std::string& id);
base::Result<FlowSpec> builtinFlowResolver(const std::string& id);

// Whether a flow can be called: its terminals, its nested calls and its flattened graph.
base::Status ValidateCallableFlow(const FlowSpec& flow, const FlowResolver& resolve);

base::Result<callableFlowTemplate> materializeCallableFlowWithOptions(
    const FlowSpec* flow, const FlowResolver& resolve, const std::vector<std::string>& stack,
    CompileOptions opts);
base::Result<callableFlowTemplate> callableFlowTemplateFromFlat(
    const std::string& id, const std::vector<NodeYAML>& nodes, const std::vector<Edge>& edges,
    const std::vector<AgentDef>& agents);

struct FlatFlow {
  std::vector<NodeYAML> Nodes;
  std::vector<Edge> Edges;
};

// Replaces every node of kind "subflow" by the prefixed body of the flow it calls.
base::Result<FlatFlow> inlineSubflowCallsWithOptions(const std::vector<NodeYAML>& nodes,
                                                     const std::vector<Edge>& edges,
                                                     const FlowResolver& resolve,
                                                     const std::vector<std::string>& stack,
                                                     const CompileOptions& opts);
base::Status checkCallableRuntimeGraph(const std::vector<NodeYAML>& nodes,
                                       const std::vector<Edge>& edges);
std::string composeSubflowEdgeConditions(std::string_view inner, std::string_view outer);

// An "on_failure" edge, or one leaving from port "failure" or "fail".
bool isSubflowFailureEdge(const Edge& e);

NodeYAML cloneNodeYAML(const NodeYAML& n);
std::vector<NodeYAML> cloneNodeYAMLs(const std::vector<NodeYAML>& nodes);
std::vector<Edge> cloneEdges(const std::vector<Edge>& edges);
Edge cloneEdge(const Edge& e);
FlatFlow graphToFlowYAML(const Graph& g);
// The "task." entries of a node's outputs, or null when there are none.
nlohmann::json compiledTaskContextFromOutputs(const nlohmann::json& outputs);
nlohmann::json cloneCompiledTaskContext(const nlohmann::json& ctx);
nlohmann::json cloneTaskContextValue(const nlohmann::json& value);

// Origin entries joined in order without blanks or repeats.
std::vector<AuthoredNodeRef> joinOrigins(const std::vector<AuthoredNodeRef>& a,
                                         const std::vector<AuthoredNodeRef>& b);

// The agents a loop and every flow it calls define, one per role (the first met wins), sorted by
// role.
base::Result<std::vector<AgentDef>> ResolvedAgentDefs(const LoopSpec* spec,
                                                      const FlowResolver& resolve);
// Whether the loop or a flow it calls holds a For Each node.
base::Result<bool> ContainsForEach(const LoopSpec* spec, const FlowResolver& resolve);

}  // namespace tessivane::agentloop
