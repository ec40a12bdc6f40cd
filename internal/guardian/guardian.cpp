#include "internal/guardian/guardian.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/guardian/adapters.h"
#include "internal/guardian/audit/audit.h"
#include "internal/guardian/pdp/pdp.h"
#include "internal/guardian/pii/pii.h"

namespace tessivane::guardian {

Guardian::Guardian(std::shared_ptr<store::Store> store)
    : store_(std::move(store)),
      policy_(detail::newPolicy()),
      scrubber_(detail::newScrubber()),
      usage_(NewMemUsageTracker()) {}

Guardian::~Guardian() = default;

base::OrderedJson ToJSON(const StatusUpdate& u) {
  return base::Obj()
      .Field("source", u.Source)
      .Field("phase", u.Phase)
      .Field("message", u.Message)
      .Field("thinking", u.Thinking)
      .Field("at", base::FormatRFC3339Nano(u.At))
      .Build();
}

// ---- configuration -----------------------------------------------------------------------------

base::Status Guardian::LoadConfig(const base::Context& ctx) {
  if (!store_) return base::Ok();
  auto loaded = store_->Load(ctx);
  if (!loaded) return base::Fail(base::Wrap(std::move(loaded).error(), "guardian: load config"));
  auto cfg = std::make_shared<const Config>(std::move(*loaded));
  std::unique_lock lk(mu_);
  cfg_ = std::move(cfg);
  return base::Ok();
}

Config Guardian::GetConfig() const {
  std::shared_lock lk(mu_);
  Config cfg;
  if (cfg_) {
    cfg = *cfg_;
  } else {
    cfg.SchemaVersion = store::kSchemaVersion;
  }
  return detail::withManagedProvider(managedProvider_, managedModels_, std::move(cfg));
}

base::Status Guardian::SaveConfig(const base::Context& ctx, const Config* cfg) {
  if (cfg == nullptr) return base::Fail("guardian: cannot save nil config");
  std::lock_guard save(saveMu_);
  return saveLocked(ctx, *cfg);
}

base::Status Guardian::saveLocked(const base::Context& ctx, const Config& cfg) {
  Config clean = detail::withoutManagedEntries(cfg);
  if (store_) {
    if (auto st = store_->Save(ctx, &clean); !st)
      return base::Fail(base::Wrap(std::move(st).error(), "guardian: save config"));
  }
  auto active = std::make_shared<const Config>(std::move(clean));
  std::unique_lock lk(mu_);
  cfg_ = std::move(active);
  fireCatalogLocked();
  return base::Ok();
}

store::Status Guardian::Status() const {
  Config cfg = GetConfig();
  store::Status s;
  s.Missing = cfg.Validate();
  s.Ready = s.Missing.empty();
  if (store_) s.Backend = store_->Describe();
  s.ProviderCount = static_cast<int64_t>(cfg.LLMProviders.size());
  s.ModelCount = static_cast<int64_t>(cfg.LLMModels.size());
  return s;
}

// ---- models ------------------------------------------------------------------------------------

base::Result<std::pair<core::LLMModel, core::LLMProvider>> Guardian::ResolveModel(
    std::string_view model_id) const {
  Config cfg = GetConfig();
  std::string id(model_id.empty() ? std::string_view(cfg.DefaultModelID) : model_id);
  if (id.empty()) return base::Fail("guardian: no model specified and no default configured");
  if (auto [provider, model, ok] = cfg.ResolveModel(id); ok)
    return std::make_pair(std::move(model), std::move(provider));
  if (const auto* managed = cfg.FindProvider(kManagedProviderID)) {
    core::LLMModel m;
    m.ID = id;
    m.Name = id;
    m.ModelName = id;
    m.Provider = *managed;
    m.SupportsVision = true;
    return std::make_pair(std::move(m), *managed);
  }
  return base::Fail("guardian: model " + base::Quote(id) + " not found or provider missing");
}

base::Context Guardian::CatalogChanged() {
  std::unique_lock lk(mu_);
  if (!catalogCh_) catalogCh_ = base::Context::WithCancel(base::Context::Background());
  return catalogCh_->first;
}

void Guardian::fireCatalogLocked() {
  if (!catalogCh_) return;
  catalogCh_->second();
  catalogCh_.reset();
}

bool Guardian::WaitForModel(const base::Context& ctx, std::string_view model_id,
                            std::chrono::nanoseconds timeout) {
  if (model_id.empty()) return false;
  auto [timer, stopTimer] = base::Context::WithTimeout(ctx, std::max(timeout, {}));
  for (;;) {
    base::Context signal = CatalogChanged();
    if (ResolveModel(model_id)) {
      stopTimer();
      return true;
    }
    auto [round, endRound] = base::Context::WithCancel(timer);
    {
      base::ContextCallback wake(signal, endRound);
      round.Wait();
    }
    endRound();
    if (timer.Done()) {
      stopTimer();
      return false;
    }
  }
}

// ---- providers ---------------------------------------------------------------------------------

base::Result<llm::TestResult> Guardian::TestProvider(const base::Context& ctx,
                                                     std::string_view provider_id) {
  Config cfg = GetConfig();
  const core::LLMProvider* p = cfg.FindProvider(provider_id);
  if (p == nullptr)
    return base::Fail("guardian: provider " + base::Quote(provider_id) + " not found");
  std::string kind = p->Kind.Normalized().value();
  auditEvent(ctx, "llm.test_provider.request",
             base::Obj()
                 .Field("kind", "test_provider")
                 .Field("providerId", p->ID)
                 .Field("provider", p->Name)
                 .Field("providerKind", kind)
                 .Build());
  llm::TestResult r = llm::TestProvider(ctx, p->ID, p->Name, kind, p->BaseURL, p->APIKey);
  auditEvent(ctx, "llm.test_provider.response",
             base::Obj()
                 .Field("providerId", p->ID)
                 .Field("ok", r.OK)
                 .Field("modelCount", static_cast<int64_t>(r.Models.size()))
                 .Field("elapsedMs", r.ElapsedMs)
                 .Field("error", auditError(r.Error))
                 .Build());
  return r;
}

base::Result<llm::TestResult> Guardian::TestProviderModel(const base::Context& ctx,
                                                          std::string_view provider_id,
                                                          std::string_view model_name) {
  if (model_name.empty()) return base::Fail("guardian: modelName required");
  Config cfg = GetConfig();
  const core::LLMProvider* p = cfg.FindProvider(provider_id);
  if (p == nullptr)
    return base::Fail("guardian: provider " + base::Quote(provider_id) + " not found");
  std::string kind = p->Kind.Normalized().value();
  auditEvent(ctx, "llm.test_model.request",
             base::Obj()
                 .Field("kind", "test_model")
                 .Field("providerId", p->ID)
                 .Field("provider", p->Name)
                 .Field("model", model_name)
                 .Build());
  auto r = llm::TestModel(ctx, p->ID, p->Name, kind, p->BaseURL, p->APIKey, model_name);
  if (!r) {
    auditEvent(ctx, "llm.test_model.error",
               base::Obj()
                   .Field("providerId", p->ID)
                   .Field("model", model_name)
                   .Field("error", auditError(r.error().message()))
                   .Build());
    return r;
  }
  auditEvent(ctx, "llm.test_model.response",
             base::Obj()
                 .Field("providerId", p->ID)
                 .Field("model", model_name)
                 .Field("ok", r->OK)
                 .Field("elapsedMs", r->ElapsedMs)
                 .Field("error", auditError(r->Error))
                 .Build());
  return r;
}

llm::ValidateResult Guardian::ValidateProvider(const base::Context& ctx,
                                               const ValidateProviderRequest& req) {
  std::string key = req.APIKey;
  if ((key.empty() || key.starts_with("***")) && !req.ProviderID.empty()) {
    Config cfg = GetConfig();
    if (const auto* p = cfg.FindProvider(req.ProviderID)) key = p->APIKey;
  }
  auditEvent(ctx, "llm.validate_provider.request",
             base::Obj()
                 .Field("kind", "validate_provider")
                 .Field("providerId", req.ProviderID)
                 .Field("providerKind", req.Kind)
                 .Field("allowPatch", req.AllowPatch)
                 .Build());
  llm::ValidateResult r = llm::ValidateProvider(ctx, req.ProviderID, "", req.Kind, req.BaseURL, key,
                                                req.AllowPatch, req.VerifyInference);
  auditEvent(ctx, "llm.validate_provider.response",
             base::Obj()
                 .Field("providerId", req.ProviderID)
                 .Field("ok", r.OK)
                 .Field("patched", r.Patched)
                 .Field("baseUrl", r.BaseURL)
                 .Field("modelCount", static_cast<int64_t>(r.Models.size()))
                 .Field("error", auditError(r.Error))
                 .Build());
  return r;
}

// ---- status and plug-ins -----------------------------------------------------------------------

void Guardian::SetActivityRecorder(std::shared_ptr<ActivityRecorder> r) {
  std::unique_lock lk(mu_);
  activity_ = std::move(r);
}

void Guardian::SetStatusEmitter(std::shared_ptr<StatusEmitter> e) {
  std::unique_lock lk(mu_);
  status_ = std::move(e);
}

void Guardian::EmitStatus(std::string_view source, std::string_view phase, std::string_view message,
                          bool thinking, base::Time at) {
  std::shared_ptr<StatusEmitter> emitter;
  {
    std::shared_lock lk(mu_);
    emitter = status_;
  }
  if (!emitter) return;
  if (at == base::Time{}) at = std::chrono::system_clock::now();
  emitter->EmitStatus(source, phase, message, thinking, at);
}

void Guardian::StatusStep(std::string_view source, std::string_view phase,
                          std::string_view message) {
  EmitStatus(source, phase, message, false);
}

void Guardian::StatusThinking(std::string_view source, std::string_view message) {
  EmitStatus(source, "thinking", message, true);
}

void Guardian::SetLLMObserver(std::function<void(const LLMCall&)> observer) {
  auto fn = observer
                ? std::make_shared<const std::function<void(const LLMCall&)>>(std::move(observer))
                : nullptr;
  std::unique_lock lk(mu_);
  llmObserver_ = std::move(fn);
}

}  // namespace tessivane::guardian
