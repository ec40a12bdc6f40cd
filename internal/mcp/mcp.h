// The user's tool servers (Model Context Protocol) as far as loops use them: their configuration
// records, a store of them, and a small client that lists a server's tools and calls one over
// the stdio transport (newline-delimited JSON-RPC 2.0 on the server's standard input and output).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace tessivane::mcp {

struct ServerConfig {
  std::string ID;
  std::string Name;
  std::string Transport;  // "stdio", "http" or "sse"
  std::string Command;
  std::vector<std::string> Args;
  std::vector<std::string> Env;  // NAME=value
  std::string URL;
  std::vector<std::string> Headers;  // Name: value
  bool Enabled = false;
  base::Time CreatedAt{};

  // An error when the configuration cannot be used.
  base::Status Validate() const;
};

struct Tool {
  std::string Name;
  std::string Description;
};

// The user's configured servers, in order.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::vector<ServerConfig> List() const = 0;
};

// A store over a fixed list.
class StaticStore : public Store {
 public:
  explicit StaticStore(std::vector<ServerConfig> servers) : servers_(std::move(servers)) {}
  std::vector<ServerConfig> List() const override { return servers_; }

 private:
  std::vector<ServerConfig> servers_;
};

// The tools the server advertises.
base::Result<std::vector<Tool>> ListTools(const base::Context& ctx, const ServerConfig& server);

struct CallResult {
  std::string Text;  // the text parts of the answer, joined with line feeds
  bool IsError = false;
};
// Calls one tool with its arguments (an object).
base::Result<CallResult> CallTool(const base::Context& ctx, std::string_view tool,
                                  const nlohmann::json& arguments, const ServerConfig& server);

}  // namespace tessivane::mcp
