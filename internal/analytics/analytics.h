// Product-usage events for the makers' analytics service (PostHog). One client per process,
// installed with SetDefault; every event carries whether the user counts as internal (employee,
// tester, automation) or external. Every operation accepts an absent client and then does
// nothing; any thread may call any operation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/analytics/posthog.h"
#include "internal/base/json_fwd.h"
#include "internal/base/log.h"

namespace tessivane::analytics {

// The makers' analytics ingestion address, used when the caller gives none (a deployment
// setting).
inline constexpr std::string_view kDefaultEndpoint = "https://eu.i.posthog.com";

// The staff e-mail domain ("example.com"); empty by default, which classifies nobody as staff.
void SetStaffEmailDomain(std::string_view domain);

class Client {
 public:
  // A client without a sink: disabled.
  Client() = default;
  // A client sending through `sink` (null: disabled).
  Client(std::unique_ptr<Sink> sink, std::string anon_id, std::shared_ptr<const base::Json> base,
         bool debug);

  bool Enabled() const;
  void Track(std::string_view event, const base::Json& props);
  void Track(std::string_view event);
  void TrackFor(std::string_view user_id, std::string_view email, std::string_view event,
                const base::Json& props);
  void Identify(std::string_view user_id, std::string_view email, const base::Json& props);
  void Identify(std::string_view user_id, std::string_view email);
  void Reset();
  std::pair<std::string, std::string> CurrentUser() const;
  void SetInternal(bool internal, std::string_view type);
  std::pair<bool, std::string> IsInternal() const;
  base::Status Close();

 private:
  mutable std::shared_mutex mu_;
  std::unique_ptr<Sink> ph_;
  std::string anonID_;
  std::string distinctID_;
  std::string email_;
  bool aliased_ = false;
  bool internal_ = false;
  std::string internalType_;
  bool debug_ = false;
  std::shared_ptr<const base::Json> base_;
};

// A new client; disabled (no sink) for an empty key or when the sink cannot be made. An empty
// endpoint selects kDefaultEndpoint; a flush interval of 0 or less means 5 seconds.
std::shared_ptr<Client> New(std::string_view api_key, std::string_view endpoint,
                            std::string_view app_version, std::string_view build_id,
                            std::string_view anon_id, std::chrono::milliseconds flush_interval,
                            std::optional<base::Logger> sink_log, bool debug);

// Internal or not, and the type ("employee", "tester", "automation", "external" or the
// override).
std::pair<bool, std::string> ClassifyInternal(std::string_view email,
                                              std::string_view override_text);
void SetInternalOverride(std::string_view text);

void SetDefault(std::shared_ptr<Client> c);
std::shared_ptr<Client> Default();

// The same operations on the default client; nothing without one.
bool Enabled();
void Track(std::string_view event, const base::Json& props);
void Track(std::string_view event);
void Identify(std::string_view user_id, std::string_view email, const base::Json& props);
void Reset();

}  // namespace tessivane::analytics
