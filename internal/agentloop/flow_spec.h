// Flow specifications: reusable graphs of loop nodes (callable flows with start, end and fail
// terminals, or plain fragments), their files, validation and materialisation, and the record of
// registered vocabularies that strict validation lints against.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

struct FlowSpec {
  std::string ID;
  std::string Name;
  std::string Description;
  int Version = 0;
  bool Builtin = false;
  std::vector<AgentDef> Agents;
  std::vector<NodeYAML> Nodes;
  std::vector<Edge> Edges;

  // The flow's nodes, edges and agents ready to be added to a loop, identifiers prefixed with
  // prefix + "-" when the trimmed prefix is not empty.
  std::tuple<std::vector<NodeYAML>, std::vector<Edge>, std::vector<AgentDef>> Materialize(
      std::string_view prefix) const;
};

// Finds a flow by identifier: the flow, nullopt when it is not found there, or an error.
using FlowResolver = std::function<base::Result<std::optional<FlowSpec>>(const std::string&)>;

// The registered vocabularies a loop or flow is linted against.
struct StrictValidation {
  std::vector<std::string> ValidatorTypes;
  std::vector<std::string> AgentRoles;
  std::vector<std::string> NodeKinds;
  FlowResolver ResolveFlow;
  std::function<base::Status(RouteScriptSpec)> CheckRouteScript;
};

base::Result<FlowSpec> LoadFlowSpec(const std::string& path);
base::Status SaveFlowSpec(const FlowSpec& flow, const std::string& path);
std::string MarshalFlowSpecYAML(const FlowSpec& flow);
base::Status ValidateFlowSpecWithResolver(const FlowSpec* flow, const FlowResolver& resolve);
base::Status ValidateFlowSpecStrict(const FlowSpec* flow, const StrictValidation& opts);

}  // namespace tessivane::agentloop
