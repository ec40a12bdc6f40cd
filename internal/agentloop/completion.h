// The records of one model call as the engine makes it: request, reply, messages, tools and
// token counts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

struct TokenUsage {
  int64_t Input = 0;
  int64_t Output = 0;
};

struct ChatMessage {
  std::string Role;  // the agents send their prompts as "user" messages
  std::string Content;
  std::string Name;     // left out when empty
  nlohmann::json Meta;  // object; left out when empty or null
};

struct ToolDef {
  std::string Name;
  std::string Description;
  nlohmann::json InputSchema;
};

struct ToolCall {
  std::string ID;
  std::string Name;
  nlohmann::json Input;
};

struct CompletionRequest {
  std::string System;
  std::vector<ChatMessage> Messages;
  std::vector<ToolDef> Tools;
  int MaxTokens = 0;
  double Temperature = 0;
  bool ProtocolOnly = false;
  bool ConciseAnswer = false;
  bool ReceiptBoundProtocol = false;
  std::string Model;
  // Values of any kind; the agents put "run", "role", "node", "kind" and "task" here.
  nlohmann::json Meta;
};

struct CompletionResponse {
  std::string Text;
  std::string Thinking;
  std::vector<ToolCall> ToolCalls;
  std::string StopReason;
  TokenUsage Usage;
  // Values of any kind; model layers may put "model", "effective_system_chars",
  // "effective_message_chars" and "tool_calls" here.
  nlohmann::json Meta;
};

nlohmann::ordered_json ToJSON(const TokenUsage& u);
nlohmann::ordered_json ToJSON(const ChatMessage& m);
nlohmann::ordered_json ToJSON(const CompletionRequest& r);
nlohmann::ordered_json ToJSON(const CompletionResponse& r);

base::Status FromJSON(const nlohmann::json& j, TokenUsage& out);
base::Status FromJSON(const nlohmann::json& j, ChatMessage& out);
base::Status FromJSON(const nlohmann::json& j, CompletionRequest& out);
base::Status FromJSON(const nlohmann::json& j, CompletionResponse& out);

// The string value under `key` of a meta object, or "" when absent or not a string.
std::string MetaString(const nlohmann::json& meta, const char* key);

}  // namespace tessivane::agentloop
