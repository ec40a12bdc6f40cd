// Loop files: the runtime graph of an engine written back as authored nodes with the run's
// identity, goal, working folder, phases, default recovery ladder and role agents ("loop.yaml"
// of a run folder), and the two node conversions they are built on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class Engine;

struct LoopFile {
  int Version = 0;
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  std::string Mode;
  std::vector<std::string> Pipeline;
  std::vector<AgentDef> Agents;
  std::optional<RecoveryYAML> Recovery;
  std::vector<NodeYAML> Nodes;
  std::vector<Edge> Edges;
};

// Authored node -> runtime node.
base::Result<Node> toNode(const NodeYAML& y);
// Runtime node -> authored node (every member of *out is overwritten).
void nodeToYAML(const Node& n, NodeYAML* out);

base::Result<LoopFile> ParseLoopYAML(std::string_view data);
base::Result<LoopFile> LoadLoopFile(const std::string& path);
// The graph of the file and the result of its structural check (the flow check for a flow,
// else the phase-mode check). The graph is absent only when a node or edge could not be added.
std::pair<GraphPtr, base::Status> BuildGraph(const LoopFile& f);
// Installs the file's graph and settings in an engine that has not started running.
base::Status Apply(const LoopFile& f, Engine& e);
// Registers the file's role agents on the engine.
void RegisterAgents(const LoopFile& f, Engine& e);
// The loop file of an engine's current graph and settings.
LoopFile ExportLoopFile(Engine& e);
// Writes the YAML form with permission bits 0644, creating or truncating the file.
base::Status SaveLoopFile(const LoopFile& f, const std::string& path);
std::string MarshalLoopFileYAML(const LoopFile& f);

std::vector<std::string> sortedNodeIDs(const Graph& g);

// Registers one model-backed agent per definition (later definitions of a role replace earlier
// ones), each with the router's model for its role.
void registerAgentDefs(const std::vector<AgentDef>& defs, Engine& e);

}  // namespace tessivane::agentloop
