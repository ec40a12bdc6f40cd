// The chat request as the gateway reads and forwards it, and its error body.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace tessivane::guardiangateway {

// One chat message. Only these members survive the gateway: a message is forwarded upstream as
// this record. JSON: "role", "content", "name", "tool_call_id", "tool_calls", "function_call";
// all but "role" are left out when empty (a null JSON value counts as absent).
struct ChatMessage {
  std::string Role;
  base::Json Content;  // a string, a list of content parts, or any other value
  std::string Name;
  std::string ToolCallID;
  base::Json ToolCalls;
  base::Json FunctionCall;
};

base::Json ChatMessageJSON(const ChatMessage& m);
// Fails when a member has the wrong JSON type; a null message is an empty one.
base::Result<ChatMessage> ChatMessageFromJSON(const base::Json& j);

// The typed view of a chat completion body.
struct ChatCompletionRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  bool Stream = false;
  bool Trace = false;
};

// Reads the typed view from a decoded body; members of other names are ignored, a member of the
// wrong JSON type fails.
base::Result<ChatCompletionRequest> ChatCompletionRequestFromJSON(const base::Json& body);

// {"error": {"message", "type", "param", "code"}, "trace_id"}, the empty ones left out.
base::OrderedJson ErrorResponseJSON(const std::string& message, const std::string& type,
                                    const std::string& code, const std::string& trace_id);

}  // namespace tessivane::guardiangateway
