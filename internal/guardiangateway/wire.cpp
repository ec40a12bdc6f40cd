#include "internal/guardiangateway/wire.h"

namespace tessivane::guardiangateway {

namespace {

base::Result<std::string> optionalString(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return base::Fail(std::string("json: cannot unmarshal into field \"") + key + "\" of type string");
  return it->get<std::string>();
}

base::Result<bool> optionalBool(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return base::Fail(std::string("json: cannot unmarshal into field \"") + key + "\" of type bool");
  return it->get<bool>();
}

base::Json member(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? base::Json(nullptr) : *it;
}

}  // namespace

base::Json ChatMessageJSON(const ChatMessage& m) {
  base::Json j = base::Json::object();
  j["role"] = m.Role;
  if (!m.Content.is_null()) j["content"] = m.Content;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  if (!m.ToolCalls.is_null()) j["tool_calls"] = m.ToolCalls;
  if (!m.FunctionCall.is_null()) j["function_call"] = m.FunctionCall;
  return j;
}

base::Result<ChatMessage> ChatMessageFromJSON(const base::Json& j) {
  ChatMessage m;
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Fail("json: cannot unmarshal message into an object");
  ASSIGN_OR_RETURN(m.Role, optionalString(j, "role"));
  ASSIGN_OR_RETURN(m.Name, optionalString(j, "name"));
  ASSIGN_OR_RETURN(m.ToolCallID, optionalString(j, "tool_call_id"));
  m.Content = member(j, "content");
  m.ToolCalls = member(j, "tool_calls");
  m.FunctionCall = member(j, "function_call");
  return m;
}

base::Result<ChatCompletionRequest> ChatCompletionRequestFromJSON(const base::Json& body) {
  ChatCompletionRequest req;
  if (body.is_null()) return req;
  if (!body.is_object()) return base::Fail("json: cannot unmarshal request into an object");
  ASSIGN_OR_RETURN(req.Model, optionalString(body, "model"));
  ASSIGN_OR_RETURN(req.Stream, optionalBool(body, "stream"));
  ASSIGN_OR_RETURN(req.Trace, optionalBool(body, "trace"));
  auto messages = body.find("messages");
  if (messages != body.end() && !messages->is_null()) {
    if (!messages->is_array()) return base::Fail("json: cannot unmarshal messages into a list");
    for (const auto& m : *messages) {
      ASSIGN_OR_RETURN(ChatMessage msg, ChatMessageFromJSON(m));
      req.Messages.push_back(std::move(msg));
    }
  }
  return req;
}

base::OrderedJson ErrorResponseJSON(const std::string& message, const std::string& type,
                                    const std::string& code, const std::string& trace_id) {
  base::OrderedJson err = base::OrderedJson::object();
  err["message"] = message;
  err["type"] = type;
  if (!code.empty()) err["code"] = code;
  base::OrderedJson out = base::OrderedJson::object();
  out["error"] = std::move(err);
  if (!trace_id.empty()) out["trace_id"] = trace_id;
  return out;
}

}  // namespace tessivane::guardiangateway
