// The gateway's upstream: the Provider interface and HTTPProvider, a client of an
// OpenAI-compatible endpoint (model listing, chat completion with bounded retries, streamed chat
// completion read from server-sent events into a queue).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/system.h"
#include "internal/base/time.h"

namespace tessivane::guardiangateway {

// One entry of a model listing. JSON: "id", "object", "created", "owned_by".
struct Model {
  std::string ID;
  std::string Object;
  int64_t Created = 0;
  std::string OwnedBy;
};

base::OrderedJson ModelJSON(const Model& m);

// One item of a streamed answer: the data of one upstream event, the end, or a read failure.
struct StreamEvent {
  std::string Data;
  bool Done = false;
  std::optional<base::Error> Err;
};

using StreamQueue = std::shared_ptr<base::Channel<StreamEvent>>;

class Provider {
 public:
  virtual ~Provider() = default;
  // The decoded answer of one chat completion.
  virtual base::Result<base::Json> Chat(const base::Context& ctx, const base::Json& body) = 0;
  virtual base::Result<std::vector<Model>> ListModels(const base::Context& ctx) = 0;
  // Sets "stream" in `body` and returns the queue of the answer's events: data items in upstream
  // order, then one Done or one Err item; the queue is closed when the upstream body ends. The
  // reader behind it stops when `ctx` ends.
  virtual base::Result<StreamQueue> StreamChat(const base::Context& ctx, base::Json& body) = 0;
};

// The HTTP exchange an HTTPProvider sends its requests with (base::HttpClient::Stream's shape).
class UpstreamHTTPClient {
 public:
  virtual ~UpstreamHTTPClient() = default;
  virtual base::Status Stream(const base::Context& ctx, const base::HttpRequest& request,
                              base::HttpHeadersCallback on_headers,
                              base::HttpChunkCallback on_chunk) = 0;
};

// A client over the process's shared model transport (counted, labelled connections); `timeout`
// bounds each whole exchange, the body included (zero: no bound beyond the context).
std::shared_ptr<UpstreamHTTPClient> NewSharedTransportClient(std::chrono::milliseconds timeout);

class HTTPProvider : public Provider {
 public:
  std::string BaseURL;  // without trailing "/"
  std::string APIKey;   // sent as bearer key when not empty
  // When null, one process-wide client without an overall time-out is used.
  std::shared_ptr<UpstreamHTTPClient> HTTPClient;
  std::string Label = "guardian_gateway";
  // Waits between attempts and their jitter; replaceable in tests.
  base::Sleeper* Sleeper = &base::RealSleeper::Get();
  base::RandomSource* Random = &base::RealRandom::Get();

  base::Result<base::Json> Chat(const base::Context& ctx, const base::Json& body) override;
  base::Result<std::vector<Model>> ListModels(const base::Context& ctx) override;
  base::Result<StreamQueue> StreamChat(const base::Context& ctx, base::Json& body) override;
};

// An HTTPProvider for `base_url` (trailing "/" removed) and `api_key`, whose client bounds each
// exchange to 600 seconds.
std::shared_ptr<HTTPProvider> NewHTTPProvider(std::string_view base_url, std::string api_key);

// The address of an API path below a base address, with the version segment standing once.
std::string joinOpenAIPath(std::string_view base, std::string_view path);
std::string joinPathStrings(std::string_view a, std::string_view b);
// The wait before a retry `attempt` (1 or 2), honouring a server-advised wait.
std::chrono::nanoseconds gatewayRetryBackoff(int attempt, int64_t advised_ms,
                                             base::RandomSource& random);
// The wait a "Retry-After" value advises, in milliseconds (0 for none).
int64_t parseGatewayRetryAfter(std::string_view value, base::Time now);

}  // namespace tessivane::guardiangateway
