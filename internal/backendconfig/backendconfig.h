// Client of the back end's configuration endpoint "/v1/config": where the hosted model gateway
// lives, the user's memory-service credentials and a few feature switches. Install pins the
// guardian's managed provider to the gateway with the session token; a successful fetch is kept
// as "backend-config.json" in the data folder and used when a later fetch fails. Retrying is the
// caller's business: each call makes one attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json_fwd.h"
#include "internal/base/log.h"
#include "internal/base/system.h"
#include "internal/base/time.h"

namespace tessivane::guardian {
class Guardian;
}

namespace tessivane::backendconfig {

struct LLMConfig {
  std::string BaseURL;       // "base_url": the managed provider's gateway
  std::string DefaultModel;  // "default_model"
  std::string ModelsURL;     // "models_url"
};
struct UserConfig {
  std::string ID;     // "id"
  std::string Email;  // "email"
};
struct FeaturesConfig {
  bool ToolGate = false;       // "tool_gate"
  bool RulesEnforced = false;  // "rules_enforced"
  bool AuditTrail = false;     // "audit_trail"
};
struct RecolloConfig {
  std::string APIURL;  // "api_url"
  std::string APIKey;  // "api_key": never written to the last-good file
  std::string UserID;  // "user_id"
  std::string Email;   // "email"
};
struct AppIntelligence {
  int64_t Concurrency = 0;  // "concurrency"
};

// The configuration document.
struct Config {
  LLMConfig LLM;            // "llm"
  UserConfig User;          // "user"
  FeaturesConfig Features;  // "features"
  RecolloConfig Recollo;    // "recollo"
  // "settings": text → any JSON value; "app_intelligence" holds an AppIntelligence object.
  std::shared_ptr<const base::Json> Settings;

  // The document as JSON; `with_recollo_key` false leaves out recollo's "api_key".
  std::string ToJSON(bool with_recollo_key) const;
  static base::Result<Config> FromJSON(std::string_view text);
};

// A reply other than 200: "backendconfig: /v1/config returned <status>".
struct HTTPStatusError : base::ErrorDetail {
  explicit HTTPStatusError(int64_t code) : StatusCode(code) {}
  int64_t StatusCode;
  std::string Error() const;
};

// What Install needs of the guardian.
class ProviderPinner {
 public:
  virtual ~ProviderPinner() = default;
  virtual uint64_t ManagedEpoch() = 0;
  virtual bool SetManagedProviderPinnedIfEpoch(std::string_view base_url, std::string_view token,
                                               uint64_t epoch) = 0;
  virtual void UnpinManagedProvider() = 0;
};

// An optional second face of the same guardian.
class RecolloApplier {
 public:
  virtual ~RecolloApplier() = default;
  virtual base::Result<bool> ApplyProvisionedRecollo(const base::Context& ctx,
                                                     std::string_view api_url,
                                                     std::string_view api_key) = 0;
};

// Both faces over a guardian (which must outlive it).
std::unique_ptr<ProviderPinner> GuardianPinner(guardian::Guardian& g);

using TokenFunc = std::function<std::string()>;

class Client {
 public:
  // A disabled client: behaves as the absent one (Fetch fails, Install does nothing).
  Client() = default;

  void SetSession(std::string_view session_id);
  void OnAppIntelligence(std::function<void(AppIntelligence)> callback);

  base::Result<Config> Fetch(const base::Context& ctx, std::string_view token) const;
  // Fetches (or falls back to the last good copy) and pins the managed provider; an error only
  // when nothing could be installed.
  base::Status Install(const base::Context& ctx, ProviderPinner* guardian,
                       const TokenFunc& token) const;
  // Unpins the managed provider (sign-out); the fetch cache and the last-good file stay.
  void Clear(ProviderPinner* guardian) const;

  // Where the last good configuration is kept; empty when switched off.
  const std::string& LastGoodPath() const { return lastGoodPath_; }
  // Tests move time through their own clock.
  void SetClock(const base::WallClock* clock) { clock_ = clock; }

 private:
  friend std::shared_ptr<Client> New(std::string_view, std::optional<base::Logger>,
                                     const base::System&);
  std::optional<Config> readLastGood() const;
  void writeLastGood(const Config& cfg) const;

  std::string baseURL_;
  std::shared_ptr<base::HttpClient> hc_;
  std::chrono::milliseconds timeout_{8000};
  base::Logger log_{""};
  std::string lastGoodPath_;
  std::string sessionID_;
  std::function<void(AppIntelligence)> onAppIntel_;
  const base::WallClock* clock_ = &base::SystemClock::Get();
};

// A client of the back end at `base_url` (trimmed, trailing slashes removed), or null when it is
// blank. Without a logger, records go to the process log.
std::shared_ptr<Client> New(std::string_view base_url, std::optional<base::Logger> log = {},
                            const base::System& sys = base::RealSystem::Get());

}  // namespace tessivane::backendconfig
