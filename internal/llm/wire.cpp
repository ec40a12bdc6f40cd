#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

using nlohmann::json;

namespace {
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
thread_local RequestCaptureFunc tlsCapture;
}  // namespace

void to_json(json& j, const ImageData& v) {
  j = json{{"base64", v.Base64}, {"mediaType", v.MediaType}};
}
void from_json(const json& j, ImageData& v) {
  v.Base64 = str(j, "base64");
  v.MediaType = str(j, "mediaType");
}
void to_json(json& j, const Message& v) {
  j = json{{"role", v.Role}, {"content", v.Content}};
  if (!v.Images.empty()) j["images"] = v.Images;
}
void from_json(const json& j, Message& v) {
  v.Role = str(j, "role");
  v.Content = str(j, "content");
  v.Images.clear();
  if (auto it = j.find("images"); it != j.end() && it->is_array())
    for (const auto& e : *it) v.Images.push_back(e.get<ImageData>());
}
void to_json(json& j, const Provider& v) {
  j = json{{"id", v.ID},
           {"name", v.Name},
           {"kind", v.Kind},
           {"baseUrl", v.BaseURL},
           {"apiKey", v.APIKey}};
}
void from_json(const json& j, Provider& v) {
  v.ID = str(j, "id");
  v.Name = str(j, "name");
  v.Kind = str(j, "kind");
  v.BaseURL = str(j, "baseUrl");
  v.APIKey = str(j, "apiKey");
}
void to_json(json& j, const Model& v) {
  j = json{{"id", v.ID}, {"name", v.Name}, {"providerId", v.ProviderID}, {"modelId", v.ModelID}};
}
void from_json(const json& j, Model& v) {
  v.ID = str(j, "id");
  v.Name = str(j, "name");
  v.ProviderID = str(j, "providerId");
  v.ModelID = str(j, "modelId");
}

std::string RequestCaptureJSON(const RequestCapture& c) {
  detail::ojson o;
  o["payloadJson"] = c.PayloadJSON;
  o["payloadBytes"] = c.PayloadBytes;
  o["capturedAt"] = detail::FormatRFC3339Nano(c.CapturedAt);
  o["model"] = c.Model;
  o["label"] = c.Label;
  return detail::EncodeJSON(o);
}

WithRequestCapture::WithRequestCapture(RequestCaptureFunc fn) : prev_(std::move(tlsCapture)) {
  tlsCapture = std::move(fn);
}
WithRequestCapture::~WithRequestCapture() {
  tlsCapture = std::move(prev_);
}

namespace detail {

// ---- text helpers ----

std::string_view TrimSpace(std::string_view s) {
  return base::TrimSpace(s);
}
std::string ToLower(std::string_view s) {
  return base::ToLower(s);
}
bool HasPrefix(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.ends_with(p);
}
bool Contains(std::string_view s, std::string_view p) {
  return s.find(p) != std::string_view::npos;
}
std::string Itoa(int64_t v) {
  return std::to_string(v);
}
std::string GoQuote(std::string_view s) {
  return base::Quote(s);
}
std::string FormatDuration(std::chrono::nanoseconds d) {
  return base::FormatDuration(d);
}
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  return base::FormatRFC3339Nano(t);
}

// ---- wire encoding ----

ojson ToJSONValue(const wireToolCall& c) {
  ojson o;
  o["id"] = c.ID;
  o["type"] = c.Type;
  ojson f;
  f["name"] = c.Function.Name;
  f["arguments"] = c.Function.Arguments;
  o["function"] = std::move(f);
  return o;
}

