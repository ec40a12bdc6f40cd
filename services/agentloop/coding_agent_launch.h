// What a sandbox needs to start the pi coding agent for one node: the node folder's files (model
// provider, settings, tool-server adapter, prompt, launch script, bus key), the agent arguments
// every sandbox shares and the bounded tail of the agent's error output.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::services {

struct PiAgentInvocation;

inline constexpr size_t kPiPromptLimit = 98304;
inline constexpr size_t kPiStderrTail = 16384;
inline constexpr std::string_view kPiAdapterPlaceholder = "@PI_MCP_ADAPTER@";

std::vector<std::string> piAgentTools(const PiAgentInvocation& inv);
std::vector<std::string> piAgentCommonArgs(const PiAgentInvocation& inv);

// The launch script "run.sh" of a node folder.
std::string_view piAgentLaunchScript();

// Writes models.json, settings.json, mcp-adapter.json (when `mcp`), prompt.md, run.sh and key
// (when `key` is not empty) into `folder`.
base::Status writePiAgentConfig(const std::string& folder, std::string_view bus_base,
                                const std::string& model, int context_window, bool mcp,
                                std::string_view prompt, std::string_view key);

// Keeps the last `max` bytes written to it.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  size_t Write(std::string_view bytes);
  std::string String();

 private:
  std::mutex mu_;
  size_t max_;
  std::string buf_;
};

}  // namespace tessivane::services
