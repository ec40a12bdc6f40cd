// The records the web front end sees of loops: graphs, nodes and edges with camelCase keys (a
// node's opaque spec unfolded into instructions, a validator or extra settings, its latest
// outputs lifted into display fields), authored loop specs, palette entries and graph edits; the
// conversions between them and the engine's runtime and authored records.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/agentloop/times.h"
#include "internal/base/error.h"

namespace tessivane::services {

struct LoopRouteScriptDTO {
  std::string Cmd;
  std::vector<std::string> Args;
  std::string Dir;
  int TimeoutS = 0;
};

struct LoopRouteDTO {
  std::string Kind;
  int Order = 0;
  std::string Function;
  std::optional<LoopRouteScriptDTO> Script;
};

struct LoopEdgeDTO {
  std::string From;
  std::string To;
  std::string Type;
  std::string FromPort;
  std::string ToPort;
  std::string Condition;
  std::optional<LoopRouteDTO> Route;
};

struct LoopSubflowDTO {
  std::string FlowID;
};

struct LoopValidatorDTO {
  std::string Type;
  nlohmann::json Params;  // object, or null
};

struct LoopFileModDTO {
  std::string Path;
  std::string Op;
  std::string Anchor;
  std::string Spec;
};

struct LoopRungDTO {
  std::string Strategy;
  std::string Agent;
  int Attempts = 0;
  std::string Hint;
  bool Replan = false;
};

struct LoopRecoveryDTO {
  std::vector<LoopRungDTO> Rungs;
  int64_t BackoffBaseMs = 0;
  int64_t BackoffMaxMs = 0;
  int MaxAttempts = 0;
};

struct LoopPositionDTO {
  double X = 0;
  double Y = 0;
};

struct LoopOutputKeyDTO {
  std::string Name;
  std::string Type;
  std::string Description;
  std::string Example;
  bool Optional = false;
};

struct LoopOutputContractDTO {
  std::string Format;
  std::string Description;
  std::vector<LoopOutputKeyDTO> Keys;
};

struct LoopInputRequirementDTO {
  std::string From;
  std::string Key;
  std::string Type;
};

struct LoopVerifyStageDTO {
  bool Ran = false;
  bool Passed = false;
  bool Complete = false;
  std::vector<std::string> Stages;
  std::string Evidence;
};

struct LoopVerifyReportDTO {
  std::string Scope;
  LoopVerifyStageDTO Executed;
  LoopVerifyStageDTO Judged;
  std::string Disposition;
  bool Passed = false;
};

struct LoopNodeDTO {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string ParentID;
  std::string Agent;
  std::string Model;
  std::string Permission;
  std::optional<LoopSubflowDTO> Subflow;
  bool Locked = false;
  std::string Instructions;
  std::optional<LoopValidatorDTO> Validator;
  nlohmann::json Extra;  // object, or null
  std::vector<LoopFileModDTO> FileMods;
  std::optional<LoopRecoveryDTO> Recovery;
  std::optional<LoopPositionDTO> Position;
  std::string ManagedPrompt;
  std::optional<LoopOutputContractDTO> OutputContract;
  std::vector<LoopInputRequirementDTO> Requires;
  std::string PublishedJSON;
  std::string Output;
  std::string Status;
  int Attempts = 0;
  int Cycle = 0;
  std::string LastErr;
  std::string ErrClass;
  int64_t RetryAfterMs = 0;
  std::string ValidationDisposition;
  std::vector<std::string> ArtifactRefs;
  std::optional<LoopVerifyReportDTO> VerifyReport;
};

struct LoopGraphDTO {
  std::vector<LoopNodeDTO> Nodes;
  std::vector<LoopEdgeDTO> Edges;
};

struct LoopGraphEdit {
  std::vector<std::string> RemoveNodes;
  std::vector<LoopEdgeDTO> RemoveEdges;
  std::vector<LoopNodeDTO> UpsertNodes;
  std::vector<LoopEdgeDTO> AddEdges;
};

struct LoopAgentDefDTO {
  std::string Role;
  std::string System;
  std::string Model;
  double Temperature = 0;
  int MaxTokens = 0;
};

struct LoopSpecDTO {
  std::string PublishedURL;
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string Mode;
  std::string Access;
  bool Builtin = false;
  int Version = 0;
  std::vector<std::string> TestCommand;
  std::vector<LoopAgentDefDTO> Agents;
  std::vector<std::string> Pipeline;
  std::optional<LoopRecoveryDTO> Recovery;
  LoopGraphDTO Graph;
  std::vector<std::string> Warnings;
};

struct LoopPaletteEntry {
  std::string ID;
  std::string Category;
  std::string Kind;
  std::string Title;
  std::string Description;
  std::string Agent;
  std::string Model;
  std::string Permission;
  std::string Instructions;
  std::optional<LoopValidatorDTO> Validator;
  nlohmann::json Extra;  // object, or null
  std::vector<LoopFileModDTO> FileMods;
  std::optional<LoopRecoveryDTO> Recovery;
  std::optional<LoopSubflowDTO> Subflow;
  std::optional<LoopOutputContractDTO> OutputContract;
  std::vector<LoopInputRequirementDTO> Requires;
  std::optional<LoopAgentDefDTO> AgentDef;
  bool UserCreated = false;
  agentloop::Time CreatedAt{};  // the zero time for entries that are not custom nodes
  std::string ManagedPrompt;
};

// JSON forms: camelCase keys in declaration order, empty optional keys left out. Decoding ignores
// unknown keys and fails on a value of the wrong type.
nlohmann::ordered_json ToJSON(const LoopEdgeDTO& e);
nlohmann::ordered_json ToJSON(const LoopNodeDTO& n);
nlohmann::ordered_json ToJSON(const LoopGraphDTO& g);
nlohmann::ordered_json ToJSON(const LoopAgentDefDTO& a);
nlohmann::ordered_json ToJSON(const LoopSpecDTO& s);
nlohmann::ordered_json ToJSON(const LoopPaletteEntry& p);
nlohmann::ordered_json ToJSON(const LoopVerifyReportDTO& r);
nlohmann::ordered_json ToJSON(const LoopGraphEdit& e);
base::Status FromJSON(const nlohmann::json& j, LoopEdgeDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopNodeDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopGraphDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopAgentDefDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopSpecDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopPaletteEntry& out);
base::Status FromJSON(const nlohmann::json& j, LoopVerifyReportDTO& out);
base::Status FromJSON(const nlohmann::json& j, LoopGraphEdit& out);

// ---- runtime graphs ----

// Nodes sorted by identifier, edges in stored order; both lists present even when empty.
LoopGraphDTO loopGraphDTO(const agentloop::Graph& g);
LoopNodeDTO loopNodeDTO(const agentloop::Node& n);
std::optional<LoopVerifyReportDTO> verifyReportDTO(const nlohmann::json& outputs);
LoopEdgeDTO loopEdgeDTO(const agentloop::Edge& e);
agentloop::Edge edgeFromLoopEdgeDTO(const LoopEdgeDTO& e);
base::Result<agentloop::Node> nodeFromDTO(const LoopNodeDTO& d);
// The node's raw spec (null for none).
base::Result<nlohmann::json> nodeSpecFromDTO(const LoopNodeDTO& d);
base::Status updateNodeFromDTO(agentloop::Node& n, const LoopNodeDTO& d);
// Callers apply an edit to a clone: an error can leave the graph partly edited.
base::Status applyLoopGraphEdit(agentloop::Graph& g, const LoopGraphEdit& edit);
base::Status removeLoopEdges(agentloop::Graph& g, const std::vector<LoopEdgeDTO>& edges);
base::Result<agentloop::GraphPtr> cloneLoopGraph(const agentloop::Graph& g);

// ---- authored loops ----

// "read-only", "read-write" and "starts-swarm" stay; anything else becomes "starts-swarm".
std::string normalizeLoopAccess(const std::string& access);
LoopSpecDTO loopSpecToDTO(const agentloop::LoopSpec& spec);
LoopNodeDTO userGraphNodeDTO(bool builtin, const agentloop::NodeYAML& n);
LoopNodeDTO loopSpecNodeToDTO(const agentloop::NodeYAML& n);
base::Result<agentloop::LoopSpec> loopSpecFromDTO(const LoopSpecDTO& d);
base::Result<agentloop::NodeYAML> nodeYAMLFromDTO(const LoopNodeDTO& d);
LoopAgentDefDTO agentDefDTO(const agentloop::AgentDef& a);
agentloop::AgentDef agentDefFromDTO(const LoopAgentDefDTO& a);

// The 39 built-in templates of the node palette, in palette order.
std::vector<LoopPaletteEntry> builtinNodePalette();

}  // namespace tessivane::services
