#include "internal/backendconfig/backendconfig.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"
#include "internal/paths/folders.h"

namespace tessivane::backendconfig {

namespace fp = base::filepath;

namespace {

constexpr auto kFetchCacheTTL = std::chrono::seconds(60);

struct cacheEntry {
  Config cfg;
  base::Time at;
};

// The process-wide fetch cache, keyed by back-end address and a digest of the session token
// (the token itself is not kept).
class fetchCache {
 public:
  std::optional<cacheEntry> Get(const std::string& key) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void Put(const std::string& key, cacheEntry e) {
    std::unique_lock lk(mu_);
    entries_[key] = std::move(e);
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, cacheEntry> entries_;
};

fetchCache& cache() {
  static fetchCache c;
  return c;
}

std::string cacheKey(const std::string& base_url, std::string_view token) {
  return base_url + "\n" + base::Sha256Hex(token);
}

base::Status readStr(const base::Json& obj, std::string_view key, std::string& out) {
  auto v = base::GetString(obj, key);
  if (!v) return std::unexpected(v.error());
  out = v->value_or("");
  return base::Ok();
}

base::Status readBool(const base::Json& obj, std::string_view key, bool& out) {
  auto v = base::GetBool(obj, key);
  if (!v) return std::unexpected(v.error());
  out = v->value_or(false);
  return base::Ok();
}

// The object under `key`, or null when it is absent or null; another type is an error.
base::Result<const base::Json*> sub(const base::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!it->is_object())
    return base::Fail("json: field " + base::Quote(key) + ": cannot unmarshal " +
                      std::string(it->type_name()) + " into object");
  return &*it;
}

AppIntelligence appIntelligenceOf(const Config& cfg) {
  AppIntelligence ai;
  if (!cfg.Settings || !cfg.Settings->is_object()) return ai;
  auto it = cfg.Settings->find("app_intelligence");
  if (it == cfg.Settings->end() || !it->is_object()) return ai;
  auto c = base::GetInt(*it, "concurrency");
  if (c && *c) ai.Concurrency = **c;
  return ai;
}

class guardianPinner : public ProviderPinner, public RecolloApplier {
 public:
  explicit guardianPinner(guardian::Guardian& g) : g_(g) {}
  uint64_t ManagedEpoch() override { return g_.ManagedEpoch(); }
  bool SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view token,
                                       uint64_t epoch) override {
    return g_.SetManagedProviderPinnedIfEpoch(base_url, token, epoch);
  }
  void UnpinManagedProvider() override { g_.UnpinManagedProvider(); }
  base::Result<bool> ApplyProvisionedRecollo(const base::Context& ctx, std::string_view api_url,
                                             std::string_view api_key) override {
    return g_.ApplyProvisionedRecollo(ctx, api_url, api_key);
  }

 private:
  guardian::Guardian& g_;
};

}  // namespace

std::string HTTPStatusError::Error() const {
  return "backendconfig: /v1/config returned " + std::to_string(StatusCode);
}

std::unique_ptr<ProviderPinner> GuardianPinner(guardian::Guardian& g) {
  return std::make_unique<guardianPinner>(g);
}

std::string Config::ToJSON(bool with_recollo_key) const {
  base::Obj recollo;
  recollo.Field("api_url", Recollo.APIURL);
  if (with_recollo_key) recollo.Field("api_key", Recollo.APIKey);
  recollo.Field("user_id", Recollo.UserID).Field("email", Recollo.Email);
  auto doc =
      base::Obj()
          .Field("llm", base::Obj()
                            .Field("base_url", LLM.BaseURL)
                            .Field("default_model", LLM.DefaultModel)
                            .Field("models_url", LLM.ModelsURL))
          .Field("user", base::Obj().Field("id", User.ID).Field("email", User.Email))
          .Field("features", base::Obj()
                                 .Field("tool_gate", Features.ToolGate)
                                 .Field("rules_enforced", Features.RulesEnforced)
                                 .Field("audit_trail", Features.AuditTrail))
          .Field("recollo", std::move(recollo))
          .Field("settings", Settings ? base::OrderedJson(*Settings) : base::OrderedJson(nullptr))
          .Build();
  return base::Marshal(doc).value_or("{}");
}

