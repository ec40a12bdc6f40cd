// Tool-server nodes: call one tool of one of the user's configured tool servers without a model
// in between; the tool's text answer becomes the node's output on the blackboard.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/mcp/mcp.h"

namespace tessivane::services {

struct mcpToolCandidate {
  std::string name;
  nlohmann::json arguments;  // object or null
};

struct mcpToolNodeSpec {
  std::string server;
  std::string tool;
  nlohmann::json arguments;  // object or null
  std::vector<mcpToolCandidate> tool_candidates;
  int timeout_s = 0;
  std::string capture_key;
};

base::Result<mcpToolNodeSpec> decodeMCPToolNodeSpec(const nlohmann::json& spec);

class mcpToolExecutor : public agentloop::Executor {
 public:
  explicit mcpToolExecutor(std::shared_ptr<mcp::Store> store) : store(std::move(store)) {}
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
  base::Result<mcp::ServerConfig> resolveServer(std::string_view ref) const;

  std::shared_ptr<mcp::Store> store;
};

// The time allowed for listing the tools and calling one: 45 s for 0 or less, at most 120 s.
int mcpToolTimeoutSeconds(int configured);

// The tool to call (as advertised) and its arguments.
base::Result<std::pair<std::string, nlohmann::json>> selectDeclaredMCPTool(
    const mcpToolNodeSpec& spec, const std::vector<mcp::Tool>& tools);

// A deep copy with every string's placeholders filled (runtime placeholders, then the goal's
// design link); a placeholder left over is an error.
base::Result<nlohmann::json> interpolateMCPArguments(const nlohmann::json& args,
                                                     agentloop::Engine& e,
                                                     const agentloop::Node* node);

struct figmaDesignReference {
  std::string URL;
  std::string FileKey;
  std::string NodeID;
  std::string NodeIDURL;
};
base::Result<figmaDesignReference> figmaReferenceFromGoal(std::string_view text);

}  // namespace tessivane::services
