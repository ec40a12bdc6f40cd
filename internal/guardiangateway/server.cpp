#include "internal/guardiangateway/server.h"

#include <openssl/crypto.h>

#include <charconv>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/http_util.h"

namespace tessivane::guardiangateway {

namespace {

constexpr std::string_view kTracePrefix = "/v1/guardian/traces/";

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string shortSHA256(std::string_view s) { return base::Sha256Hex(s).substr(0, 16); }

// Compares two keys without leaking where they differ: both sides are hashed first, so the
// comparison takes the same time whatever the presented key holds.
bool keysEqual(std::string_view presented, std::string_view expected) {
  auto a = base::Sha256(presented);
  auto b = base::Sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::OrderedJson eventsJSON(const std::vector<TraceEvent>& events) {
  if (events.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& e : events) out.push_back(TraceEventJSON(e));
  return out;
}

}  // namespace

base::OrderedJson ApprovalRequestJSON(const ApprovalRequest& r) {
  return base::Obj()
      .Field("traceId", r.TraceID)
      .Field("kind", r.Kind)
      .Field("title", r.Title)
      .Field("reasons", r.Reasons.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(r.Reasons))
      .FieldOmitEmpty("preview", r.Preview)
      .FieldOmitEmpty("repository", r.Repository)
      .FieldOmitEmpty("actor", r.Actor)
      .FieldOmitEmpty("model", r.Model)
      .Build();
}

std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    auto t = base::TrimSpace(v);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string stringValue(const base::Json& obj, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) return {};
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it == obj.end() || !it->is_string()) continue;
    auto t = base::TrimSpace(it->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return {};
}

base::Json cloneRequestMap(const base::Json& obj) {
  if (!obj.is_object()) return base::Json::object();
  return obj;  // a deep copy
}

std::string inferProviderName(const std::shared_ptr<Provider>& provider) {
  auto* http = dynamic_cast<HTTPProvider*>(provider.get());
  if (!http) return "tessivane-provider";
  std::string url = base::ToLower(base::TrimSpace(http->BaseURL));
  if (url.empty()) return "tessivane-provider";
  if (base::Contains(url, "anthropic")) return "anthropic";
  if (base::Contains(url, "openai")) return "openai";
  if (base::Contains(url, "openrouter")) return "openrouter";
  if (base::Contains(url, "localhost") || base::Contains(url, "127.0.0.1")) return "local";
  return "openai-compatible";
}

Server::Server(ServerOptions o)
    : provider_(o.Provider ? o.Provider : NewHTTPProvider("", "")),
      policy_(o.Policy ? o.Policy : DefaultPolicyEngine()),
      approvals_(o.Approvals),
      traces_(o.Traces ? o.Traces : std::make_shared<TraceStore>()),
      memory_(o.Memory),
      apiKey_(o.APIKey),
      apiKeyLabel_(trimmed(o.APIKeyLabel)),
      gatewayUserID_(trimmed(o.GatewayUserID)),
      gatewayUserEmail_(trimmed(o.GatewayUserEmail)),
      gatewayUserName_(trimmed(o.GatewayUserName)),
      gatewayTeamID_(trimmed(o.GatewayTeamID)),
      model_(o.Model),
      defaultRepository_(trimmed(o.DefaultRepository)),
      defaultWorkingDirectory_(trimmed(o.DefaultWorkingDirectory)) {
  if (!o.TraceDBPath.empty() && !traces_->Archive()) {
    if (auto archive = OpenSQLiteTraceArchive(o.TraceDBPath)) traces_->SetArchive(*archive);
  }
  providerName_ = trimmed(o.ProviderName);
  if (providerName_.empty()) providerName_ = inferProviderName(provider_);
}

std::shared_ptr<Server> NewServer(ServerOptions options) {
  return std::make_shared<Server>(std::move(options));
}

std::vector<TraceEvent> Server::TraceEvents(const std::string& trace_id) const {
  return traces_->List(trace_id);
}

std::vector<TraceEvent> Server::RecentTraceEvents(int count) const {
  return traces_->Recent(count);
}

bool Server::authorize(const base::ServerRequest& r, actor& who) const {
  who = {};
  if (base::TrimSpace(apiKey_).empty()) return false;
  std::string header(base::TrimSpace(r.headers.GetOr("Authorization")));
  if (header.size() < 7 || !header.starts_with("Bearer ")) return false;
  std::string_view presented = base::TrimSpace(std::string_view(header).substr(7));
  if (presented.empty() || !keysEqual(presented, apiKey_)) return false;
  who.id = gatewayUserID_.empty() ? "gateway-key-" + shortSHA256(presented) : gatewayUserID_;
  who.email = gatewayUserEmail_;
  who.name = gatewayUserName_;
  who.team = gatewayTeamID_;
  who.key_label = apiKeyLabel_.empty() ? "default" : apiKeyLabel_;
  return true;
}

bool Server::checkKeyed(base::ResponseWriter& w, const base::ServerRequest& r, const char* method,
                        actor& who) const {
  if (r.method != method) {
    writeJSONResponse(w, 405,
                      ErrorResponseJSON("method not allowed", "invalid_request_error",
                                        "method_not_allowed", ""));
    return false;
  }
  if (!authorize(r, who)) {
    writeJSONResponse(w, 401,
                      ErrorResponseJSON("missing or invalid gateway API key",
                                        "authentication_error", "unauthorized", ""));
    return false;
  }
  return true;
}

void Server::ServeHTTP(base::ResponseWriter& w, const base::ServerRequest& r) {
  const std::string& path = r.path;
  actor who;
  if (path == "/healthz") {
    writeJSONResponse(w, 200, base::Json{{"ok", true}, {"service", "tessivane-guardian-gateway"}});
  } else if (path == "/v1/models") {
    if (checkKeyed(w, r, "GET", who)) handleModels(w, r);
  } else if (path == "/v1/chat/completions") {
    handleChatCompletions(w, r);
  } else if (path == "/v1/guardian/events") {
    if (checkKeyed(w, r, "GET", who)) handleEvents(w, r);
  } else if (path == "/v1/guardian/traces") {
    if (checkKeyed(w, r, "GET", who)) handleRecentTraces(w, r);
  } else if (path.starts_with(kTracePrefix)) {
    if (checkKeyed(w, r, "GET", who)) handleTrace(w, r);
  } else {
    base::ServerResponse nf;
    nf.status = 404;
    nf.headers.Set("Content-Type", "text/plain; charset=utf-8");
    nf.body = "404 page not found\n";
    w.Send(nf);
  }
}

void Server::handleModels(base::ResponseWriter& w, const base::ServerRequest&) {
  auto models = provider_->ListModels(w.context());
  if (!models) {
    writeJSONResponse(w, 502,
                      ErrorResponseJSON(models.error().message(), "upstream_error",
                                        "upstream_models_failed", ""));
    return;
  }
  if (models->empty() && !model_.empty()) {
    models->push_back(Model{model_, "model",
                            std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count(),
                            "tessivane"});
  }
  base::OrderedJson data = nullptr;
  if (!models->empty()) {
    data = base::OrderedJson::array();
    for (const auto& m : *models) data.push_back(ModelJSON(m));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "list";
  out["data"] = std::move(data);
  writeJSONResponse(w, 200, out);
}

void Server::handleRecentTraces(base::ResponseWriter& w, const base::ServerRequest& r) {
  int limit = 100;
  if (auto q = r.Query("limit")) {
    std::string_view text = *q;
    if (text.starts_with('+')) text.remove_prefix(1);
    int v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && ptr == text.data() + text.size() && !text.empty() && v > 0) limit = v;
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "guardian.trace.recent";
  out["data"] = eventsJSON(traces_->Recent(limit));
  writeJSONResponse(w, 200, out);
}

void Server::handleTrace(base::ResponseWriter& w, const base::ServerRequest& r) {
  std::string id = r.path.substr(kTracePrefix.size());
  if (id.empty()) {
    writeJSONResponse(w, 400,
                      ErrorResponseJSON("trace id is required", "invalid_request_error",
                                        "missing_trace_id", ""));
    return;
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "guardian.trace.list";
  out["data"] = eventsJSON(traces_->List(id));
  writeJSONResponse(w, 200, out);
}

void Server::handleEvents(base::ResponseWriter& w, const base::ServerRequest&) {
  // Subscribed before the recent events are read, so that an event added in between is not
  // lost (at worst it comes twice).
  auto sub = traces_->Subscribe(256);
  struct cancelOnExit {
    std::function<void()> fn;
    ~cancelOnExit() { fn(); }
  } guard{sub.Cancel};
  setEventStreamHeaders(w);
  w.SetStatus(200);
  base::OrderedJson ready = base::OrderedJson::object();
  ready["object"] = "guardian.events.ready";
  ready["recent"] = eventsJSON(traces_->Recent(20));
  if (!writeNamedSSE(w, "ready", ready)) return;
  while (true) {
    auto ev = sub.Events->Recv(w.context());
    if (!ev) return;
    base::OrderedJson frame = base::OrderedJson::object();
    frame["object"] = "guardian.trace";
    frame["event"] = TraceEventJSON(*ev);
    if (!writeNamedSSE(w, "trace", frame)) return;
  }
}

}  // namespace tessivane::guardiangateway
