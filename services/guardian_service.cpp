#include "services/guardian_service.h"

#include <charconv>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/policy.h"
#include "internal/guardiangateway/provider.h"

namespace tessivane::services {

namespace gw = guardiangateway;

std::string GatewayEnforcement::Mode(std::string_view kind) const {
  const std::string* value = kind == "secrets"              ? &Secrets
                             : kind == "malicious_commands" ? &MaliciousCommands
                                                            : nullptr;
  if (value && (*value == "allow" || *value == "block")) return *value;
  return "ask";
}

GatewayEnforcement GatewayEnforcement::WithMode(std::string_view kind,
                                                std::string_view mode) const {
  std::string normal = mode == "allow" || mode == "block" ? std::string(mode) : "ask";
  GatewayEnforcement out = *this;
  if (kind == "secrets") out.Secrets = normal;
  if (kind == "malicious_commands") out.MaliciousCommands = normal;
  return out;
}

base::OrderedJson GatewayApprovalJSON(const GatewayApproval& a) {
  const auto& r = a.Request;
  return base::Obj()
      .Field("id", a.ID)
      .Field("traceId", r.TraceID)
      .Field("kind", r.Kind)
      .Field("title", r.Title)
      .Field("reasons", r.Reasons.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(r.Reasons))
      .FieldOmitEmpty("preview", r.Preview)
      .FieldOmitEmpty("repository", r.Repository)
      .FieldOmitEmpty("actor", r.Actor)
      .FieldOmitEmpty("model", r.Model)
      .Field("createdAt", base::FormatRFC3339Nano(a.CreatedAt))
      .Build();
}

std::string GenerateGatewayAPIKey() { return "tsv_" + base::RandomHex(32); }

std::string gatewayListenAddress(const base::Environment& env, std::string_view configured) {
  if (auto v = env.LookupEnv("TESSIVANE_GATEWAY_LISTEN")) {
    auto t = base::TrimSpace(*v);
    if (!t.empty()) return std::string(t);
  }
  auto address = base::TrimSpace(configured);
  if (address.empty() || address == "127.0.0.1:8787") return "127.0.0.1:0";
  return std::string(address);
}

GuardianService::GuardianService(GuardianServiceOptions options) : options_(std::move(options)) {
  static const base::ProcessEnvironment process_env;
  if (!options_.Env) options_.Env = &process_env;
}

GuardianService::~GuardianService() {
  std::unique_ptr<base::HttpServer> http;
  {
    std::lock_guard lk(gatewayMu_);
    http = std::move(http_);
  }
  // Stopping ends the contexts of requests waiting for approvals, which ends their deciders.
  if (http) http->Stop();
  deciders_.Wait();
}

void GuardianService::emit(const std::string& name, const base::OrderedJson& payload) {
  if (options_.Events) options_.Events(name, payload);
}

std::shared_ptr<gw::TraceStore> GuardianService::sharedTraceStore() {
  std::lock_guard lk(tracesMu_);
  if (!traces_) traces_ = std::make_shared<gw::TraceStore>();
  return traces_;
}

gw::ApprovalDecision GuardianService::RequestApproval(const base::Context& ctx,
                                                      const gw::ApprovalRequest& request) {
  std::optional<GatewaySettings> settings;
  if (options_.Config) {
    if (auto s = options_.Config->EffectiveGatewaySettings()) settings = std::move(*s);
  }
  std::string mode = settings ? settings->Enforcement.Mode(request.Kind) : "ask";
  if (mode == "allow") return {true, "always"};
  if (mode == "block") return {false, "always"};

  auto now = std::chrono::system_clock::now();
  GatewayApproval approval;
  approval.ID = "gwapr-" +
                std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   now.time_since_epoch())
                                   .count()) +
                "-" + std::to_string(++approvalSeq_);
  approval.Request = request;
  approval.CreatedAt = now;
  emit("guardian:approval-request", GatewayApprovalJSON(approval));

  auto [wait, stop_waiting] = base::Context::WithTimeout(ctx, options_.ApprovalTimeout);
  using answer = std::optional<gw::ApprovalDecision>;
  auto answers = std::make_shared<base::Channel<answer>>(1);
  if (auto decider = options_.Decider) {
    deciders_.Go([decider, wait, approval, answers] {
      (void)answers->TrySend(decider->Decide(wait, approval));
    });
  }
  auto got = answers->Recv(wait);
  bool expired = wait.Done();
  stop_waiting();

  gw::ApprovalDecision decision{false, "once"};
  std::string reason;
  if (got && got->has_value()) {
    decision = **got;
    if (decision.Scope.empty()) decision.Scope = "once";
  } else if (ctx.Done()) {
    reason = "client_disconnected";
  } else if (expired) {
    reason = "timeout";
  }
  if (decision.Scope == "always" && options_.Config && settings) {
    settings->Enforcement =
        settings->Enforcement.WithMode(request.Kind, decision.Allow ? "allow" : "block");
    (void)options_.Config->SaveGatewaySettings(*settings);
  }
  emit("guardian:approval-resolved", base::Obj()
                                          .Field("id", approval.ID)
                                          .Field("allow", decision.Allow)
                                          .Field("scope", decision.Scope)
                                          .FieldOmitEmpty("reason", reason)
                                          .Build());
  return decision;
}

