// HTTP client over libcurl: plain and streamed exchanges, proxies from the environment, HTTP/2
// over TLS, unix sockets, per-request time-outs and cancellation by context, pooled connections
// with optional hooks that observe them. Transport failures are error values whose texts never
// carry header values or URL credentials and query strings; any HTTP status is a response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_headers.h"

namespace tessivane::base {

struct HttpRequest {
  enum class ProxyMode {
    kEnvironment,  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (either case) of the client's environment
    kNone,         // always connect directly
    kExplicit,     // always use `proxy_url`
  };

  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order
  std::string body;     // POST, PUT and PATCH always send it (Content-Length: 0 when empty)
  // The whole exchange, body included; zero means no limit beyond the context.
  std::chrono::milliseconds timeout{0};
  // Establishing the connection; zero means the client's default.
  std::chrono::milliseconds connect_timeout{0};
  // When set, the request goes over this unix socket (the URL still gives Host and path).
  std::string unix_socket_path;
  bool follow_redirects = true;  // at most 10, http and https only
  ProxyMode proxy_mode = ProxyMode::kEnvironment;
  std::string proxy_url;
  // Do only: a body larger than this fails the request; zero means no limit.
  size_t max_response_bytes = 0;
};

struct HttpResponse {
  int status = 0;
  std::string proto;  // "HTTP/1.1" or "HTTP/2.0"
  HttpHeaders headers;
  std::string body;
};

// What went wrong in a failed exchange; found with err.As<HttpErrorDetail>().
enum class HttpErrorKind {
  kInvalidRequest,
  kCanceled,          // the context was cancelled (also Is ContextCanceled())
  kDeadlineExceeded,  // the context's deadline passed (also Is ContextDeadlineExceeded())
  kTimeout,           // the request's own timeout or the connect timeout passed
  kConnectionRefused,
  kResolve,
  kConnect,
  kTls,
  kProxy,
  kTooLarge,
  kTransport,  // anything else on the wire
};

struct HttpErrorDetail : ErrorDetail {
  explicit HttpErrorDetail(HttpErrorKind k) : kind(k) {}
  HttpErrorKind kind;
};

// The kind of an error returned by HttpClient, or nullopt for other errors.
std::optional<HttpErrorKind> HttpErrorKindOf(const Error& err);

// Connection observation. Ids are unique in the process and start at 1.
struct HttpConnInfo {
  uint64_t id = 0;
  std::string local_address;   // "127.0.0.1:51234"; empty for unix sockets
  std::string remote_address;  // "127.0.0.1:8080", "[::1]:443" or the unix socket path
};

struct HttpConnUse {
  HttpConnInfo conn;
  uint64_t request_token = 0;  // unique per exchange in the process
  bool reused = false;         // the connection carried an earlier request
  std::string method;
  std::string url;  // redacted (no credentials, query or fragment)
};

struct HttpConnTraffic {
  int status = 0;               // 0 when the exchange failed before a response
  uint64_t bytes_sent = 0;      // request head and body
  uint64_t bytes_received = 0;  // response heads and (decoded) body
  std::string proto;            // "HTTP/1.1" or "HTTP/2.0" once a response arrived
};

struct HttpConnTotals {
  uint64_t requests = 0;
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

// Optional callbacks; they may run on any thread that uses the client and must be quick and
// thread-safe. They must not call into the same client.
struct HttpClientHooks {
  // A new connection was established and is about to carry its first request.
  std::function<void(const HttpConnInfo&)> on_connect;
  // A connection reported by on_connect was closed. The byte totals cover the exchanges that
  // ended before the close (a connection the server closes after a reply may miss that last one).
  std::function<void(const HttpConnInfo&, const HttpConnTotals&)> on_close;
  // An exchange obtained a connection (new or reused) and is about to send its request.
  std::function<void(const HttpConnUse&)> on_request_start;
  // The exchange that obtained the connection ended (the connection is idle or closing).
  std::function<void(const HttpConnUse&, const HttpConnTraffic&)> on_request_end;
};

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{30000};
  // Idle connections older than this are not reused.
  std::chrono::milliseconds idle_timeout{90000};
  // Transfer handles kept between requests; each keeps its own idle connections, so this bounds
  // the number of concurrently pooled connection caches.
  size_t max_idle_handles = 32;
  bool http2 = true;  // offer HTTP/2 during TLS negotiation
  // Where proxy variables are read; empty means the process environment.
  EnvLookup getenv;
  std::string ca_file;  // extra trust anchors (PEM); empty means the system's
  bool insecure_skip_verify = false;
  std::string user_agent;  // sent unless the request sets one; empty sends none
  HttpClientHooks hooks;
};

// Called once the final response head is in; return false to stop the exchange (not an error).
using HttpHeadersCallback = std::function<bool(int status, const HttpHeaders& headers)>;
// Called with each piece of the body as it arrives; return false to stop (not an error).
using HttpChunkCallback = std::function<bool(std::string_view chunk)>;

// A thread-safe client. Any number of threads may use one client at once; each exchange runs on
// the calling thread and reacts to its context at once, even while no bytes flow.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and reads the whole response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request);

  // Sends the request and hands over the response head and then the body piece by piece as it
  // arrives (server-sent events). Either callback may be empty.
  Status Stream(const Context& ctx, const HttpRequest& request, HttpHeadersCallback on_headers,
                HttpChunkCallback on_chunk);

  // Closes the connections that no exchange is using now.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The proxy URL the environment selects for `url` ("" for a direct connection), with the rules
// of Go's net/http: HTTPS_PROXY for https, HTTP_PROXY for http (upper case before lower case),
// NO_PROXY entries of hosts, domains (".x" or "x" also matches sub-domains), IPs, CIDRs, optional
// ports, or "*"; localhost and loopback addresses are never proxied. A proxy without a scheme is
// taken as http://.
std::string ProxyFromEnvironment(std::string_view url, const EnvLookup& getenv);

// `url` without user information, query and fragment, for messages and logs.
std::string RedactUrl(std::string_view url);

}  // namespace tessivane::base