base::Result<Config> Config::FromJSON(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json doc, base::DecodeStrict(text));
  Config c;
  if (doc.is_null()) return c;
  if (!doc.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(doc.type_name()) +
                      " into Go value of type backendconfig.Config");
  ASSIGN_OR_RETURN(const base::Json* llm, sub(doc, "llm"));
  if (llm) {
    TRY_STATUS(readStr(*llm, "base_url", c.LLM.BaseURL));
    TRY_STATUS(readStr(*llm, "default_model", c.LLM.DefaultModel));
    TRY_STATUS(readStr(*llm, "models_url", c.LLM.ModelsURL));
  }
  ASSIGN_OR_RETURN(const base::Json* user, sub(doc, "user"));
  if (user) {
    TRY_STATUS(readStr(*user, "id", c.User.ID));
    TRY_STATUS(readStr(*user, "email", c.User.Email));
  }
  ASSIGN_OR_RETURN(const base::Json* features, sub(doc, "features"));
  if (features) {
    TRY_STATUS(readBool(*features, "tool_gate", c.Features.ToolGate));
    TRY_STATUS(readBool(*features, "rules_enforced", c.Features.RulesEnforced));
    TRY_STATUS(readBool(*features, "audit_trail", c.Features.AuditTrail));
  }
  ASSIGN_OR_RETURN(const base::Json* recollo, sub(doc, "recollo"));
  if (recollo) {
    TRY_STATUS(readStr(*recollo, "api_url", c.Recollo.APIURL));
    TRY_STATUS(readStr(*recollo, "api_key", c.Recollo.APIKey));
    TRY_STATUS(readStr(*recollo, "user_id", c.Recollo.UserID));
    TRY_STATUS(readStr(*recollo, "email", c.Recollo.Email));
  }
  ASSIGN_OR_RETURN(const base::Json* settings, sub(doc, "settings"));
  if (settings) c.Settings = std::make_shared<const base::Json>(*settings);
  return c;
}

std::shared_ptr<Client> New(std::string_view base_url, std::optional<base::Logger> log,
                            const base::System& sys) {
  std::string_view url = base::TrimSpace(base_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return nullptr;
  auto c = std::make_shared<Client>();
  c->baseURL_ = std::string(url);
  c->hc_ = std::make_shared<base::HttpClient>();
  if (log) c->log_ = *log;
  if (auto dir = paths::DataDir(sys); dir && !base::TrimSpace(*dir).empty())
    c->lastGoodPath_ = fp::Join(*dir, "backend-config.json");
  return c;
}

void Client::SetSession(std::string_view session_id) {
  sessionID_ = std::string(base::TrimSpace(session_id));
}

void Client::OnAppIntelligence(std::function<void(AppIntelligence)> callback) {
  onAppIntel_ = std::move(callback);
}

base::Result<Config> Client::Fetch(const base::Context& ctx, std::string_view token) const {
  if (baseURL_.empty()) return base::Fail("backendconfig: disabled (no backend URL)");
  if (base::TrimSpace(token).empty()) return base::Fail("backendconfig: no session token");

  const std::string key = cacheKey(baseURL_, token);
  if (auto hit = cache().Get(key); hit && clock_->Now() - hit->at < kFetchCacheTTL) return hit->cfg;

  base::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/v1/config";
  req.timeout = timeout_;
  req.headers.Set("Authorization", "Bearer " + std::string(token));
  req.headers.Set("Accept", "application/json");
  if (!sessionID_.empty()) req.headers.Set("X-Tessivane-Session", sessionID_);
  ASSIGN_OR_RETURN(base::HttpResponse resp, hc_->Do(ctx, req));

  if (resp.status != 200) {
    auto d = std::make_shared<HTTPStatusError>(resp.status);
    return base::Fail(base::Error::WithDetail(d->Error(), d));
  }
  auto cfg = Config::FromJSON(resp.body);
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "backendconfig: decode"));
  if (base::TrimSpace(cfg->LLM.BaseURL).empty())
    return base::Fail("backendconfig: response missing llm.base_url");
  cache().Put(key, {*cfg, clock_->Now()});
  writeLastGood(*cfg);
  return cfg;
}

