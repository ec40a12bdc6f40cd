// The guardian's model configuration and its managed provider: the active configuration with its
// store, and the makers' hosted gateway, which is never stored but merged into every copy handed
// out. Other guardian services (tool policy, audit, gateway) build on this type.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/core/vocabulary.h"

namespace tessivane::guardian {

// The product word: the identifier of the managed provider.
inline constexpr std::string_view kManagedProviderID = "tessivane";
// The makers' hosted model gateway, used when no gateway address is given (a deployment setting).
inline constexpr std::string_view kHostedGatewayURL = "https://api.tessivane.com/v1";

// One model of the configuration.
struct ConfigModel {
  std::string ID;
  std::string Name;
  std::string ProviderID;
  std::string ModelName;
  bool SupportsVision = false;
  bool Managed = false;
  friend bool operator==(const ConfigModel&, const ConfigModel&) = default;
};

// The guardian's model configuration.
struct Config {
  int64_t SchemaVersion = 0;
  std::vector<core::LLMProvider> Providers;
  std::vector<ConfigModel> Models;
  base::Time CreatedAt{};  // the zero time when unset
  base::Time UpdatedAt{};
  std::string RecolloAPIKey;  // the memory-service key
  std::string RecolloAPIURL;  // the memory-service address
  friend bool operator==(const Config&, const Config&) = default;
};

// Where the guardian keeps its configuration.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  virtual base::Status Save(const base::Context& ctx, const Config& cfg) = 0;
};

class Guardian {
 public:
  // `store` may be null (memory only); `active` is the configuration loaded at start, if any.
  explicit Guardian(std::shared_ptr<ConfigStore> store = nullptr,
                    std::optional<Config> active = std::nullopt);

  // A copy of the active configuration (SchemaVersion 2 when none is loaded) with the managed
  // provider, when present, first among the providers and its models first among the models.
  Config GetConfig() const;

  // Stores `cfg` less every managed entry, then makes it active and wakes the catalogue waiters.
  // Fails with "guardian: cannot save nil config" for a null config and "guardian: save config:
  // <cause>" when the store fails (the active configuration then stays as it was).
  base::Status SaveConfig(const base::Context& ctx, const Config* cfg);

  // The managed-provider epoch: grows by one on every UnpinManagedProvider.
  uint64_t ManagedEpoch() const;
  // Installs and pins the managed provider for the gateway and token, only when the epoch is
  // still `epoch`; returns whether it did.
  bool SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view token,
                                       uint64_t epoch);
  // Raises the epoch, removes the managed provider and its models, wakes the catalogue waiters.
  void UnpinManagedProvider();

  // Stores provisioned memory-service credentials when they differ from the configured ones;
  // returns whether anything changed. A blank key changes nothing.
  base::Result<bool> ApplyProvisionedRecollo(const base::Context& ctx, std::string_view api_url,
                                             std::string_view api_key);

  // Grows by one each time the model catalogue may have changed.
  uint64_t CatalogGeneration() const;
  // Waits until the catalogue generation differs from `seen` or the context ends; returns the
  // current generation.
  uint64_t WaitCatalogChange(const base::Context& ctx, uint64_t seen) const;

 private:
  void notifyCatalog();

  // Stores `cfg` less every managed entry, then makes it active; the caller holds saveMu_.
  base::Status saveLocked(const base::Context& ctx, const Config& cfg);

  std::shared_ptr<ConfigStore> store_;
  // Serialises saves, so the stored and the active configuration are the same one.
  std::mutex saveMu_;
  mutable std::shared_mutex mu_;
  std::optional<Config> active_;
  std::optional<core::LLMProvider> managedProvider_;
  std::vector<ConfigModel> managedModels_;
  bool managedPinned_ = false;
  uint64_t managedEpoch_ = 0;

  mutable std::mutex catalogMu_;
  mutable std::condition_variable catalogCv_;
  uint64_t catalogGen_ = 0;
};

namespace detail {
// The managed provider for a gateway address and key, and its built-in model table.
std::pair<core::LLMProvider, std::vector<ConfigModel>> buildManagedProvider(
    std::string_view base_url, std::string_view key);
// `cfg` with the managed provider first among the providers and its models first among the
// models; unchanged without a provider.
Config withManagedProvider(const std::optional<core::LLMProvider>& provider,
                           const std::vector<ConfigModel>& models, Config cfg);
// `cfg` without managed providers, providers named "tessivane", and their models.
Config withoutManagedEntries(Config cfg);
}  // namespace detail

}  // namespace tessivane::guardian
