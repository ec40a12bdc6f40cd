#include "internal/base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/sse_parser.h"
#include "internal/base/temp_dir.h"

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A client that never sees the test process's proxy variables.
HttpClientOptions IsolatedOptions() {
  HttpClientOptions o;
  o.getenv = EnvOf({});
  return o;
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// Blocks a server handler until the client is gone or the server stops, and records that it saw
// the end.
struct Stall {
  std::promise<void> head_sent;
  std::promise<void> released;
  HttpStreamHandler Handler() {
    return [this](const ServerRequest&, ResponseWriter& w) {
      w.headers().Set("Content-Type", "text/event-stream");
      w.Write("data: first\n\n");
      head_sent.set_value();
      w.context().Wait();
      released.set_value();
    };
  }
};

TEST(HttpHeaders, CaseInsensitiveAndOrdered) {
  HttpHeaders h{{"Content-Type", "a"}, {"X-Multi", "1"}, {"x-multi", "2"}};
  EXPECT_EQ(h.Get("content-type"), "a");
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  h.Set("x-Multi", "3");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.fields()[1].first, "x-Multi");  // keeps the first one's place
  h.Del("CONTENT-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.GetOr("missing", "d"), "d");
}

TEST(HttpClient, ProxyFromEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "http://p:1"}}, "http://example.com/x", "http://p:1"},
      {{{"http_proxy", "http://p:2"}}, "http://example.com/x", "http://p:2"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http://a.com",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https://example.com/", ""},
      {{{"https_proxy", "p.corp:3128"}}, "https://example.com/", "http://p.corp:3128"},
      {{{"HTTPS_PROXY", "socks5://s:1080"}}, "https://example.com/", "socks5h://s:1080"},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://localhost:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://api.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"no_proxy", ".example.com"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "ample.com"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com:8080"}},
       "http://example.com:8080/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", " Other.org , EXAMPLE.com "}},
       "http://Example.COM/",
       ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://p:1"},
      {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "192.168.1.5"}}, "http://192.168.1.5:99/", ""},
      {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://anything.net/", ""},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:2"}}, "http://a.com", "http://low:2"},
  };
  for (const auto& c : cases) {
    std::string env_text;
    for (const auto& [k, v] : c.env) env_text += k + "=" + v + " ";
    EXPECT_EQ(ProxyFromEnvironment(c.url, EnvOf(c.env)), c.want) << c.url << " with " << env_text;
  }
}

TEST(HttpClient, RedactUrl) {
  EXPECT_EQ(RedactUrl("https://user:pw@api.x.com:8443/v1/a?key=secret#frag"),
            "https://api.x.com:8443/v1/a");
  EXPECT_EQ(RedactUrl("http://h/p?q=1"), "http://h/p");
  EXPECT_EQ(RedactUrl("http://h"), "http://h");
}

class HttpLoopback : public ::testing::Test {
 protected:
  void StartServer() { ASSERT_TRUE(server_.Start().has_value()); }
  HttpServer server_;
  HttpClient client_{IsolatedOptions()};
  Context bg_ = Context::Background();
};

