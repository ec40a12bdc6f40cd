#include "internal/connect/connect.h"

#include <google/protobuf/message_lite.h>
#include <zlib.h>

#include <array>
#include <string>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::connect {
namespace {

constexpr std::array<std::string_view, 17> kCodeNames = {
    "ok",        "canceled",       "unknown",           "invalid_argument",   "deadline_exceeded",
    "not_found", "already_exists", "permission_denied", "resource_exhausted", "failed_precondition",
    "aborted",   "out_of_range",   "unimplemented",     "internal",           "unavailable",
    "data_loss", "unauthenticated"};

std::string_view statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "429 Too Many Requests", as Go's http.Response.Status.
std::string statusLine(int status) {
  std::string s = std::to_string(status);
  if (auto t = statusText(status); !t.empty()) s += " " + std::string(t);
  return s;
}

// Inflates a gzip body, refusing one that grows beyond `limit`.
base::Result<std::string> gunzip(std::string_view in, size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return base::Fail("gzip: init failed");
  std::string out;
  std::array<char, 16384> buf;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return base::Fail("gzip: invalid compressed data");
    }
    out.append(buf.data(), buf.size() - zs.avail_out);
    if (out.size() > limit) {
      inflateEnd(&zs);
      return base::Fail(NewError(Code::kResourceExhausted, "message size exceeds limit"));
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return base::Fail("gzip: unexpected end of compressed data");
    }
  }
  inflateEnd(&zs);
  return out;
}

base::Result<std::string> decodeBody(const base::HttpResponse& resp, size_t limit) {
  auto enc = std::string(base::TrimSpace(resp.headers.GetOr("Content-Encoding")));
  if (enc.empty() || base::EqualFoldAscii(enc, "identity")) {
    if (resp.body.size() > limit)
      return base::Fail(NewError(Code::kResourceExhausted, "message size exceeds limit"));
    return resp.body;
  }
  if (base::EqualFoldAscii(enc, "gzip")) return gunzip(resp.body, limit);
  return base::Fail(NewError(Code::kInternal, "unknown compression " + base::Quote(enc)));
}

// The Connect error a failed reply carries, or one made from its HTTP status.
base::Error replyError(const base::HttpResponse& resp, size_t limit) {
  base::HttpHeaders meta;
  for (const auto& [k, v] : resp.headers) meta.Add(k, v);
  auto body = decodeBody(resp, limit);
  if (body) {
    auto doc = base::DecodeStrict(*body);
    if (doc && doc->is_object()) {
      auto code = base::GetString(*doc, "code");
      auto msg = base::GetString(*doc, "message");
      if (code && *code && msg) {
        if (auto c = CodeFromName(**code); c && *c != Code::kOK)
          return NewError(*c, msg->value_or(""), std::move(meta));
      }
    }
  }
  return NewError(CodeFromHttpStatus(resp.status), "HTTP status " + statusLine(resp.status),
                  std::move(meta));
}

// Transport failures keep their own text and identity behind a Connect code.
base::Error transportError(base::Error err) {
  Code code = Code::kUnavailable;
  if (err.Is(base::ContextCanceled()))
    code = Code::kCanceled;
  else if (err.Is(base::ContextDeadlineExceeded()))
    code = Code::kDeadlineExceeded;
  else if (auto k = base::HttpErrorKindOf(err); k == base::HttpErrorKind::kTimeout)
    code = Code::kDeadlineExceeded;
  std::string text = CodeName(code) + ": " + err.message();
  auto detail = std::make_shared<ErrorDetail>(code, err.message(), base::HttpHeaders{});
  // The text is the Connect form; Is and As still find the cause (a context's end, an HTTP kind).
  return base::WrapAs(base::Join({base::Error::WithDetail(text, detail), std::move(err)}), text);
}

class BaseHTTPClient : public HTTPClient {
 public:
  BaseHTTPClient(std::shared_ptr<base::HttpClient> c, std::chrono::milliseconds t)
      : client_(std::move(c)), timeout_(t) {}
  base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                      const base::HttpRequest& request) override {
    if (timeout_.count() == 0) return client_->Do(ctx, request);
    base::HttpRequest r = request;
    if (r.timeout.count() == 0 || r.timeout > timeout_) r.timeout = timeout_;
    return client_->Do(ctx, r);
  }

 private:
  std::shared_ptr<base::HttpClient> client_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::string CodeName(Code code) {
  auto i = static_cast<size_t>(code);
  if (i < kCodeNames.size()) return std::string(kCodeNames[i]);
  return "code_" + std::to_string(i);
}