base::Result<std::string> GuardianService::StartLocalGateway() {
  if (!options_.Config) return base::Fail("guardian gateway: no configuration");
  ASSIGN_OR_RETURN(GatewaySettings settings, options_.Config->EffectiveGatewaySettings());
  if (base::TrimSpace(settings.APIKey).empty()) {
    settings.APIKey = GenerateGatewayAPIKey();
    settings.Enabled = true;
    TRY_STATUS(options_.Config->SaveGatewaySettings(settings));
  }
  if (options_.CurrentUser) {
    if (auto user = options_.CurrentUser()) {
      settings.UserID = user->ID;
      settings.UserEmail = user->Email;
      settings.UserName = user->Name;
    }
  }
  ASSIGN_OR_RETURN(GatewayUpstream upstream, options_.Config->ResolveGatewayUpstream(settings));

  std::lock_guard lk(gatewayMu_);
  if (http_) return address_;

  std::string listen = gatewayListenAddress(*options_.Env, settings.ListenAddress);
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return base::Fail("guardian gateway: invalid listen address " + base::Quote(listen));
  base::HttpServerOptions http_options;
  http_options.host = listen.substr(0, colon);
  int port = -1;
  std::string_view port_text = std::string_view(listen).substr(colon + 1);
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 0 || port > 65535)
    return base::Fail("guardian gateway: invalid listen address " + base::Quote(listen));
  http_options.port = static_cast<uint16_t>(port);

  gw::ServerOptions gateway_options;
  gateway_options.Provider = gw::NewHTTPProvider(upstream.BaseURL, upstream.APIKey);
  gateway_options.Policy = gw::DefaultPolicyEngine();
  // The service outlives its gateway: it owns the server that holds it.
  gateway_options.Approvals = std::shared_ptr<gw::ApprovalGate>(std::shared_ptr<void>(), this);
  gateway_options.Traces = sharedTraceStore();
  gateway_options.TraceDBPath = settings.TraceDBPath;
  gateway_options.Memory = std::make_shared<gw::FileMemoryProvider>(settings.MemoryFile);
  gateway_options.APIKey = settings.APIKey;
  gateway_options.APIKeyLabel = settings.APIKeyLabel;
  gateway_options.GatewayUserID = settings.UserID;
  gateway_options.GatewayUserEmail = settings.UserEmail;
  gateway_options.GatewayUserName = settings.UserName;
  gateway_options.GatewayTeamID = settings.TeamID;
  gateway_options.Model = upstream.Model;
  gateway_options.ProviderName = upstream.ProviderName;
  gateway_options.DefaultRepository = settings.Repository;
  gateway_options.DefaultWorkingDirectory = settings.DefaultWorkingDirectory;
  auto gateway = gw::NewServer(std::move(gateway_options));

  auto http = std::make_unique<base::HttpServer>(http_options);
  http->HandleStreamPrefix("", "/", [gateway](const base::ServerRequest& r,
                                              base::ResponseWriter& w) { gateway->ServeHTTP(w, r); });
  if (auto st = http->Start(); !st) return base::Fail(base::Wrap(st.error(), "guardian gateway"));
  address_ = http->url();
  gateway_ = std::move(gateway);
  http_ = std::move(http);
  return address_;
}

}  // namespace tessivane::services
