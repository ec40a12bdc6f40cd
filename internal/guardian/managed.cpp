// The managed provider: the makers' hosted gateway, never stored, merged into every copy of the
// configuration the broker hands out.
#include <algorithm>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {
namespace detail {
namespace {

bool hasModel(const std::vector<ConfigModel>& models, std::string_view id) {
  return std::any_of(models.begin(), models.end(),
                     [&](const ConfigModel& m) { return m.ID == id; });
}

// The trimmed id, replaced by its alias target when it is an alias no listed model carries.
std::string resolveAlias(std::string_view id, const std::vector<ConfigModel>& models) {
  std::string trimmed(base::TrimSpace(id));
  if (auto target = core::LookupModelAlias(trimmed); target && !hasModel(models, trimmed))
    return *target;
  return trimmed;
}

}  // namespace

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
  for (const auto& r : kTable) {
    ConfigModel m;
    m.ID = r.id;
    m.Name = r.name;
    m.ProviderID = std::string(kManagedProviderID);
    m.ModelName = r.id;
    m.Managed = true;
    m.SupportsVision = r.vision;
    models.push_back(std::move(m));
  }
  return {std::move(p), std::move(models)};
}

Config withManagedProvider(const std::optional<core::LLMProvider>& provider,
                           const std::vector<ConfigModel>& models, Config cfg) {
  if (!provider) return cfg;
  std::vector<core::LLMProvider> providers{*provider};
  for (auto& p : cfg.LLMProviders)
    if (p.ID != provider->ID) providers.push_back(std::move(p));
  std::vector<ConfigModel> merged = models;
  for (auto& m : cfg.LLMModels)
    if (!hasModel(models, m.ID)) merged.push_back(std::move(m));
  cfg.LLMProviders = std::move(providers);
  cfg.LLMModels = std::move(merged);

  cfg.DefaultModelID = resolveAlias(cfg.DefaultModelID, cfg.LLMModels);
  cfg.AppIntelligenceModelID = resolveAlias(cfg.AppIntelligenceModelID, cfg.LLMModels);
  if (!cfg.AgentModelIDs.empty()) {
    std::map<std::string, std::string> byRole;
    for (const auto& [role, id] : cfg.AgentModelIDs) byRole[role] = resolveAlias(id, cfg.LLMModels);
    cfg.AgentModelIDs = std::move(byRole);
  }
  if (!models.empty()) {
    if (!hasModel(cfg.LLMModels, cfg.DefaultModelID)) cfg.DefaultModelID = models.front().ID;
    if (!hasModel(cfg.LLMModels, cfg.AppIntelligenceModelID))
      cfg.AppIntelligenceModelID = models.front().ID;
  }
  return cfg;
}

Config withoutManagedEntries(Config cfg) {
  std::erase_if(cfg.LLMProviders,
                [](const core::LLMProvider& p) { return p.Managed || p.ID == kManagedProviderID; });
  std::erase_if(cfg.LLMModels, [](const ConfigModel& m) {
    return m.Managed || m.ProviderID == kManagedProviderID;
  });
  return cfg;
}

}  // namespace detail

void Guardian::setManagedProvider(std::string_view base_url, std::string_view key, bool pinned) {
  auto [provider, models] = detail::buildManagedProvider(base_url, key);
  std::unique_lock lk(mu_);
  if (managedPinned_ && !pinned) return;
  managedProvider_ = std::move(provider);
  managedModels_ = std::move(models);
  managedPinned_ = pinned;
  fireCatalogLocked();
}

void Guardian::SetManagedProvider(std::string_view base_url, std::string_view key) {
  setManagedProvider(base_url, key, false);
}

void Guardian::SetManagedProviderPinned(std::string_view base_url, std::string_view key) {
  setManagedProvider(base_url, key, true);
}

void Guardian::UnpinManagedProvider() {
  std::unique_lock lk(mu_);
  ++managedEpoch_;
  managedPinned_ = false;
  managedProvider_.reset();
  managedModels_.clear();
  fireCatalogLocked();
}

uint64_t Guardian::ManagedEpoch() const {
  std::shared_lock lk(mu_);
  return managedEpoch_;
}

bool Guardian::SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view key,
                                               uint64_t epoch) {
  auto [provider, models] = detail::buildManagedProvider(base_url, key);
  std::unique_lock lk(mu_);
  if (managedEpoch_ != epoch) return false;
  managedProvider_ = std::move(provider);
  managedModels_ = std::move(models);
  managedPinned_ = true;
  // The hosted models just became resolvable: wake whoever waits for one of them.
  fireCatalogLocked();
  return true;
}

std::tuple<std::string, std::string, bool> Guardian::ManagedEndpoint() const {
  std::shared_lock lk(mu_);
  if (!managedPinned_ || !managedProvider_) return {"", "", false};
  return {managedProvider_->BaseURL, managedProvider_->APIKey, true};
}

bool Guardian::ManagedProviderPinned() const {
  std::shared_lock lk(mu_);
  return managedPinned_;
}

bool Guardian::ManagedProviderConfigured() const {
  std::shared_lock lk(mu_);
  return managedProvider_ && !base::TrimSpace(managedProvider_->APIKey).empty();
}

base::Result<bool> Guardian::PurgeSeededLocalProvider(const base::Context& ctx) {
  std::lock_guard save(saveMu_);
  std::shared_ptr<const Config> active;
  {
    std::shared_lock lk(mu_);
    active = cfg_;
  }
  if (!active) return false;
  Config cfg = *active;
  size_t before = cfg.LLMProviders.size();
  std::erase_if(cfg.LLMProviders, [](const core::LLMProvider& p) {
    return p.ID == "local" && p.Name == "Local LLM";
  });
  if (cfg.LLMProviders.size() == before) return false;
  std::erase_if(cfg.LLMModels, [](const ConfigModel& m) { return m.ProviderID == "local"; });
  if (auto st = saveLocked(ctx, cfg); !st) return std::unexpected(std::move(st).error());
  return true;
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
  auto clean = std::make_shared<const Config>(detail::withoutManagedEntries(std::move(cfg)));
  std::unique_lock lk(mu_);
  cfg_ = std::move(clean);
  return true;
}

}  // namespace tessivane::guardian