ojson ToJSONValue(const wireMessage& m) {
  ojson o;
  o["role"] = m.Role;
  if (!m.Parts.empty()) {
    ojson parts = ojson::array();
    for (const auto& p : m.Parts) {
      ojson po;
      po["type"] = p.Type;
      if (!p.Text.empty()) po["text"] = p.Text;
      if (p.ImageURL) po["image_url"] = ojson{{"url", *p.ImageURL}};
      parts.push_back(std::move(po));
    }
    o["content"] = std::move(parts);
  } else if (m.Content) {
    o["content"] = *m.Content;
  } else {
    o["content"] = nullptr;
  }
  if (!m.ToolCalls.empty()) {
    ojson calls = ojson::array();
    for (const auto& c : m.ToolCalls) calls.push_back(ToJSONValue(c));
    o["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) o["tool_call_id"] = m.ToolCallID;
  if (!m.Name.empty()) o["name"] = m.Name;
  return o;
}

std::string EncodeMessage(const wireMessage& m) {
  return EncodeJSON(ToJSONValue(m));
}

// Encodes a tool spec, splicing the schema in as raw (compacted) JSON.
base::Result<std::string> encodeToolSpec(const wireToolSpec& s) {
  std::string params = "{\"type\":\"object\",\"properties\":{}}";
  if (!TrimSpace(s.Parameters).empty()) {
    auto c = CompactRawJSON(s.Parameters);
    if (!c) return std::unexpected(c.error());
    params = *c;
  }
  std::string out = "{\"type\":";
  AppendJSONString(out, s.Type);
  out += ",\"function\":{\"name\":";
  AppendJSONString(out, s.Name);
  out += ",\"description\":";
  AppendJSONString(out, s.Description);
  out += ",\"parameters\":";
  out += params;
  out += "}}";
  return out;
}

base::Result<std::string> EncodeBody(const wireChatBody& b) {
  std::string out = "{\"model\":";
  AppendJSONString(out, b.Model);
  out += ",\"messages\":[";
  for (size_t i = 0; i < b.Messages.size(); ++i) {
    if (i) out += ',';
    out += EncodeMessage(b.Messages[i]);
  }
  out += ']';
  if (!b.Tools.empty()) {
    out += ",\"tools\":[";
    for (size_t i = 0; i < b.Tools.size(); ++i) {
      if (i) out += ',';
      auto spec = encodeToolSpec(b.Tools[i]);
      if (!spec) return std::unexpected(spec.error());
      out += *spec;
    }
    out += ']';
    if (b.ToolChoice && !b.ToolChoice->is_null()) {
      out += ",\"tool_choice\":";
      out += EncodeJSON(*b.ToolChoice);
    }
  }
  if (b.Temperature) {
    auto t = base::Marshal(nlohmann::json(*b.Temperature));
    if (!t) return std::unexpected(t.error());
    out += ",\"temperature\":";
    out += *t;
  }
  if (b.MaxTokens) out += ",\"max_tokens\":" + std::to_string(*b.MaxTokens);
  out += b.Stream ? ",\"stream\":true" : ",\"stream\":false";
  if (b.StreamIncludeUsage) out += ",\"stream_options\":{\"include_usage\":true}";
  if (b.ChatTemplateKwargs) out += ",\"chat_template_kwargs\":" + EncodeJSON(*b.ChatTemplateKwargs);
  if (b.ReasoningEffort) {
    out += ",\"reasoning_effort\":";
    AppendJSONString(out, *b.ReasoningEffort);
  }
  if (b.ThinkingTokenBudget != 0)
    out += ",\"thinking_token_budget\":" + std::to_string(b.ThinkingTokenBudget);
  if (b.Reasoning) out += ",\"reasoning\":" + EncodeJSON(*b.Reasoning);
  if (b.Thinking) out += ",\"thinking\":" + EncodeJSON(*b.Thinking);
  if (b.NoCache) out += ",\"cache\":{\"no-cache\":true}";
  out += '}';
  return out;
}

ojson ToJSONValue(const wireChatResp& r) {
  ojson o;
  ojson choices = ojson::array();
  for (const auto& c : r.Choices) {
    ojson msg;
    msg["role"] = c.Message.Role;
    msg["content"] = c.Message.Content ? ojson(*c.Message.Content) : ojson(nullptr);
    msg["reasoning_content"] =
        c.Message.ReasoningContent ? ojson(*c.Message.ReasoningContent) : ojson(nullptr);
    if (!c.Message.ToolCalls.empty()) {
      ojson calls = ojson::array();
      for (const auto& tc : c.Message.ToolCalls) calls.push_back(ToJSONValue(tc));
      msg["tool_calls"] = std::move(calls);
    }
    ojson ch;
    ch["message"] = std::move(msg);
    ch["finish_reason"] = c.FinishReason;
    choices.push_back(std::move(ch));
  }
  o["choices"] = std::move(choices);
  ojson u;
  u["prompt_tokens"] = r.Usage.PromptTokens;
  u["completion_tokens"] = r.Usage.CompletionTokens;
  u["total_tokens"] = r.Usage.TotalTokens;
  if (r.Usage.CachedTokens && *r.Usage.CachedTokens > 0)
    u["prompt_tokens_details"] = ojson{{"cached_tokens", *r.Usage.CachedTokens}};
  o["usage"] = std::move(u);
  return o;
}

namespace {
base::Error typeError(std::string_view what, const json& got) {
  return base::Error("json: cannot unmarshal " + std::string(got.type_name()) +
                     " into Go value of type " + std::string(what));
}

base::Result<std::optional<std::string>> optString(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(typeError("string", *it));
  return std::optional<std::string>(it->get<std::string>());
}
base::Result<int> optInt(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return static_cast<int>(it->get<int64_t>());
  if (it->is_number_unsigned()) return static_cast<int>(it->get<uint64_t>());
  return std::unexpected(typeError("int", *it));
}
}  // namespace

base::Result<wireToolCall> DecodeToolCall(const json& j) {
  if (j.is_null()) return wireToolCall{};
  if (!j.is_object()) return std::unexpected(typeError("llm.wireToolCall", j));
  wireToolCall c;
  ASSIGN_OR_RETURN(auto id, optString(j, "id"));
  ASSIGN_OR_RETURN(auto type, optString(j, "type"));
  c.ID = id.value_or("");
  c.Type = type.value_or("");
  if (auto f = j.find("function"); f != j.end() && !f->is_null()) {
    if (!f->is_object()) return std::unexpected(typeError("llm.wireFunctionCall", *f));
    ASSIGN_OR_RETURN(auto name, optString(*f, "name"));
    ASSIGN_OR_RETURN(auto args, optString(*f, "arguments"));
    c.Function.Name = name.value_or("");
    c.Function.Arguments = args.value_or("");
  }
  return c;
}

base::Result<wireChatResp> DecodeChatResp(std::string_view body) {
  if (ExceedsJSONDepth(body)) return base::Fail("exceeded max depth");
  json j = json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) {
    if (TrimSpace(body).empty()) return base::Fail("unexpected end of JSON input");
    return base::Fail("invalid character in JSON reply");
  }
  wireChatResp r;
  if (j.is_null()) return r;  // a null reply decodes to an empty one, as a null choice does
  if (!j.is_object()) return std::unexpected(typeError("llm.wireChatResp", j));
  if (auto ch = j.find("choices"); ch != j.end() && !ch->is_null()) {
    if (!ch->is_array()) return std::unexpected(typeError("[]llm.wireChoice", *ch));
    for (const auto& c : *ch) {
      wireChoice out;
      if (c.is_null()) {
        r.Choices.push_back(std::move(out));
        continue;
      }
      if (!c.is_object()) return std::unexpected(typeError("llm.wireChoice", c));
      if (auto m = c.find("message"); m != c.end() && !m->is_null()) {
        if (!m->is_object()) return std::unexpected(typeError("llm.wireRespMessage", *m));
        ASSIGN_OR_RETURN(auto role, optString(*m, "role"));
        out.Message.Role = role.value_or("");
        ASSIGN_OR_RETURN(out.Message.Content, optString(*m, "content"));
        ASSIGN_OR_RETURN(out.Message.ReasoningContent, optString(*m, "reasoning_content"));
        ASSIGN_OR_RETURN(out.Message.Reasoning, optString(*m, "reasoning"));
        if (auto tc = m->find("tool_calls"); tc != m->end() && !tc->is_null()) {
          if (!tc->is_array()) return std::unexpected(typeError("[]llm.wireToolCall", *tc));
          for (const auto& t : *tc) {
            ASSIGN_OR_RETURN(auto call, DecodeToolCall(t));
            out.Message.ToolCalls.push_back(std::move(call));
          }
        }
      }
      ASSIGN_OR_RETURN(auto fr, optString(c, "finish_reason"));
      out.FinishReason = fr.value_or("");
      r.Choices.push_back(std::move(out));
    }
  }
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return std::unexpected(typeError("llm.wireUsage", *u));
    ASSIGN_OR_RETURN(r.Usage.PromptTokens, optInt(*u, "prompt_tokens"));
    ASSIGN_OR_RETURN(r.Usage.CompletionTokens, optInt(*u, "completion_tokens"));
    ASSIGN_OR_RETURN(r.Usage.TotalTokens, optInt(*u, "total_tokens"));
    if (auto d = u->find("prompt_tokens_details"); d != u->end() && d->is_object()) {
      ASSIGN_OR_RETURN(int cached, optInt(*d, "cached_tokens"));
      r.Usage.CachedTokens = cached;
    }
  }
  return r;
}