void Client::writeLastGood(const Config& cfg) const {
  if (lastGoodPath_.empty()) return;
  if (!base::MkdirAll(fp::Dir(lastGoodPath_), 0755)) return;
  // Best effort: a failed write keeps the previous copy.
  const std::string tmp = lastGoodPath_ + ".tmp";
  if (!base::WriteFile(tmp, cfg.ToJSON(false), 0600) || !base::Chmod(tmp, 0600)) {
    (void)base::Remove(tmp);
    return;
  }
  if (!base::Rename(tmp, lastGoodPath_)) (void)base::Remove(tmp);
}

std::optional<Config> Client::readLastGood() const {
  if (lastGoodPath_.empty()) return std::nullopt;
  auto raw = base::ReadFile(lastGoodPath_);
  if (!raw) return std::nullopt;
  auto cfg = Config::FromJSON(*raw);
  if (!cfg || base::TrimSpace(cfg->LLM.BaseURL).empty()) return std::nullopt;
  return std::move(*cfg);
}

base::Status Client::Install(const base::Context& ctx, ProviderPinner* guardian,
                             const TokenFunc& token_fn) const {
  if (baseURL_.empty() || guardian == nullptr || !token_fn) return base::Ok();
  const uint64_t epoch = guardian->ManagedEpoch();
  const std::string token(base::TrimSpace(token_fn()));
  if (token.empty()) return base::Ok();

  Config cfg;
  if (auto fetched = Fetch(ctx, token)) {
    cfg = std::move(*fetched);
  } else {
    auto lastGood = readLastGood();
    if (!lastGood) return std::unexpected(fetched.error());
    log_.Warn("backendconfig: fetch failed; routing from the last known good config",
              {{"err", fetched.error()}});
    cfg = std::move(*lastGood);
  }

  if (!guardian->SetManagedProviderPinnedIfEpoch(cfg.LLM.BaseURL, token, epoch)) {
    log_.Info(
        "backendconfig: install superseded (signed out or re-pinned during fetch); leaving "
        "provider unchanged");
    return base::Ok();
  }
  log_.Info("backendconfig: routing LLM traffic through the backend Guardian",
            {{"endpoint", cfg.LLM.BaseURL},
             {"tool_gate", cfg.Features.ToolGate},
             {"rules_enforced", cfg.Features.RulesEnforced},
             {"audit", cfg.Features.AuditTrail}});
  if (onAppIntel_) onAppIntel_(appIntelligenceOf(cfg));

  if (auto* applier = dynamic_cast<RecolloApplier*>(guardian);
      applier && !base::TrimSpace(cfg.Recollo.APIKey).empty()) {
    auto changed = applier->ApplyProvisionedRecollo(ctx, cfg.Recollo.APIURL, cfg.Recollo.APIKey);
    if (!changed) {
      log_.Warn("backendconfig: persisting provisioned recollo credentials failed",
                {{"err", changed.error()}});
    } else if (*changed) {
      log_.Info("backendconfig: recollo credentials auto-provisioned from backend",
                {{"api_url", cfg.Recollo.APIURL}, {"recollo_user", cfg.Recollo.UserID}});
    }
  }
  return base::Ok();
}

void Client::Clear(ProviderPinner* guardian) const {
  if (baseURL_.empty() || guardian == nullptr) return;
  guardian->UnpinManagedProvider();
}

}  // namespace tessivane::backendconfig
