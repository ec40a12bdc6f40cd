#include "internal/guardiangateway/provider.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <ctime>
#include <future>
#include <thread>

#include "internal/base/sse_parser.h"
#include "internal/base/strings.h"
#include "internal/guardiangateway/internal.h"
#include "internal/llm/llm.h"

namespace tessivane::guardiangateway {

namespace {

constexpr size_t kMaxChatAnswerBytes = 64 << 20;
constexpr size_t kMaxModelsAnswerBytes = 8 << 20;
constexpr size_t kMaxErrorBodyBytes = 8192;
constexpr size_t kMaxModelsErrorBodyBytes = 4096;
constexpr size_t kMaxStreamLineBytes = 1 << 20;
constexpr size_t kStreamQueueSize = 16;

class sharedTransportClient : public UpstreamHTTPClient {
 public:
  explicit sharedTransportClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  base::Status Stream(const base::Context& ctx, const base::HttpRequest& request,
                      base::HttpHeadersCallback on_headers,
                      base::HttpChunkCallback on_chunk) override {
    base::HttpRequest req = request;
    if (req.timeout.count() == 0) req.timeout = timeout_;
    return llm::SharedTransportStream(ctx, req, std::move(on_headers), std::move(on_chunk));
  }

 private:
  std::chrono::milliseconds timeout_;
};

std::shared_ptr<UpstreamHTTPClient> defaultClient() {
  static const std::shared_ptr<UpstreamHTTPClient> client =
      NewSharedTransportClient(std::chrono::milliseconds(0));
  return client;
}

// What one upstream call needs, copied so that a stream reader does not depend on the provider
// object staying alive.
struct upstream {
  std::string base_url;
  std::string api_key;
  std::string label;
  std::shared_ptr<UpstreamHTTPClient> client;
  base::Sleeper* sleeper;
  base::RandomSource* random;

  explicit upstream(const HTTPProvider& p)
      : base_url(p.BaseURL),
        api_key(p.APIKey),
        label(p.Label.empty() ? "guardian_gateway" : p.Label),
        client(p.HTTPClient ? p.HTTPClient : defaultClient()),
        sleeper(p.Sleeper ? p.Sleeper : &base::RealSleeper::Get()),
        random(p.Random ? p.Random : &base::RealRandom::Get()) {}

  void authorize(base::HttpRequest& req) const {
    if (!api_key.empty()) req.headers.Set("Authorization", "Bearer " + api_key);
  }
};

struct chatOutcome {
  bool answered = false;  // a response below 400 arrived; its body went to on_body
  base::Status status;    // the failure, or how reading the body ended
};

// Sends the chat completion with up to three attempts. A response below 400 ends the attempts:
// on_answer runs with its head and on_body with each piece of its body.
chatOutcome doChatWithRetry(const upstream& up, const base::Context& ctx, const std::string& body,
                            std::string_view accept, std::string_view operation,
                            const std::string& model, const std::function<void()>& on_answer,
                            const base::HttpChunkCallback& on_body) {
  llm::WithConnAttribution attributed(up.label, model);
  int64_t advised_ms = 0;
  std::optional<base::Error> last_err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      auto wait = gatewayRetryBackoff(attempt, advised_ms, *up.random);
      if (auto st = up.sleeper->Sleep(ctx, wait); !st) return {false, st};
    }
    base::HttpRequest req;
    req.method = "POST";
    req.url = joinOpenAIPath(up.base_url, "/v1/chat/completions");
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    if (!accept.empty()) req.headers.Set("Accept", std::string(accept));
    up.authorize(req);