// ---- conversion and endpoint ----

std::string imageDataURL(const ImageData& img) {
  std::string b64(TrimSpace(img.Base64));
  std::string mt(TrimSpace(img.MediaType));
  if (b64.starts_with("data:")) {
    auto comma = b64.find(',');
    if (comma != std::string::npos) b64 = b64.substr(comma + 1);
  }
  if (mt.empty()) mt = "image/png";
  return "data:" + mt + ";base64," + b64;
}

wireMessage toWireMessage(const Message& m) {
  wireMessage w;
  w.Role = m.Role;
  if (m.Images.empty()) {
    w.Content = m.Content;
    return w;
  }
  if (!TrimSpace(m.Content).empty()) w.Parts.push_back({"text", m.Content, std::nullopt});
  for (const auto& img : m.Images) w.Parts.push_back({"image_url", "", imageDataURL(img)});
  return w;
}

namespace {
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}
}  // namespace

std::string ensureV1(std::string_view url) {
  std::string u = trimTrailingSlashes(TrimSpace(url));
  if (u.ends_with("/api")) u.resize(u.size() - 4);
  if (!u.ends_with("/v1")) u += "/v1";
  return u;
}

std::string chatCompletionsURL(const Provider& p) {
  std::string base = trimTrailingSlashes(TrimSpace(p.BaseURL));
  std::string kind = ToLower(TrimSpace(p.Kind));
  if (kind == "ollama" || kind == "ollama_cloud") base = ensureV1(base);
  return base + "/chat/completions";
}