TEST_F(HttpLoopback, RequestAndResponseHeadQueryAndBody) {
  server_.Handle("GET", "/echo", [](const ServerRequest& r) {
    ServerResponse resp;
    resp.headers.Add("X-Path", r.path);
    resp.headers.Add("X-Q", r.Query("q").value_or("-") + "|" + r.Query("n").value_or("-"));
    resp.headers.Add("X-Custom-Seen", r.headers.GetOr("x-custom"));
    resp.headers.Add("X-Accept-Sent", r.headers.Has("Accept") ? "yes" : "no");
    resp.headers.Add("Set-Cookie", "a=1");
    resp.headers.Add("Set-Cookie", "b=2");
    resp.body = "hello";
    return resp;
  });
  server_.Handle("POST", "/echo", [](const ServerRequest& r) {
    ServerResponse resp;
    resp.status = 201;
    resp.headers.Add("X-Type", r.headers.GetOr("Content-Type", "none"));
    resp.body = r.method + ":" + r.body;
    return resp;
  });
  StartServer();

  HttpRequest req = Get(server_.url() + "/ec%68o?q=a+b%26c&n=");
  req.headers.Add("X-Custom", "v1");
  auto resp = client_.Do(bg_, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->headers.Get("x-path"), "/echo");
  EXPECT_EQ(resp->headers.Get("X-Q"), "a b&c|");
  EXPECT_EQ(resp->headers.Get("x-custom-seen"), "v1");
  EXPECT_EQ(resp->headers.Get("X-Accept-Sent"), "no");
  EXPECT_EQ(resp->headers.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));

  HttpRequest post;
  post.method = "POST";
  post.url = server_.url() + "/echo";
  post.body = std::string(200000, 'x') + "end";
  auto posted = client_.Do(bg_, post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, "POST:" + post.body);
  EXPECT_EQ(posted->headers.Get("X-Type"), "none");  // no form type made up

  post.body.clear();
  post.headers.Add("Content-Type", "application/json");
  posted = client_.Do(bg_, post);
  ASSERT_TRUE(posted.has_value()) << posted.error().message();
  EXPECT_EQ(posted->body, "POST:");
  EXPECT_EQ(posted->headers.Get("X-Type"), "application/json");
}

TEST_F(HttpLoopback, RoutingDefaultsRedirectsAndHead) {
  server_.HandlePrefix("", "/files/", [](const ServerRequest& r) {
    return ServerResponse{200, {}, "prefix " + r.path};
  });
  server_.Handle("GET", "/files/exact", [](const ServerRequest&) {
    return ServerResponse{200, {}, "exact"};
  });
  server_.Handle("GET", "/old", [](const ServerRequest&) {
    return ServerResponse{302, {{"Location", "/files/exact"}}, "moved"};
  });
  StartServer();

  struct Case {
    std::string method, path;
    bool follow;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/files/exact", true, 200, "exact"},
      {"DELETE", "/files/exact", true, 200, "prefix /files/exact"},
      {"GET", "/files/a/b", true, 200, "prefix /files/a/b"},
      {"GET", "/nothing", true, 404, "404 page not found\n"},
      {"POST", "/old", true, 405, "Method Not Allowed\n"},
      {"GET", "/old", true, 200, "exact"},
      {"GET", "/old", false, 302, "moved"},
  };
  for (const auto& c : cases) {
    HttpRequest req = Get(server_.url() + c.path);
    req.method = c.method;
    req.follow_redirects = c.follow;
    auto resp = client_.Do(bg_, req);
    ASSERT_TRUE(resp.has_value()) << c.method << " " << c.path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(resp->body, c.body) << c.method << " " << c.path;
  }

  HttpRequest head = Get(server_.url() + "/files/exact");
  head.method = "HEAD";
  auto resp = client_.Do(bg_, head);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->headers.Get("Content-Length"), "5");
  EXPECT_EQ(resp->body, "");
}