    int status = 0;
    base::HttpHeaders headers;
    std::string error_body;
    bool answered = false;
    auto st = up.client->Stream(
        ctx, req,
        [&](int s, const base::HttpHeaders& h) {
          status = s;
          headers = h;
          if (s < 400) {
            answered = true;
            on_answer();
          }
          return true;
        },
        [&](std::string_view piece) {
          if (answered) return on_body(piece);
          size_t room = kMaxErrorBodyBytes - error_body.size();
          error_body.append(piece.substr(0, room));
          return error_body.size() < kMaxErrorBodyBytes;
        });
    if (answered) return {true, st};
    if (status == 0) {
      if (ctx.Done()) return {false, base::Fail(st ? *ctx.Err() : st.error())};
      last_err = st ? base::Error("upstream " + std::string(operation) + " request failed")
                    : st.error();
      advised_ms = 0;
      continue;
    }
    advised_ms = parseGatewayRetryAfter(headers.GetOr("Retry-After"),
                                        std::chrono::system_clock::now());
    std::string text = "upstream " + std::string(operation) +
                       " request failed: status=" + std::to_string(status) +
                       " body=" + error_body;
    if (advised_ms > 0) text += " (retry-after_ms: " + std::to_string(advised_ms) + ")";
    if (status < 500 && status != 429) return {false, base::Fail(text)};
    last_err = base::Error(text);
  }
  return {false, base::Fail(*last_err)};
}

