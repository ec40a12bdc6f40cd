// Client of the Recollo memory service's REST interface: checking a key, storing and searching
// a project's memories. Every call is one JSON request; the client keeps no state between calls
// and may be shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"

namespace tessivane::recollo {

// The memory service's public API endpoint (a deployment setting; its path is "/api/v1").
inline constexpr std::string_view kDefaultBaseURL = "https://api.recollo.dev/api/v1";

// "recollo: invalid API key": a missing key, or a 401/403 reply to CheckAuth. Match with Is.
const base::Error& ErrInvalidAPIKey();

struct Client {
  std::string BaseURL;  // without trailing slashes
  std::string APIKey;   // trimmed; may be empty
  std::shared_ptr<base::HttpClient> HTTP;
  std::chrono::milliseconds Timeout{30000};  // per request

  // The number of projects the key can see.
  base::Result<int64_t> CheckAuth(const base::Context& ctx) const;
  base::Status Remember(const base::Context& ctx, std::string_view project_id,
                        std::string_view content, std::string_view source) const;
  base::Status Set(const base::Context& ctx, std::string_view project_id, std::string_view key_path,
                   std::string_view content, std::string_view category) const;
  // The service's raw JSON reply.
  base::Result<std::string> Search(const base::Context& ctx, std::string_view project_id,
                                   std::string_view query) const;
};

// A client for the address (blank: the default endpoint; trailing slashes removed) and key.
Client NewClient(std::string_view base_url, std::string_view api_key);

// The service's form of a project identifier: lower case, ASCII letters and digits kept, every
// run of other characters one "_", no "_" at either end.
std::string NormalizeProjectID(std::string_view id);

}  // namespace tessivane::recollo