TEST_F(HttpLoopback, StreamsServerSentEventsSplitAnywhere) {
  const std::string stream =
      ": hello\r\nevent: delta\r\ndata: {\"t\":\"Hel\"}\r\n\r\n"
      "data: line1\ndata: line2\nid: 9\n\n"
      "data: last\r\r";
  server_.HandleStream("POST", "/sse", [&](const ServerRequest&, ResponseWriter& w) {
    w.headers().Set("Content-Type", "text/event-stream");
    // One byte, then growing pieces, so CRLF pairs and fields are cut everywhere.
    size_t pos = 0, n = 1;
    while (pos < stream.size()) {
      if (!w.Write(std::string_view(stream).substr(pos, n))) return;
      pos += n;
      n = n % 4 + 1;
    }
  });
  StartServer();

  HttpRequest req = Get(server_.url() + "/sse");
  req.method = "POST";
  int status = 0;
  std::string type;
  size_t chunks = 0;
  SseParser parser;
  std::vector<SseEvent> events;
  auto st = client_.Stream(
      bg_, req,
      [&](int s, const HttpHeaders& h) {
        status = s;
        type = h.GetOr("content-type");
        return true;
      },
      [&](std::string_view chunk) {
        ++chunks;
        auto evs = parser.Feed(chunk);
        if (!evs) return false;
        events.insert(events.end(), evs->begin(), evs->end());
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(type, "text/event-stream");
  EXPECT_GE(chunks, 1u);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].event, "delta");
  EXPECT_EQ(events[0].data, "{\"t\":\"Hel\"}");
  EXPECT_EQ(events[1].data, "line1\nline2");
  EXPECT_EQ(events[1].id, "9");
  EXPECT_EQ(events[2].data, "last");
  EXPECT_EQ(events[2].id, "9");
}

TEST_F(HttpLoopback, StoppingFromACallbackIsNotAnError) {
  Stall stall;
  server_.HandleStream("GET", "/stall", stall.Handler());
  StartServer();
  // Stop on the first chunk: the stream is left without waiting for the stalled server.
  std::string got;
  auto st = client_.Stream(bg_, Get(server_.url() + "/stall"), nullptr, [&](std::string_view c) {
    got.append(c);
    return false;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, "data: first\n\n");
  // The server side learns that the client went away.
  stall.released.get_future().wait();

  // Declining the head reads no body.
  server_.Handle("GET", "/plain", [](const ServerRequest&) {
    return ServerResponse{503, {}, "busy"};
  });
  int status = 0;
  bool body_seen = false;
  st = client_.Stream(
      bg_, Get(server_.url() + "/plain"),
      [&](int s, const HttpHeaders&) {
        status = s;
        return false;
      },
      [&](std::string_view) {
        body_seen = true;
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(status, 503);
  EXPECT_FALSE(body_seen);
}

TEST_F(HttpLoopback, CancellingTheContextStopsAStalledStream) {
  Stall stall;
  server_.HandleStream("GET", "/stall", stall.Handler());
  StartServer();

  auto [ctx, cancel] = Context::WithCancel(bg_);
  auto head_sent = stall.head_sent.get_future();
  std::promise<Status> result;
  std::thread reader([&, ctx = ctx] {
    result.set_value(client_.Stream(ctx, Get(server_.url() + "/stall"), nullptr,
                                    [](std::string_view) { return true; }));
  });
  head_sent.wait();
  cancel();
  Status st = result.get_future().get();
  reader.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ContextCanceled()));
  EXPECT_EQ(HttpErrorKindOf(st.error()), HttpErrorKind::kCanceled);
  EXPECT_NE(st.error().message().find("context canceled"), std::string::npos);
  stall.released.get_future().wait();  // the server saw the connection go
}

TEST_F(HttpLoopback, DeadlinesAndTimeouts) {
  server_.HandleStream("GET", "/slow-head",
                       [](const ServerRequest&, ResponseWriter& w) { w.context().Wait(); });
  server_.HandleStream("GET", "/slow-body", [](const ServerRequest&, ResponseWriter& w) {
    w.Write("partial");
    w.context().Wait();
  });
  StartServer();

  {
    auto [ctx, cancel] = Context::WithTimeout(bg_, 150ms);
    auto resp = client_.Do(ctx, Get(server_.url() + "/slow-head"));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ContextDeadlineExceeded()));
    EXPECT_EQ(HttpErrorKindOf(resp.error()), HttpErrorKind::kDeadlineExceeded);
    EXPECT_NE(resp.error().message().find("context deadline exceeded"), std::string::npos);
    EXPECT_EQ(resp.error().message().find("Client.Timeout"), std::string::npos);
  }
  {
    HttpRequest req = Get(server_.url() + "/slow-head");
    req.timeout = 150ms;
    auto resp = client_.Do(bg_, req);
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(HttpErrorKindOf(resp.error()), HttpErrorKind::kTimeout);
    EXPECT_NE(resp.error().message().find("Client.Timeout exceeded while awaiting headers"),
              std::string::npos)
        << resp.error().message();
  }
  {
    HttpRequest req = Get(server_.url() + "/slow-body");
    req.timeout = 150ms;
    std::string got;
    auto st = client_.Stream(bg_, req, nullptr, [&](std::string_view c) {
      got.append(c);
      return true;
    });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(got, "partial");
    EXPECT_NE(st.error().message().find("while reading body"), std::string::npos)
        << st.error().message();
  }
  {
    // An already-ended context sends nothing.
    auto [ctx, cancel] = Context::WithCancel(bg_);
    cancel();
    auto resp = client_.Do(ctx, Get(server_.url() + "/slow-head"));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(Is(resp.error(), ContextCanceled()));
  }
}

