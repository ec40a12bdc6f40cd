#include "internal/agentloop/completion.h"

#include "internal/agentloop/codec.h"

namespace tessivane::agentloop {
namespace {

using detail::FieldReader;
using detail::ojson;

bool EmptyMap(const nlohmann::json& m) {
  return m.is_null() || (m.is_object() && m.empty());
}

base::Status Finish(const FieldReader& r) {
  if (r.err()) return base::Fail(*r.err());
  return base::Ok();
}

base::Status RequireObject(const nlohmann::json& j, const char* type) {
  if (j.is_object()) return base::Ok();
  return base::Fail(std::string("json: cannot unmarshal ") + j.type_name() +
                    " into Go value of type " + type);
}

}  // namespace

ojson ToJSON(const TokenUsage& u) {
  ojson j = ojson::object();
  j["input"] = u.Input;
  j["output"] = u.Output;
  return j;
}

ojson ToJSON(const ChatMessage& m) {
  ojson j = ojson::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (!EmptyMap(m.Meta)) j["meta"] = ojson(m.Meta);
  return j;
}

ojson ToJSON(const CompletionRequest& r) {
  ojson j = ojson::object();
  if (!r.System.empty()) j["system"] = r.System;
  ojson msgs = ojson::array();
  for (const auto& m : r.Messages) msgs.push_back(ToJSON(m));
  j["messages"] = r.Messages.empty() ? ojson(nullptr) : std::move(msgs);
  if (!r.Tools.empty()) {
    ojson tools = ojson::array();
    for (const auto& t : r.Tools) {
      ojson o = ojson::object();
      o["name"] = t.Name;
      o["description"] = t.Description;
      o["input_schema"] = ojson(t.InputSchema);
      tools.push_back(std::move(o));
    }
    j["tools"] = std::move(tools);
  }
  if (r.MaxTokens != 0) j["max_tokens"] = r.MaxTokens;
  if (r.Temperature != 0) j["temperature"] = r.Temperature;
  if (r.ProtocolOnly) j["protocol_only"] = true;
  if (r.ConciseAnswer) j["concise_answer"] = true;
  if (r.ReceiptBoundProtocol) j["receipt_bound_protocol"] = true;
  if (!r.Model.empty()) j["model"] = r.Model;
  if (!EmptyMap(r.Meta)) j["meta"] = ojson(r.Meta);
  return j;
}

ojson ToJSON(const CompletionResponse& r) {
  ojson j = ojson::object();
  j["text"] = r.Text;
  if (!r.Thinking.empty()) j["thinking"] = r.Thinking;
  if (!r.ToolCalls.empty()) {
    ojson calls = ojson::array();
    for (const auto& c : r.ToolCalls) {
      ojson o = ojson::object();
      o["id"] = c.ID;
      o["name"] = c.Name;
      o["input"] = ojson(c.Input);
      calls.push_back(std::move(o));
    }
    j["tool_calls"] = std::move(calls);
  }
  if (!r.StopReason.empty()) j["stop_reason"] = r.StopReason;
  j["usage"] = ToJSON(r.Usage);
  if (!EmptyMap(r.Meta)) j["meta"] = ojson(r.Meta);
  return j;
}

base::Status FromJSON(const nlohmann::json& j, TokenUsage& out) {
  TRY_STATUS(RequireObject(j, "agentloop.TokenUsage"));
  FieldReader r(j);
  r.Int("input", out.Input);
  r.Int("output", out.Output);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, ChatMessage& out) {
  TRY_STATUS(RequireObject(j, "agentloop.ChatMessage"));
  FieldReader r(j);
  r.Str("role", out.Role);
  r.Str("content", out.Content);
  r.Str("name", out.Name);
  r.Object("meta", out.Meta);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, CompletionRequest& out) {
  TRY_STATUS(RequireObject(j, "agentloop.CompletionRequest"));
  FieldReader r(j);
  r.Str("system", out.System);
  if (const auto* v = r.Raw("messages")) {
    if (!v->is_array()) {
      r.Fail("cannot unmarshal into field messages");
    } else {
      out.Messages.clear();
      for (const auto& m : *v) {
        ChatMessage cm;
        if (!m.is_null()) {
          if (auto st = FromJSON(m, cm); !st) r.Fail(st.error().message());
        }
        out.Messages.push_back(std::move(cm));
      }
    }
  }
  if (const auto* v = r.Raw("tools")) {
    if (!v->is_array()) {
      r.Fail("cannot unmarshal into field tools");
    } else {
      out.Tools.clear();
      for (const auto& t : *v) {
        ToolDef td;
        if (t.is_object()) {
          FieldReader tr(t);
          tr.Str("name", td.Name);
          tr.Str("description", td.Description);
          if (const auto* s = tr.Raw("input_schema")) td.InputSchema = *s;
          if (tr.err()) r.Fail(tr.err()->message());
        }
        out.Tools.push_back(std::move(td));
      }
    }
  }
  r.Int("max_tokens", out.MaxTokens);
  r.Float("temperature", out.Temperature);
  r.Bool("protocol_only", out.ProtocolOnly);
  r.Bool("concise_answer", out.ConciseAnswer);
  r.Bool("receipt_bound_protocol", out.ReceiptBoundProtocol);
  r.Str("model", out.Model);
  r.Object("meta", out.Meta);
  return Finish(r);
}

base::Status FromJSON(const nlohmann::json& j, CompletionResponse& out) {
  TRY_STATUS(RequireObject(j, "agentloop.CompletionResponse"));
  FieldReader r(j);
  r.Str("text", out.Text);
  r.Str("thinking", out.Thinking);
  if (const auto* v = r.Raw("tool_calls")) {
    if (!v->is_array()) {
      r.Fail("cannot unmarshal into field tool_calls");
    } else {
      out.ToolCalls.clear();
      for (const auto& c : *v) {
        ToolCall tc;
        if (c.is_object()) {
          FieldReader cr(c);
          cr.Str("id", tc.ID);
          cr.Str("name", tc.Name);
          if (const auto* in = cr.Raw("input")) tc.Input = *in;
          if (cr.err()) r.Fail(cr.err()->message());
        }
        out.ToolCalls.push_back(std::move(tc));
      }
    }
  }
  r.Str("stop_reason", out.StopReason);
  if (const auto* v = r.Raw("usage")) {
    if (auto st = FromJSON(*v, out.Usage); !st) r.Fail(st.error().message());
  }
  r.Object("meta", out.Meta);
  return Finish(r);
}

std::string MetaString(const nlohmann::json& meta, const char* key) {
  if (!meta.is_object()) return "";
  auto it = meta.find(key);
  if (it == meta.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace tessivane::agentloop