std::optional<Code> CodeFromName(std::string_view name) {
  for (size_t i = 0; i < kCodeNames.size(); ++i)
    if (kCodeNames[i] == name) return static_cast<Code>(i);
  return std::nullopt;
}

Code CodeFromHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
      return Code::kUnavailable;
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

base::Error NewError(Code code, std::string message, base::HttpHeaders metadata) {
  std::string text = CodeName(code);
  if (!message.empty()) text += ": " + message;
  return base::Error::WithDetail(
      std::move(text),
      std::make_shared<ErrorDetail>(code, std::move(message), std::move(metadata)));
}

Code CodeOf(const base::Error& err) {
  if (auto* d = err.As<ErrorDetail>()) return d->code;
  if (err.Is(base::ContextCanceled())) return Code::kCanceled;
  if (err.Is(base::ContextDeadlineExceeded())) return Code::kDeadlineExceeded;
  return Code::kUnknown;
}

std::shared_ptr<HTTPClient> NewHTTPClient(std::shared_ptr<base::HttpClient> client,
                                          std::chrono::milliseconds timeout) {
  return std::make_shared<BaseHTTPClient>(std::move(client), timeout);
}

std::string TrimBaseURL(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

UnaryCaller::UnaryCaller(std::shared_ptr<HTTPClient> http, std::string base_url,
                         std::string procedure, ClientOptions options)
    : http_(std::move(http)), options_(std::move(options)) {
  spec_.url = TrimBaseURL(base_url) + procedure;
  spec_.procedure = std::move(procedure);
}

base::Status UnaryCaller::Call(const base::Context& ctx,
                               const google::protobuf::MessageLite& request,
                               const base::HttpHeaders& request_header,
                               google::protobuf::MessageLite& response,
                               base::HttpHeaders* response_header,
                               base::HttpHeaders* response_trailer) const {
  std::string payload;
  if (!request.SerializeToString(&payload))
    return base::Fail(NewError(Code::kInternal, "marshal request: " + request.GetTypeName()));

  // The innermost step: the exchange itself.
  UnaryNext send = [&](const base::Context& c, base::HttpHeaders& headers) -> base::Status {
    if (auto err = c.Err()) return base::Fail(transportError(*err));
    base::HttpRequest req;
    req.method = "POST";
    req.url = spec_.url;
    req.headers = headers;
    req.headers.Set("Content-Type", "application/proto");
    req.headers.Set("Connect-Protocol-Version", "1");
    req.headers.Set("Accept-Encoding", "gzip");
    if (auto dl = c.GetDeadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - base::Clock::now());
      req.headers.Set("Connect-Timeout-Ms", std::to_string(std::max<int64_t>(ms.count(), 1)));
    }
    req.body = payload;
    req.max_response_bytes = options_.max_response_bytes;
    auto resp = http_->Do(c, req);
    if (!resp) return base::Fail(transportError(std::move(resp).error()));
    if (resp->status != 200) return base::Fail(replyError(*resp, options_.max_response_bytes));

    base::HttpHeaders header, trailer;
    for (const auto& [k, v] : resp->headers) {
      if (k.size() > 8 && base::EqualFoldAscii(std::string_view(k).substr(0, 8), "Trailer-"))
        trailer.Add(k.substr(8), v);
      else
        header.Add(k, v);
    }
    auto ctype = resp->headers.GetOr("Content-Type");
    if (!base::HasPrefix(base::ToLower(ctype), "application/proto"))
      return base::Fail(NewError(
          Code::kInternal,
          "invalid content-type: " + base::Quote(ctype) + "; expecting \"application/proto\"",
          header));
    auto body = decodeBody(*resp, options_.max_response_bytes);
    if (!body) return base::Fail(std::move(body).error());
    response.Clear();
    if (!response.ParseFromString(*body))
      return base::Fail(
          NewError(Code::kInternal, "unmarshal into " + response.GetTypeName(), header));
    if (response_header) *response_header = std::move(header);
    if (response_trailer) *response_trailer = std::move(trailer);
    return base::Ok();
  };

  // Interceptors wrap the exchange, the first one outermost.
  UnaryNext chain = send;
  for (auto it = options_.interceptors.rbegin(); it != options_.interceptors.rend(); ++it) {
    Interceptor icpt = *it;
    UnaryNext next = chain;
    chain = [this, icpt, next](const base::Context& c, base::HttpHeaders& h) {
      return icpt(c, spec_, h, next);
    };
  }
  base::HttpHeaders headers = request_header;
  return chain(ctx, headers);
}

}  // namespace tessivane::connect