TEST_F(HttpLoopback, ErrorsNameTheFailureButNoSecrets) {
  uint16_t dead_port;
  {
    HttpServer gone;
    ASSERT_TRUE(gone.Start().has_value());
    dead_port = gone.port();
  }
  HttpRequest req = Get("http://user:hunter2@127.0.0.1:" + std::to_string(dead_port) +
                        "/v1/chat?key=sk-query-secret");
  req.method = "POST";
  req.headers.Add("Authorization", "Bearer sk-header-secret");
  req.headers.Add("X-Api-Key", "sk-other-secret");
  auto resp = client_.Do(bg_, req);
  ASSERT_FALSE(resp.has_value());
  const std::string& text = resp.error().message();
  EXPECT_EQ(HttpErrorKindOf(resp.error()), HttpErrorKind::kConnectionRefused);
  EXPECT_NE(text.find("connection refused"), std::string::npos) << text;
  EXPECT_NE(text.find("Post \"http://127.0.0.1:" + std::to_string(dead_port) + "/v1/chat\""),
            std::string::npos)
      << text;
  for (const char* secret : {"hunter2", "sk-query-secret", "sk-header-secret", "sk-other-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;

  // A proxy that cannot be used is named without its credentials (curl quotes it in full).
  for (const char* proxy : {"foo://user:proxy-secret@127.0.0.1:1", "http://user:proxy-secret@[bad",
                            "user:proxy-secret@127.0.0.1:99999"}) {
    HttpRequest via = Get("http://127.0.0.1:" + std::to_string(dead_port) + "/");
    via.proxy_mode = HttpRequest::ProxyMode::kExplicit;
    via.proxy_url = proxy;
    auto failed = client_.Do(bg_, via);
    ASSERT_FALSE(failed.has_value()) << proxy;
    EXPECT_EQ(HttpErrorKindOf(failed.error()), HttpErrorKind::kProxy) << failed.error().message();
    EXPECT_EQ(failed.error().message().find("proxy-secret"), std::string::npos)
        << failed.error().message();
  }

  // Header injection is refused before anything is sent.
  StartServer();
  std::atomic<int> hits{0};
  server_.HandlePrefix("", "/", [&](const ServerRequest&) {
    ++hits;
    return ServerResponse{};
  });
  HttpRequest bad = Get(server_.url() + "/x");
  bad.headers.Add("X-Evil", "a\r\nInjected: yes");
  auto r = client_.Do(bg_, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpErrorKindOf(r.error()), HttpErrorKind::kInvalidRequest);
  EXPECT_EQ(hits.load(), 0);

  // TLS spoken to a plain HTTP server fails in the handshake.
  r = client_.Do(bg_, Get("https://127.0.0.1:" + std::to_string(server_.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpErrorKindOf(r.error()), HttpErrorKind::kTls) << r.error().message();

  // A body past the bound fails.
  server_.Handle("GET", "/big", [](const ServerRequest&) {
    return ServerResponse{200, {}, std::string(1 << 20, 'b')};
  });
  HttpRequest big = Get(server_.url() + "/big");
  big.max_response_bytes = 1000;
  r = client_.Do(bg_, big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(HttpErrorKindOf(r.error()), HttpErrorKind::kTooLarge);
}

TEST(HttpUnixSocket, ServesAndConnectsOverUnixSocket) {
  TempDir dir("http-unix-");
  HttpServerOptions opts;
  opts.unix_socket_path = dir.Join("s.sock");
  HttpServer server(opts);
  server.Handle("GET", "/ping", [](const ServerRequest& r) {
    return ServerResponse{200, {}, "pong " + r.headers.GetOr("Host")};
  });
  ASSERT_TRUE(server.Start().has_value());
  std::mutex mu;
  std::vector<HttpConnUse> uses;
  HttpClientOptions copts = IsolatedOptions();
  copts.hooks.on_request_start = [&](const HttpConnUse& u) {
    std::lock_guard lock(mu);
    uses.push_back(u);
  };
  HttpClient client(copts);
  HttpRequest req = Get("http://agent/ping");
  req.unix_socket_path = opts.unix_socket_path;
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
    EXPECT_EQ(resp->body, "pong agent");
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(uses.size(), 2u);
    EXPECT_EQ(uses[0].conn.remote_address, opts.unix_socket_path);
    EXPECT_EQ(uses[1].conn.id, uses[0].conn.id);
    EXPECT_TRUE(uses[1].reused);
  }

  req.unix_socket_path = dir.Join("missing.sock");
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().message().find("dial unix"), std::string::npos) << resp.error().message();
}

TEST(HttpProxy, EnvironmentProxyReceivesAbsoluteFormRequests) {
  HttpServer proxy;
  std::mutex mu;
  std::vector<std::string> seen;
  proxy.HandleStreamPrefix("", "", [&](const ServerRequest& r, ResponseWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.method + " " + r.target);
    }
    if (r.method == "CONNECT") {
      w.Send(ServerResponse{403, {}, "no tunnels"});
      return;
    }
    w.Send(ServerResponse{200, {}, "via proxy " + r.headers.GetOr("Host")});
  });
  ASSERT_TRUE(proxy.Start().has_value());

  HttpClientOptions opts;
  opts.getenv = EnvOf(
      {{"http_proxy", proxy.url()}, {"HTTPS_PROXY", proxy.url()}, {"NO_PROXY", "skip.invalid"}});
  HttpClient client(opts);
  auto resp = client.Do(Context::Background(), Get("http://api.example.invalid/v1/models?x=1"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy api.example.invalid");

  auto tunneled = client.Do(Context::Background(), Get("https://secure.example.invalid/"));
  ASSERT_FALSE(tunneled.has_value());
  EXPECT_EQ(HttpErrorKindOf(tunneled.error()), HttpErrorKind::kProxy) << tunneled.error().message();

  // An explicit "no proxy" request bypasses the environment (and so fails to resolve or
  // connect without reaching the proxy).
  HttpRequest direct = Get("http://127.0.0.1:" + std::to_string(proxy.port()) + "/direct");
  direct.proxy_mode = HttpRequest::ProxyMode::kNone;
  resp = client.Do(Context::Background(), direct);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();

  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET http://api.example.invalid/v1/models?x=1",
                                            "CONNECT secure.example.invalid:443", "GET /direct"}));
}

