// The unary form of the Connect RPC protocol over HTTP with the protocol-buffers codec: a POST of
// the encoded request to "<base URL>/<package>.<Service>/<Method>", answered by the encoded
// reply or by a JSON error carrying a Connect code. Generated service clients are thin typed
// wrappers over UnaryCaller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_client.h"
#include "internal/base/http_headers.h"

namespace google::protobuf {
class MessageLite;
}

namespace tessivane::connect {

// Connect error codes (the gRPC status codes).
enum class Code {
  kOK = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// "canceled", "invalid_argument", "unimplemented", ...; "code_N" for a value outside the table.
std::string CodeName(Code code);
// The code of a wire name; nullopt for an unknown name.
std::optional<Code> CodeFromName(std::string_view name);
// The code a failed HTTP exchange stands for when the body carries no Connect error.
Code CodeFromHttpStatus(int status);

// The Connect side of an error, found with err.As<ErrorDetail>().
struct ErrorDetail : base::ErrorDetail {
  ErrorDetail(Code c, std::string m, base::HttpHeaders meta)
      : code(c), message(std::move(m)), metadata(std::move(meta)) {}
  Code code;
  std::string message;         // without the code prefix
  base::HttpHeaders metadata;  // response headers of the failed call
};

// An error with the text "<code>: <message>" ("<code>" alone for an empty message).
base::Error NewError(Code code, std::string message, base::HttpHeaders metadata = {});
// The Connect code an error carries: its ErrorDetail's code; canceled or deadline_exceeded for a
// context's errors; unknown for anything else.
Code CodeOf(const base::Error& err);

// The HTTP layer under a client (Go's connect.HTTPClient): sends one request, returns the whole
// response. Any HTTP status is a response; only transport failures are errors. Implementations
// must be safe for concurrent use.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                              const base::HttpRequest& request) = 0;
};

// An HTTPClient over a base HttpClient; `timeout` (when not zero) bounds each whole exchange.
std::shared_ptr<HTTPClient> NewHTTPClient(std::shared_ptr<base::HttpClient> client,
                                          std::chrono::milliseconds timeout = {});

// What an interceptor knows of a call.
struct CallSpec {
  std::string procedure;  // "/tessivane.rules.v1.RulesService/ListRules"
  std::string url;
};

// The rest of the chain: sends the call with the given request headers.
using UnaryNext = std::function<base::Status(const base::Context&, base::HttpHeaders&)>;
// Wraps every unary call; may change the request headers and must call `next` to go on.
using Interceptor =
    std::function<base::Status(const base::Context&, const CallSpec&,
                               base::HttpHeaders& request_headers, const UnaryNext& next)>;

struct ClientOptions {
  // Applied in order: the first one is the outermost.
  std::vector<Interceptor> interceptors;
  // A reply body (after decompression) larger than this fails with resource_exhausted.
  size_t max_response_bytes = 64 << 20;
};

// A request or response envelope: the message and its headers.
template <typename M>
struct Request {
  M msg;
  base::HttpHeaders header;
};
template <typename M>
struct Response {
  M msg;
  base::HttpHeaders header;
  base::HttpHeaders trailer;  // "Trailer-" headers of the reply, without the prefix
};

// One procedure at one URL.
class UnaryCaller {
 public:
  UnaryCaller(std::shared_ptr<HTTPClient> http, std::string base_url, std::string procedure,
              ClientOptions options = {});

  // Sends `request` and fills `response`; `response_header` and `response_trailer` may be null.
  base::Status Call(const base::Context& ctx, const google::protobuf::MessageLite& request,
                    const base::HttpHeaders& request_header,
                    google::protobuf::MessageLite& response, base::HttpHeaders* response_header,
                    base::HttpHeaders* response_trailer) const;

  // Typed form over Call.
  template <typename Req, typename Resp>
  base::Result<Response<Resp>> CallUnary(const base::Context& ctx,
                                         const Request<Req>& request) const {
    Response<Resp> out;
    auto st = Call(ctx, request.msg, request.header, out.msg, &out.header, &out.trailer);
    if (!st) return std::unexpected(std::move(st).error());
    return out;
  }

  const std::string& url() const { return spec_.url; }

 private:
  std::shared_ptr<HTTPClient> http_;
  CallSpec spec_;
  ClientOptions options_;
};

// The base URL with every trailing "/" removed.
std::string TrimBaseURL(std::string_view base_url);

}  // namespace tessivane::connect
