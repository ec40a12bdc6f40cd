// The loop graph and its nodes as far as the run records read them, the engine's snapshot
// document, and the lookup of the newest snapshot copy in a run folder.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct Node {
  std::string ID;
  std::string Kind;  // node kind word
  std::string Title;
  std::string Status;  // node status word, among them "skipped"
  int Attempts = 0;
  // "text" holds a node's text output, "evidence" a gate's evidence text, "touched" the paths a
  // coder node wrote. Null when the node has no outputs.
  nlohmann::json Outputs;
  std::string LastErr;
};

base::Status FromJSON(const nlohmann::json& j, Node& out);

struct Graph {
  std::map<std::string, Node> Nodes;
  nlohmann::json Edges;

  // The node with the given id.
  std::optional<Node> FindNode(const std::string& id) const;
};

base::Status FromJSON(const nlohmann::json& j, Graph& out);

// The value the engine stores under its snapshot and checkpoint keys, as far as the run records
// read it.
struct SnapshotDocument {
  std::string RunID;
  std::string Goal;
  std::string Workdir;
  bool Confirmed = false;
  nlohmann::json Graph;       // raw graph JSON
  nlohmann::json Blackboard;  // object: key -> any JSON value
};

base::Status FromJSON(const nlohmann::json& j, SnapshotDocument& out);

// Blackboard key prefix under which a node's written workspace paths are kept.
inline constexpr std::string_view kTouchedKeyPrefix = "touched:";

// The graph of the newest snapshot copy in the run folder's snapshots/, or nullopt on any
// failure.
std::optional<Graph> loadLatestSnapshotGraph(const std::string& run_dir);

}  // namespace tessivane::agentloop