TEST(HttpConnections, ReusesConnectionsAndReportsThemToHooks) {
  HttpServer server;
  std::mutex mu;
  std::vector<std::string> remotes;
  server.Handle("GET", "/", [&](const ServerRequest& r) {
    std::lock_guard lock(mu);
    remotes.push_back(r.remote_address);
    return ServerResponse{200, {}, "ok"};
  });
  ASSERT_TRUE(server.Start().has_value());

  struct Log {
    std::mutex mu;
    std::vector<HttpConnInfo> connects, closes;
    std::vector<HttpConnTotals> totals;
    std::vector<HttpConnUse> starts;
    std::vector<std::pair<HttpConnUse, HttpConnTraffic>> ends;
  } log;
  HttpClientOptions opts = IsolatedOptions();
  opts.hooks.on_connect = [&](const HttpConnInfo& c) {
    std::lock_guard lock(log.mu);
    log.connects.push_back(c);
  };
  opts.hooks.on_close = [&](const HttpConnInfo& c, const HttpConnTotals& t) {
    std::lock_guard lock(log.mu);
    log.closes.push_back(c);
    log.totals.push_back(t);
  };
  opts.hooks.on_request_start = [&](const HttpConnUse& u) {
    std::lock_guard lock(log.mu);
    log.starts.push_back(u);
  };
  opts.hooks.on_request_end = [&](const HttpConnUse& u, const HttpConnTraffic& t) {
    std::lock_guard lock(log.mu);
    log.ends.emplace_back(u, t);
  };
  HttpClient client(opts);
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Do(Context::Background(), Get(server.url() + "/?i=" + std::to_string(i)));
    ASSERT_TRUE(resp.has_value()) << resp.error().message();
  }
  client.CloseIdleConnections();

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(remotes.size(), 3u);
    EXPECT_EQ(remotes[0], remotes[2]);  // one keep-alive connection served all three
  }
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.connects.size(), 1u);
  const HttpConnInfo& conn = log.connects[0];
  EXPECT_GT(conn.id, 0u);
  EXPECT_EQ(conn.remote_address, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(conn.local_address, remotes[0]);
  ASSERT_EQ(log.starts.size(), 3u);
  ASSERT_EQ(log.ends.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(log.starts[i].conn.id, conn.id);
    EXPECT_EQ(log.starts[i].reused, i > 0);
    EXPECT_EQ(log.starts[i].url, server.url() + "/");  // query left out
    EXPECT_EQ(log.ends[i].first.request_token, log.starts[i].request_token);
    EXPECT_EQ(log.ends[i].second.status, 200);
    EXPECT_EQ(log.ends[i].second.proto, "HTTP/1.1");
    EXPECT_GT(log.ends[i].second.bytes_received, 2u);
    EXPECT_GT(log.ends[i].second.bytes_sent, 0u);
  }
  EXPECT_NE(log.starts[0].request_token, log.starts[1].request_token);
  ASSERT_EQ(log.closes.size(), 1u);
  EXPECT_EQ(log.closes[0].id, conn.id);
  EXPECT_EQ(log.totals[0].requests, 3u);
}

