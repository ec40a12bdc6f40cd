#include "internal/guardian/guardian.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "internal/base/strings.h"

namespace tessivane::guardian {
namespace detail {

std::pair<core::LLMProvider, std::vector<ConfigModel>> buildManagedProvider(
    std::string_view base_url, std::string_view key) {
  core::LLMProvider p;
  p.ID = std::string(kManagedProviderID);
  p.Name = "Tessivane";
  std::string url(base::TrimSpace(base_url));
  if (url.empty()) url = std::string(kHostedGatewayURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  p.BaseURL = url;
  p.APIKey = std::string(base::TrimSpace(key));
  p.Managed = true;

  struct Row {
    const char* id;
    const char* name;
    bool vision;
  };
  static constexpr Row kTable[] = {
      {"tessivane-architect-level-1", "Architect L1", true},
      {"tessivane-architect-level-2", "Architect L2 (escalation)", true},
      {"tessivane-coder-level-1", "Coder L1", true},
      {"tessivane-coder-level-2", "Coder L2 (escalation)", true},
      {"tessivane-coder-level-3", "Coder L3 (ceiling)", true},
      {"tessivane-architect-level-3", "Architect L3 (ceiling)", true},
      {"tessivane-indexer-level-1", "Indexer L1", false},
      {"tessivane-verifier-level-1", "Verifier L1", false},
      {"tessivane-verifier-level-2", "Verifier L2 (escalation)", false},
      {"tessivane-verifier-level-3", "Verifier L3 (final resort)", false},
  };
  std::vector<ConfigModel> models;
  for (const auto& r : kTable)
    models.push_back({r.id, r.name, std::string(kManagedProviderID), r.id, r.vision, true});
  return {std::move(p), std::move(models)};
}

Config withManagedProvider(const std::optional<core::LLMProvider>& provider,
                           const std::vector<ConfigModel>& models, Config cfg) {
  if (!provider) return cfg;
  std::vector<core::LLMProvider> providers{*provider};
  for (auto& p : cfg.Providers)
    if (p.ID != provider->ID) providers.push_back(std::move(p));
  std::vector<ConfigModel> merged = models;
  for (auto& m : cfg.Models) {
    bool managed = std::any_of(models.begin(), models.end(),
                               [&](const ConfigModel& r) { return r.ID == m.ID; });
    if (!managed) merged.push_back(std::move(m));
  }
  cfg.Providers = std::move(providers);
  cfg.Models = std::move(merged);
  return cfg;
}

Config withoutManagedEntries(Config cfg) {
  std::vector<std::string> dropped;
  std::erase_if(cfg.Providers, [&](const core::LLMProvider& p) {
    bool drop = p.Managed || p.ID == kManagedProviderID;
    if (drop) dropped.push_back(p.ID);
    return drop;
  });
  std::erase_if(cfg.Models, [&](const ConfigModel& m) {
    return m.Managed || m.ProviderID == kManagedProviderID ||
           std::find(dropped.begin(), dropped.end(), m.ProviderID) != dropped.end();
  });
  return cfg;
}

}  // namespace detail

Guardian::Guardian(std::shared_ptr<ConfigStore> store, std::optional<Config> active)
    : store_(std::move(store)), active_(std::move(active)) {}

Config Guardian::GetConfig() const {
  std::shared_lock lk(mu_);
  Config cfg;
  if (active_) {
    cfg = *active_;
  } else {
    cfg.SchemaVersion = 2;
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
    if (auto st = store_->Save(ctx, clean); !st)
      return base::Fail(base::Wrap(std::move(st).error(), "guardian: save config"));
  }
  {
    std::unique_lock lk(mu_);
    active_ = std::move(clean);
  }
  notifyCatalog();
  return base::Ok();
}

uint64_t Guardian::ManagedEpoch() const {
  std::shared_lock lk(mu_);
  return managedEpoch_;
}

bool Guardian::SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view token,
                                               uint64_t epoch) {
  auto [provider, models] = detail::buildManagedProvider(base_url, token);
  std::unique_lock lk(mu_);
  if (managedEpoch_ != epoch) return false;
  managedProvider_ = std::move(provider);
  managedModels_ = std::move(models);
  managedPinned_ = true;
  return true;
}

void Guardian::UnpinManagedProvider() {
  {
    std::unique_lock lk(mu_);
    ++managedEpoch_;
    managedPinned_ = false;
    managedProvider_.reset();
    managedModels_.clear();
  }
  notifyCatalog();
}

base::Result<bool> Guardian::ApplyProvisionedRecollo(const base::Context& ctx,
                                                     std::string_view api_url,
                                                     std::string_view api_key) {
  std::string url(base::TrimSpace(api_url));
  std::string key(base::TrimSpace(api_key));
  if (key.empty()) return false;
  std::lock_guard save(saveMu_);
  Config cfg = GetConfig();
  if (key == cfg.RecolloAPIKey && (url.empty() || url == cfg.RecolloAPIURL)) return false;
  cfg.RecolloAPIKey = key;
  if (!url.empty()) cfg.RecolloAPIURL = url;
  if (store_) {
    if (auto st = saveLocked(ctx, cfg); !st) return std::unexpected(std::move(st).error());
    return true;
  }
  Config clean = detail::withoutManagedEntries(std::move(cfg));
  std::unique_lock lk(mu_);
  active_ = std::move(clean);
  return true;
}

uint64_t Guardian::CatalogGeneration() const {
  std::lock_guard lk(catalogMu_);
  return catalogGen_;
}

uint64_t Guardian::WaitCatalogChange(const base::Context& ctx, uint64_t seen) const {
  base::ContextCallback wake(ctx, [this] {
    std::lock_guard lk(catalogMu_);
    catalogCv_.notify_all();
  });
  std::unique_lock lk(catalogMu_);
  catalogCv_.wait(lk, [&] { return catalogGen_ != seen || ctx.Done(); });
  return catalogGen_;
}

void Guardian::notifyCatalog() {
  std::lock_guard lk(catalogMu_);
  ++catalogGen_;
  catalogCv_.notify_all();
}

}  // namespace tessivane::guardian
