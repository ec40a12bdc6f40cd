#include "internal/base/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "internal/base/http_client.h"

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

// A raw client connection on loopback, for what an HTTP client library will not do: stay idle,
// send half a request, or never read. Reads give up after 30 s so that a server that never
// closes fails the test instead of hanging it.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { ::close(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything until the server closes; "<no close>" is appended when it did not.
  std::string ReadToClose() {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return out;
      if (n < 0) return out + "<no close>";
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // One response with a Content-Length body, leaving the connection open.
  std::string ReadResponse() {
    std::string out;
    char buf[4096];
    while (true) {
      auto head_end = out.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        if (auto at = out.find("Content-Length: "); at != std::string::npos && at < head_end)
          length = std::stoul(out.substr(at + 16));
        if (out.size() >= head_end + 4 + length) return out;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out + "<closed>";
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

constexpr std::string_view kGet = "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
constexpr std::string_view kGetClose = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

void ServeOk(HttpServer& server) {
  server.Handle("", "/", [](const ServerRequest&) { return ServerResponse{200, {}, "ok"}; });
}

// The server still answers a well-formed request on a new connection.
void ExpectServes(const HttpServer& server) {
  RawConn c(server.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(kGetClose));
  std::string got = c.ReadToClose();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;
}

TEST(HttpServerTimeouts, ClosesIdleAndSlowConnections) {
  const std::chrono::milliseconds kShort = 100ms, kLong = 10min;
  struct Case {
    const char* name;
    std::chrono::milliseconds idle, read;
    std::string send;
    std::string_view reply;  // the start of what comes back before the close
  } cases[] = {
      {"idle before any request", kShort, kLong, "", ""},
      {"idle after a request", kShort, kLong, std::string(kGet), "HTTP/1.1 200"},
      {"head never finished", kLong, kShort, "GET / HTTP/1.1\r\nHost: t\r\n", ""},
      {"body never finished", kLong, kShort,
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n0123456789", ""},
      {"second request never finished", kLong, kShort, std::string(kGet) + "GET / HTTP/1.1\r\n",
       "HTTP/1.1 200"},
  };
  for (const auto& c : cases) {
    HttpServerOptions opts;
    opts.idle_timeout = c.idle;
    opts.read_timeout = c.read;
    HttpServer server(opts);
    ServeOk(server);
    ASSERT_TRUE(server.Start().has_value());
    RawConn conn(server.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.Send(c.send)) << c.name;
    std::string got = conn.ReadToClose();
    EXPECT_TRUE(got.starts_with(c.reply)) << c.name << ": " << got;
    EXPECT_FALSE(got.ends_with("<no close>")) << c.name << ": " << got;
    if (c.reply.empty()) {
      EXPECT_EQ(got, "") << c.name;
    }
    ExpectServes(server);
  }
}

TEST(HttpServerTimeouts, StreamingIsNotCutWhileTheClientReads) {
  std::promise<void> go_on;
  bool released = false;
  HttpServerOptions opts;
  opts.idle_timeout = opts.read_timeout = opts.write_timeout = 50ms;
  HttpServer server(opts);
  server.HandleStream("GET", "/events", [&](const ServerRequest&, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/event-stream");
    w.Write("data: a\n\n");
    go_on.get_future().wait();
    w.Write("data: b\n\n");
  });
  ServeOk(server);
  ASSERT_TRUE(server.Start().has_value());

  HttpClientOptions copts;
  copts.getenv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  HttpClient client(copts);
  HttpRequest req;
  req.url = server.url() + "/events";
  std::string body;
  Status st = client.Stream(Context::Background(), req, nullptr, [&](std::string_view data) {
    if (!released) {
      // The handler goes quiet for several times every time-out before it writes again.
      std::this_thread::sleep_for(300ms);
      go_on.set_value();
      released = true;
    }
    body += data;
    return true;
  });
  if (!released) go_on.set_value();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(body, "data: a\n\ndata: b\n\n");
}

TEST(HttpServerTimeouts, WritesToAClientThatDoesNotReadFail) {
  std::promise<size_t> written;
  HttpServerOptions opts;
  opts.write_timeout = 100ms;
  HttpServer server(opts);
  server.HandleStream("GET", "/flood", [&](const ServerRequest&, ResponseWriter& w) {
    const std::string chunk(64 << 10, 'x');
    size_t total = 0;
    while (w.Write(chunk)) total += chunk.size();
    written.set_value(total);
  });
  ServeOk(server);
  ASSERT_TRUE(server.Start().has_value());
  RawConn conn(server.port());
  ASSERT_TRUE(conn.connected());
  ASSERT_TRUE(conn.Send("GET /flood HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Never reads: the handler's writes stall, then fail.
  auto done = written.get_future();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_GT(done.get(), 0u);
  ExpectServes(server);
}

TEST(HttpServerLimits, CapsConnectionsAndAnswersTheRest503) {
  HttpServerOptions opts;
  opts.max_connections = 2;
  HttpServer server(opts);
  ServeOk(server);
  ASSERT_TRUE(server.Start().has_value());

  RawConn a(server.port()), b(server.port());
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(kGet));
    EXPECT_TRUE(c->ReadResponse().starts_with("HTTP/1.1 200"));
  }
  // Both stay open and idle: a third is refused.
  {
    RawConn c(server.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(kGet));
    std::string got = c.ReadToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503")) << got;
    EXPECT_FALSE(got.ends_with("<no close>")) << got;
  }
  // The connections held keep working; once one closes, a new one is served.
  ASSERT_TRUE(b.Send(kGet));
  EXPECT_TRUE(b.ReadResponse().starts_with("HTTP/1.1 200"));
  ASSERT_TRUE(a.Send(kGetClose));
  EXPECT_TRUE(a.ReadToClose().starts_with("HTTP/1.1 200"));
  ExpectServes(server);
}

TEST(HttpServerLimits, RefusesBodiesOverTheLimitBeforeReadingThem) {
  HttpServerOptions opts;
  opts.max_body_bytes = 1 << 20;
  HttpServer server(opts);
  ServeOk(server);
  ASSERT_TRUE(server.Start().has_value());
  struct Case {
    const char* name;
    std::string send;
  } cases[] = {
      // Declares 60 MB and sends none of it: answered from the head alone.
      {"declared length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 60000000\r\n\r\n"},
      {"declared length, waiting for 100-continue",
       "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 60000000\r\nExpect: 100-continue\r\n\r\n"},
      // A chunk larger than the limit, of which only a little arrives.
      {"chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "200000\r\n" +
           std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.connected()) << c.name;
    ASSERT_TRUE(conn.Send(c.send)) << c.name;
    std::string got = conn.ReadToClose();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << c.name << ": " << got;
    EXPECT_FALSE(got.ends_with("<no close>")) << c.name << ": " << got;
  }
  ExpectServes(server);
}

}  // namespace
}  // namespace tessivane::base