std::string joinDebugLabel(std::string_view a, std::string_view b) {
  a = TrimSpace(a);
  b = TrimSpace(b);
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  return std::string(a) + "/" + std::string(b);
}

void setHeader(HeaderList& h, std::string_view name, std::string_view value) {
  std::string lname = ToLower(name);
  for (auto it = h.begin(); it != h.end();) {
    if (ToLower(it->first) == lname)
      it = h.erase(it);
    else
      ++it;
  }
  h.emplace_back(std::string(name), std::string(value));
}

void applyExtraHeaders(HeaderList& h, const std::map<std::string, std::string>& extra) {
  for (const auto& [k, v] : extra)
    if (!k.empty() && !v.empty()) setHeader(h, k, v);
}

std::optional<base::Error> requestURLError(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Error("parse " + GoQuote(base::RedactUrl(url)) + ": " + std::string(why));
  };
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  if (url.starts_with(':')) return fail("missing protocol scheme");
  return std::nullopt;
}

std::optional<std::string> invalidHeaderReason(const HeaderList& h) {
  auto tokenChar = [](unsigned char c) {
    return c > 0x20 && c < 0x7f && !std::string_view("\"(),/:;<=>?@[\\]{}").contains(c);
  };
  for (const auto& [name, value] : h) {
    bool nameOK = !name.empty();
    for (unsigned char c : name) nameOK = nameOK && tokenChar(c);
    if (!nameOK) return "net/http: invalid header field name " + GoQuote(name);
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7f)
        return "net/http: invalid header field value for " + GoQuote(name);
  }
  return std::nullopt;
}

void captureRequest(std::string_view body, std::string_view label, std::string_view model) {
  if (!tlsCapture) return;
  RequestCapture c;
  c.PayloadJSON = std::string(body);
  c.PayloadBytes = static_cast<int64_t>(body.size());
  c.CapturedAt = std::chrono::system_clock::now();
  c.Model = std::string(model);
  c.Label = std::string(label);
  tlsCapture(c);
}

std::vector<Message> wireMessagesToPublic(const std::vector<wireMessage>& msgs) {
  std::vector<Message> out;
  out.reserve(msgs.size());
  for (const auto& m : msgs) out.push_back(Message{m.Role, m.Content.value_or(""), {}});
  return out;
}

}  // namespace detail
}  // namespace tessivane::llm
