// A small HTTP/1.1 server for local endpoints and tests: listens on a loopback TCP port (or a
// unix socket), routes by method and exact path or path prefix, and answers with whole responses
// or with streamed, chunked bodies flushed piece by piece (server-sent events). Each connection
// is served on its own thread; keep-alive is supported. Handlers may block; they should watch
// ResponseWriter::context(), which ends when the client goes away or the server stops.
//
// Connections are bounded (HttpServerOptions): their number, the size of a request, the time a
// request may take to arrive and the time a connection may sit idle. None of the time limits
// applies while a handler runs, so a long streamed response is never cut while its client reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http_headers.h"

namespace tessivane::base {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: "/a/b?x=1", or absolute form "http://host/a" through a proxy
  std::string path;    // percent-decoded path of the target
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  HttpHeaders headers;
  std::string body;
  std::string remote_address;
  int version = 11;  // 10 or 11

  // The first value of a query parameter.
  std::optional<std::string> Query(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
};

// Writes a response, either whole (Send) or streamed (Write: the head goes out with chunked
// transfer encoding on the first call and every chunk is flushed at once). Valid only during the
// handler call; Write may be called from other threads during it.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetStatus(int status) = 0;
  virtual HttpHeaders& headers() = 0;
  // Sends `chunk` now; false when the client is gone, takes no data for the server's write
  // time-out, or the server stops. Empty chunks only send the head.
  virtual bool Write(std::string_view chunk) = 0;
  // Sends a whole response with Content-Length; false when the client is gone or something was
  // already written.
  virtual bool Send(const ServerResponse& response) = 0;
  // Ends when the client disconnects or the server stops.
  virtual const Context& context() const = 0;
  bool client_gone() const { return context().Done(); }
};

using HttpHandler = std::function<ServerResponse(const ServerRequest&)>;
using HttpStreamHandler = std::function<void(const ServerRequest&, ResponseWriter&)>;

struct HttpServerOptions {
  std::string host = "127.0.0.1";      // "0.0.0.0" for every IPv4 interface
  uint16_t port = 0;                   // 0 picks a free port
  std::string unix_socket_path;        // when set, listens there instead of TCP
  size_t max_body_bytes = 16 << 20;    // a larger request body is answered 413
  size_t max_header_bytes = 64 << 10;  // a larger request head is answered 431
  // Connections served at once; one more is answered 503 and closed, as is one for which no
  // thread can be started.
  size_t max_connections = 256;
  // The time limits below are off when zero.
  // How long a connection may wait for the first byte of a request before it is closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // How long a request's head and body may take to arrive once its first byte came; a request
  // that takes longer is dropped with its connection.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(60);
  // How long one write may wait for the client to take data before the response fails
  // (ResponseWriter::Write returns false) and the connection is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
};

class HttpServer {
 public:
  explicit HttpServer(HttpServerOptions options = {});
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes. `method` "" matches every method; "GET" also matches HEAD. An exact route wins over a
  // prefix route; among prefix routes the longest prefix wins. A path without a route gets 404
  // ("404 page not found"), one with routes only for other methods gets 405. A path with ".",
  // ".." or empty elements gets 301 to its clean form first (as with Go's ServeMux). Add routes
  // before Start or while running.
  void Handle(std::string method, std::string path, HttpHandler handler);
  void HandlePrefix(std::string method, std::string prefix, HttpHandler handler);
  void HandleStream(std::string method, std::string path, HttpStreamHandler handler);
  void HandleStreamPrefix(std::string method, std::string prefix, HttpStreamHandler handler);

  Status Start();
  // Stops listening, ends every handler's context, closes every connection and joins all
  // threads. Safe to call more than once; not from a handler. Waits for running handlers, which
  // must return once their context ends.
  void Stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>" ("http://localhost" when serving on a unix socket).
  std::string url() const;
  const std::string& unix_socket_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessivane::base