std::string modelOf(const base::Json& body) {
  if (body.is_object()) {
    auto it = body.find("model");
    if (it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

Model autoModel() {
  return Model{"guardian-auto", "model",
               std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count(),
               "tessivane"};
}

base::Result<std::vector<Model>> decodeModels(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json doc, detail::DecodeFirstJSONValue(text));
  std::vector<Model> out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return base::Fail("json: cannot unmarshal models response");
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return out;
  if (!data->is_array()) return base::Fail("json: cannot unmarshal models list");
  for (const auto& item : *data) {
    Model m;
    if (!item.is_null()) {
      if (!item.is_object()) return base::Fail("json: cannot unmarshal model");
      ASSIGN_OR_RETURN(auto id, base::GetString(item, "id"));
      ASSIGN_OR_RETURN(auto object, base::GetString(item, "object"));
      ASSIGN_OR_RETURN(auto created, base::GetInt(item, "created"));
      ASSIGN_OR_RETURN(auto owned_by, base::GetString(item, "owned_by"));
      m = Model{id.value_or(""), object.value_or(""), created.value_or(0), owned_by.value_or("")};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Hands the data lines of parsed events to the queue; false once the stream should stop.
struct streamPump {
  const base::Context& ctx;
  base::Channel<StreamEvent>& queue;
  bool done = false;
  bool stopped = false;

  bool deliver(const std::vector<base::SseEvent>& events) {
    for (const auto& ev : events) {
      for (std::string_view line : base::Split(ev.data, "\n")) {
        std::string data(base::TrimSpace(line));
        StreamEvent item;
        if (data == "[DONE]") {
          item.Data = data;
          item.Done = true;
          done = true;
        } else {
          item.Data = std::move(data);
        }
        // Waits while the consumer is behind, but never past the caller's context.
        if (!queue.Send(ctx, std::move(item))) stopped = true;
        if (done || stopped) return false;
      }
    }
    return true;
  }
};

}  // namespace

base::OrderedJson ModelJSON(const Model& m) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = m.ID;
  j["object"] = m.Object;
  j["created"] = m.Created;
  j["owned_by"] = m.OwnedBy;
  return j;
}

std::shared_ptr<UpstreamHTTPClient> NewSharedTransportClient(std::chrono::milliseconds timeout) {
  return std::make_shared<sharedTransportClient>(timeout);
}

std::shared_ptr<HTTPProvider> NewHTTPProvider(std::string_view base_url, std::string api_key) {
  auto p = std::make_shared<HTTPProvider>();
  p->BaseURL = std::string(base::TrimRight(base_url, "/"));
  p->APIKey = std::move(api_key);
  p->HTTPClient = NewSharedTransportClient(std::chrono::seconds(600));
  p->Label = "guardian_gateway";
  return p;
}

base::Result<std::vector<Model>> HTTPProvider::ListModels(const base::Context& ctx) {
  if (BaseURL.empty()) return std::vector<Model>{autoModel()};
  upstream up(*this);
  llm::WithConnAttribution attributed(up.label, "");
  base::HttpRequest req;
  req.method = "GET";
  req.url = joinOpenAIPath(up.base_url, "/v1/models");
  up.authorize(req);
  int status = 0;
  std::string body;
  bool too_large = false;
  auto st = up.client->Stream(
      ctx, req,
      [&](int s, const base::HttpHeaders&) {
        status = s;
        return true;
      },
      [&](std::string_view piece) {
        size_t cap = status >= 400 ? kMaxModelsErrorBodyBytes : kMaxModelsAnswerBytes;
        if (body.size() + piece.size() > cap) {
          body.append(piece.substr(0, cap - body.size()));
          too_large = status < 400;
          return false;
        }
        body.append(piece);
        return true;
      });
  if (!st && status == 0) return base::Fail(st.error());
  if (status >= 400)
    return base::Fail("upstream models request failed: status=" + std::to_string(status) +
                      " body=" + body);
  if (!st) return base::Fail(st.error());
  if (too_large) return base::Fail("upstream models answer is too large");
  ASSIGN_OR_RETURN(std::vector<Model> models, decodeModels(body));
  if (models.empty()) models.push_back(autoModel());
  return models;
}

base::Result<base::Json> HTTPProvider::Chat(const base::Context& ctx, const base::Json& body) {
  if (BaseURL.empty()) return base::Fail("upstream provider base URL is not configured");
  ASSIGN_OR_RETURN(std::string encoded, base::Marshal(body));
  upstream up(*this);
  std::string answer;
  bool too_large = false;
  auto outcome = doChatWithRetry(
      up, ctx, encoded, "", "chat", modelOf(body), [] {},
      [&](std::string_view piece) {
        if (answer.size() + piece.size() > kMaxChatAnswerBytes) {
          too_large = true;
          return false;
        }
        answer.append(piece);
        return true;
      });
  if (!outcome.status) return base::Fail(outcome.status.error());
  if (too_large) return base::Fail("upstream chat answer is too large");
  ASSIGN_OR_RETURN(base::Json decoded, detail::DecodeFirstJSONValue(answer));
  if (!decoded.is_object()) return base::Fail("json: cannot unmarshal chat answer into an object");
  return decoded;
}

base::Result<StreamQueue> HTTPProvider::StreamChat(const base::Context& ctx, base::Json& body) {
  if (BaseURL.empty()) return base::Fail("upstream provider base URL is not configured");
  if (!body.is_object()) body = base::Json::object();
  body["stream"] = true;
  ASSIGN_OR_RETURN(std::string encoded, base::Marshal(body));
  std::string model = modelOf(body);

  auto queue = std::make_shared<base::Channel<StreamEvent>>(kStreamQueueSize);
  auto head = std::make_shared<std::promise<base::Status>>();
  auto answered = head->get_future();
  // The reader owns the exchange: it reports the answer's head (or the failure of every attempt)
  // through `head`, then fills the queue from the body until the end, an error, "[DONE]" or the
  // end of the caller's context, and closes the queue.
  std::thread([up = upstream(*this), ctx, encoded = std::move(encoded), model = std::move(model),
               queue, head] {
    base::SseParser parser(kMaxStreamLineBytes);
    streamPump pump{ctx, *queue};
    std::optional<base::Error> read_err;
    auto outcome = doChatWithRetry(
        up, ctx, encoded, "text/event-stream", "streaming chat", model,
        [&] { head->set_value(base::Ok()); },
        [&](std::string_view piece) {
          auto events = parser.Feed(piece);
          if (!events) {
            read_err = events.error();
            return false;
          }
          return pump.deliver(*events);
        });
    if (!outcome.answered) {
      head->set_value(base::Fail(outcome.status.error()));
      queue->Close();
      return;
    }
    if (!pump.done && !pump.stopped) {
      if (!read_err && !outcome.status) read_err = outcome.status.error();
      // An event the upstream did not end with a blank line before closing still counts.
      if (!read_err && parser.has_pending()) {
        if (auto tail = parser.Feed("\n\n"); tail) pump.deliver(*tail);
      }
      if (read_err && !pump.done && !pump.stopped) {
        StreamEvent failed;
        failed.Err = *read_err;
        (void)queue->Send(ctx, std::move(failed));
      }
    }
    queue->Close();
  }).detach();

  auto st = answered.get();
  if (!st) return base::Fail(st.error());
  return queue;
}

// ---- addresses and waits -----------------------------------------------------------------------

std::string joinPathStrings(std::string_view a, std::string_view b) {
  if (a.empty()) return b.starts_with("/") ? std::string(b) : "/" + std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(base::TrimRight(a, "/")) + "/" + std::string(base::TrimLeft(b, "/"));
}

std::string joinOpenAIPath(std::string_view base, std::string_view path) {
  base = base::TrimRight(base, "/");
  if (base::TrimSpace(path).empty()) return std::string(base);
  // scheme ":" "//" authority path ["?" query] ["#" fragment]
  size_t colon = base.find(':');
  bool has_scheme = colon != std::string_view::npos && colon > 0 &&
                    std::isalpha(static_cast<unsigned char>(base[0]));
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') has_scheme = false;
  }
  if (!has_scheme || base.substr(colon + 1, 2) != "//") return joinPathStrings(base, path);
  size_t auth_start = colon + 3;
  size_t auth_end = base.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = base.size();
  std::string_view authority = base.substr(auth_start, auth_end - auth_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority = authority.substr(at + 1);
  if (authority.empty()) return joinPathStrings(base, path);
  size_t path_end = base.find_first_of("?#", auth_end);
  if (path_end == std::string_view::npos) path_end = base.size();
  std::string_view base_path = base::TrimRight(base.substr(auth_end, path_end - auth_end), "/");
  std::string_view rest = base.substr(path_end);
  std::string new_path = "/" + std::string(base::TrimLeft(path, "/"));
  if (base_path.ends_with("/v1") && new_path.starts_with("/v1/")) new_path.erase(0, 3);
  return std::string(base.substr(0, auth_end)) + joinPathStrings(base_path, new_path) +
         std::string(rest);
}

std::chrono::nanoseconds gatewayRetryBackoff(int attempt, int64_t advised_ms,
                                             base::RandomSource& random) {
  double base_ms;
  if (advised_ms > 0) {
    base_ms = static_cast<double>(std::min<int64_t>(advised_ms, 600000));
  } else {
    base_ms = 750;
    for (int i = 1; i < attempt && base_ms < 30000; ++i) base_ms *= 2;
    base_ms = std::min(base_ms, 30000.0);
  }
  double wait_ms = base_ms + random.Float64() * 0.2 * base_ms;
  return std::chrono::nanoseconds(static_cast<int64_t>(wait_ms * 1e6));
}

int64_t parseGatewayRetryAfter(std::string_view value, base::Time now) {
  value = base::TrimSpace(value);
  if (value.empty()) return 0;
  {
    std::string_view digits = value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    if (!digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (negative) return 0;
      int64_t secs = 0;
      for (char c : digits) {
        secs = secs * 10 + (c - '0');
        if (secs > 1'000'000'000) break;  // far beyond any wait that is honoured
      }
      return secs * 1000;
    }
  }
  // IMF-fixdate, the obsolete RFC 850 form and asctime.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  std::string text(value);
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    if (!end || *end != '\0') continue;
    time_t when = timegm(&tm);
    auto at = std::chrono::system_clock::from_time_t(when);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count();
    return ms > 0 ? ms : 0;
  }
  return 0;
}

}  // namespace tessivane::guardiangateway