TEST(HttpConnections, ConcurrentRequestsOnOneClient) {
  HttpServer server;
  server.Handle("POST", "/sum", [](const ServerRequest& r) {
    return ServerResponse{200, {}, r.body + "!"};
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(IsolatedOptions());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = server.url() + "/sum";
        req.body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = client.Do(Context::Background(), req);
        if (resp && resp->body == req.body + "!") ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(HttpServerLimits, RefusesOversizedBodies) {
  HttpServerOptions opts;
  opts.max_body_bytes = 16;
  HttpServer server(opts);
  server.Handle("POST", "/", [](const ServerRequest& r) {
    return ServerResponse{200, {}, r.body};
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(IsolatedOptions());
  HttpRequest req = Get(server.url() + "/");
  req.method = "POST";
  req.body = std::string(16, 'a');
  auto resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  req.body += "b";
  resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 413);
}

TEST(HttpServerHeaders, LineBreaksInResponseHeadersCannotInjectFields) {
  HttpServer server;
  // A handler that copies request input into a response header, as redirects do.
  server.Handle("GET", "/echo", [](const ServerRequest& r) {
    return ServerResponse{200, {{"X-Echo", r.Query("v").value_or("")}}, "ok"};
  });
  server.HandleStream("GET", "/stream", [](const ServerRequest& r, ResponseWriter& w) {
    w.headers().Add("X-Echo", r.Query("v").value_or(""));
    w.Write("ok");
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(IsolatedOptions());
  for (const char* path : {"/echo", "/stream"}) {
    auto resp =
        client.Do(Context::Background(), Get(server.url() + path + "?v=a%0D%0AX-Injected:%20yes"));
    ASSERT_TRUE(resp.has_value()) << path << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200) << path;
    EXPECT_FALSE(resp->headers.Has("X-Injected")) << path;
    EXPECT_EQ(resp->headers.Get("X-Echo"), "a  X-Injected: yes") << path;
    EXPECT_EQ(resp->body, "ok") << path;
  }
}

TEST(HttpServerHeaders, OversizedFieldLeftByAHandlerFailsTheResponseOnly) {
  HttpServer server;
  // More than a field can hold; the head goes out only after the handler returned.
  server.HandleStream("GET", "/big-field", [](const ServerRequest&, ResponseWriter& w) {
    w.headers().Set("X-Big", std::string(70000, 'v'));
  });
  server.Handle("GET", "/ok", [](const ServerRequest&) { return ServerResponse{200, {}, "ok"}; });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(IsolatedOptions());
  auto resp = client.Do(Context::Background(), Get(server.url() + "/big-field"));
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  auto ok = client.Do(Context::Background(), Get(server.url() + "/ok"));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->body, "ok");
}

TEST(HttpServerPaths, UncleanPathsAreRedirectedBeforeRouting) {
  HttpServer server;
  std::atomic<int> hits{0};
  server.HandlePrefix("", "/files/", [&](const ServerRequest& r) {
    ++hits;
    return ServerResponse{200, {}, r.path};
  });
  ASSERT_TRUE(server.Start().has_value());
  HttpClient client(IsolatedOptions());
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/files/%2e%2e/secret?x=1", "/secret?x=1"},  // escaped, so the client sends it as is
      {"/files/a/%2E/b/", "/files/a/b/"},
      {"/files//a%20b", "/files/a%20b"},
  };
  for (const auto& c : cases) {
    HttpRequest req = Get(server.url() + c.target);
    req.follow_redirects = false;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << c.target << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 301) << c.target;
    EXPECT_EQ(resp->headers.Get("Location"), c.location) << c.target;
  }
  EXPECT_EQ(hits.load(), 0);
  auto clean = client.Do(Context::Background(), Get(server.url() + "/files/a/b"));
  ASSERT_TRUE(clean.has_value()) << clean.error().message();
  EXPECT_EQ(clean->body, "/files/a/b");
}

TEST(HttpServerStop, ClosesOpenConnectionsAndEndsHandlers) {
  auto server = std::make_unique<HttpServer>();
  Stall stall;
  server->HandleStream("GET", "/stall", stall.Handler());
  ASSERT_TRUE(server->Start().has_value());
  std::string url = server->url();

  HttpClient client(IsolatedOptions());
  // An idle keep-alive connection plus a stalled stream.
  server->Handle("GET", "/x", [](const ServerRequest&) { return ServerResponse{}; });
  ASSERT_TRUE(client.Do(Context::Background(), Get(url + "/x")).has_value());
  std::promise<Status> result;
  std::thread reader([&] {
    result.set_value(client.Stream(Context::Background(), Get(url + "/stall"), nullptr,
                                   [](std::string_view) { return true; }));
  });
  stall.head_sent.get_future().wait();
  server->Stop();
  stall.released.get_future().wait();
  Status st = result.get_future().get();
  reader.join();
  EXPECT_FALSE(st.has_value());  // the chunked body never ended
  server->Stop();                // twice is fine
  server.reset();

  auto after = client.Do(Context::Background(), Get(url + "/x"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(HttpErrorKindOf(after.error()), HttpErrorKind::kConnectionRefused);
}

}  // namespace
}  // namespace tessivane::base
