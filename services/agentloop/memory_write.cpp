#include "services/agentloop/memory_write.h"

#include <chrono>
#include <cstdlib>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/secret_params.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/recollo/recollo.h"
#include "services/agentloop/service_nodes.h"
#include "services/agentloop/url_parts.h"

namespace tessivane::services {

namespace {

constexpr size_t kMaxErrorBody = 2048;

}  // namespace

bool memoryWriteDisabled() {
  const char* v = std::getenv("TESSIVANE_MEMORY_WRITE");
  if (!v) return false;
  const std::string_view t = base::TrimSpace(v);
  return t == "0" || base::EqualFold(t, "off") || base::EqualFold(t, "false");
}

base::Result<std::string> resolveMemoryKeyReference(std::string_view ref) {
  if (ref.empty()) return std::string();
  if (!agentloop::isSecretReference(ref))
    return base::Fail("api_key must name a secret (env:NAME), not hold the key itself");
  const std::string name(ref.substr(4));
  const char* v = std::getenv(name.c_str());
  if (!v || !*v)
    return base::Fail("api_key refers to " + base::Quote(std::string(ref)) + ", which is not set");
  return std::string(v);
}

base::Result<memoryWriteSpec> decodeMemoryWriteSpec(const nlohmann::json& spec) {
  memoryWriteSpec out;
  if (spec.is_null()) return out;
  if (!spec.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(spec.type_name()) +
                      " into Go value of type services.memoryWriteSpec");
  ASSIGN_OR_RETURN(auto provider, base::GetString(spec, "provider"));
  ASSIGN_OR_RETURN(auto project, base::GetString(spec, "project"));
  ASSIGN_OR_RETURN(auto content, base::GetString(spec, "content"));
  ASSIGN_OR_RETURN(auto url, base::GetString(spec, "api_url"));
  ASSIGN_OR_RETURN(auto key, base::GetString(spec, "api_key"));
  ASSIGN_OR_RETURN(auto best, base::GetBool(spec, "best_effort"));
  out.provider = provider.value_or("");
  out.project = project.value_or("");
  out.content = content.value_or("");
  out.api_url = url.value_or("");
  out.api_key = key.value_or("");
  out.best_effort = best.value_or(false);
  return out;
}

base::Status memoryWriteExecutor::write(const base::Context& ctx, const memoryWriteSpec& spec,
                                        const std::string& content,
                                        const std::string& run_id) const {
  if (spec.provider == "recollo") {
    std::string url = spec.api_url;
    std::string key;
    if (!spec.api_key.empty()) {
      ASSIGN_OR_RETURN(key, resolveMemoryKeyReference(spec.api_key));
    }
    if (url.empty() || key.empty()) {
      const auto cfg = g ? g->GetConfig() : guardian::Config{};
      if (url.empty()) url = cfg.RecolloAPIURL;
      if (key.empty()) key = cfg.RecolloAPIKey;
    }
    const std::string project =
        firstNonEmptyStr({spec.project, defaultProject, std::string("tessivane_v1")});
    auto client = recollo::NewClient(url, key);
    if (httpClient) client.HTTP = httpClient;
    if (!key.empty()) TRY_STATUS(checkCredentialTransport(client.BaseURL));
    return client.Remember(ctx, project, content, "agentloop");
  }
  if (spec.provider == "mem0" || spec.provider == "webhook") {
    if (base::TrimSpace(spec.api_url).empty())
      return base::Fail(spec.provider + " provider requires api_url");
    ASSIGN_OR_RETURN(auto key, resolveMemoryKeyReference(spec.api_key));
    if (!key.empty()) TRY_STATUS(checkCredentialTransport(spec.api_url));
    auto body = base::Marshal(base::Obj()
                                  .Field("source", "tessivane-agentloop")
                                  .Field("content", content)
                                  .Field("project", spec.project)
                                  .Field("run_id", run_id)
                                  .Build());
    if (!body) return base::Fail(body.error());
    base::HttpRequest req;
    req.method = "POST";
    req.url = spec.api_url;
    req.headers.Add("Content-Type", "application/json");
    if (!key.empty()) req.headers.Add("Authorization", "Bearer " + key);
    req.body = *body;
    req.timeout = std::chrono::seconds(30);
    std::shared_ptr<base::HttpClient> client = httpClient;
    if (!client) client = std::make_shared<base::HttpClient>();
    // Only the head of a failure's body is kept; a success's body is not read.
    int status = 0;
    std::string head;
    auto st = client->Stream(
        ctx, req,
        [&](int code, const base::HttpHeaders&) {
          status = code;
          return code >= 400;
        },
        [&](std::string_view chunk) {
          head.append(chunk.substr(0, kMaxErrorBody - head.size()));
          return head.size() < kMaxErrorBody;
        });
    if (!st) return base::Fail(st.error());
    if (status < 400) return base::Ok();
    return base::Fail(spec.provider + " write: HTTP " + std::to_string(status) + ": " +
                      std::string(base::TrimSpace(head)));
  }
  return base::Fail("unknown memory provider " + base::Quote(spec.provider) +
                    " (recollo, mem0, webhook)");
}

base::Status memoryWriteExecutor::Execute(const base::Context& ctx, agentloop::ExecContext& ec) {
  agentloop::Engine& e = *ec.Engine;
  agentloop::Node& node = *ec.Node;
  auto spec = decodeMemoryWriteSpec(node.Spec);
  if (!spec)
    return base::Fail(base::Wrap(spec.error(), "memory_write node " + node.ID + ": invalid spec"));
  if (spec->provider.empty()) spec->provider = "recollo";
  std::string content = interpolateRuntime(spec->content, e, &node);
  if (base::TrimSpace(content).empty())
    content = "Agent loop run " + e.RunID + " update (no content template).";
  node.SetOutput("provider", spec->provider);
  if (disabled || memoryWriteDisabled()) {
    node.SetOutput("evidence", disabled ? "memory write skipped (run-local persistence disabled)"
                                        : "memory write skipped (TESSIVANE_MEMORY_WRITE=0)");
    node.Status = agentloop::StatusPassed;
    return base::Ok();
  }
  auto [tctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto st = write(tctx, *spec, content, e.RunID);
  cancel();
  if (st) {
    node.SetOutput("evidence", "memory written via " + spec->provider);
    node.Status = agentloop::StatusPassed;
  } else if (spec->best_effort) {
    node.SetOutput("memory_error", st.error().message());
    node.SetOutput("evidence",
                   "memory write failed (best-effort, recorded): " + st.error().message());
    node.Status = agentloop::StatusPassed;
  } else {
    node.Status = agentloop::StatusFailed;
    node.LastErr = "memory write failed: " + st.error().message();
  }
  return base::Ok();
}

}  // namespace tessivane::services
