// Wire-level behaviour: broken streams, bytes on idle connections, model listing and validation,
// pool routing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/llm/fake_provider.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {
namespace {

using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::RawServer;

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prev_ = detail::SetSleeperForTest([this](const base::Context&, std::chrono::nanoseconds d) {
      waits_.push_back(d);
      return base::Ok();
    });
  }
  void TearDown() override { detail::SetSleeperForTest(prev_); }
  ChatParams Params(const std::string& base, const std::string& model) {
    ChatParams p;
    p.Provider = Provider{"p", "P", "openai", base, ""};
    p.Model = Model{"", "", "p", model};
    p.Messages = {{"user", "hi", {}}};
    p.Timeout = std::chrono::seconds(30);
    return p;
  }
  std::vector<std::chrono::nanoseconds> waits_;
  detail::Sleeper prev_;
};

const char* kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
    "chunked\r\nConnection: close\r\n\r\n";

TEST_F(WireTest, StreamBrokenBeforeAnyTextIsTriedAgain) {
  RawServer srv(
      {[](int fd) {
         if (!RawServer::ReadRequest(fd)) return;
         RawServer::Send(fd, kStreamHead);
         RawServer::Send(fd, RawServer::Chunk(
                                 "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"}}]}\n\n"));
       },
       [](int fd) {
         if (!RawServer::ReadRequest(fd)) return;
         RawServer::Send(fd, kStreamHead);
         RawServer::Send(
             fd, RawServer::Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"hello\"}}]}\n\n"));
         RawServer::Send(fd, RawServer::Chunk("data: [DONE]\n\n"));
         RawServer::Send(fd, "0\r\n\r\n");
       }});
  ChatParams p = Params(srv.URL(), "m-broken");
  std::string got;
  p.OnContentDelta = [&](std::string_view s) { got += s; };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "hello");
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(waits_.size(), 1u);
}

TEST_F(WireTest, StreamBrokenAfterTextIsNotRetried) {
  RawServer srv({[](int fd) {
    if (!RawServer::ReadRequest(fd)) return;
    RawServer::Send(fd, kStreamHead);
    RawServer::Send(
        fd, RawServer::Chunk("data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n"));
  }});
  ChatParams p = Params(srv.URL(), "m-broken-2");
  std::string got;
  p.OnContentDelta = [&](std::string_view s) { got += s; };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("llm: stream read: "));
  EXPECT_EQ(got, "partial");
  EXPECT_TRUE(waits_.empty());
}

TEST_F(WireTest, BytesOnAnIdleConnectionAreAttributedToItsLastRequest) {
  std::string reply = testing::Reply("\"ok\"");
  RawServer srv({[&](int fd) {
                   if (!RawServer::ReadRequest(fd)) return;
                   RawServer::Send(
                       fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(reply.size()) + "\r\n\r\n" + reply);
                   std::this_thread::sleep_for(std::chrono::milliseconds(30));
                   RawServer::Send(fd, "HTTP/1.1 408 Request Timeout\r\n\r\n");
                   char buf[256];
                   while (::recv(fd, buf, sizeof buf, 0) > 0) {
                   }
                 },
                 [&](int fd) {
                   if (!RawServer::ReadRequest(fd)) return;
                   RawServer::Send(fd,
                                   "HTTP/1.1 200 OK\r\nContent-Type: "
                                   "application/json\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(reply.size()) + "\r\n\r\n" + reply);
                 }});
  std::vector<TransportEvent> events;
  std::mutex mu;
  auto prevHandler = SetTransportEventHandler([&](const TransportEvent& e) {
    std::lock_guard lk(mu);
    if (e.Kind == "idle_unsolicited_response") events.push_back(e);
  });
  ChatParams p = Params(srv.URL(), "m-idle");
  p.DebugLabel = "idle";
  ASSERT_TRUE(Chat(base::Context::Background(), p));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Chat(base::Context::Background(), p));
  detail::flushIdleBurstsForTest();
  SetTransportEventHandler(prevHandler);
  std::lock_guard lk(mu);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.Class, "llm-connection");
  EXPECT_EQ(e.Status, 408);
  EXPECT_TRUE(e.Headerless);
  EXPECT_EQ(e.Peek, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(e.Path, "/chat/completions");
  EXPECT_EQ(e.Model, "m-idle");
  EXPECT_EQ(e.Label, "idle/chat");
  EXPECT_EQ(e.LastStatus, 200);
  EXPECT_EQ(e.ConnRequests, 1);
  EXPECT_GT(e.ConnID, 0u);
  EXPECT_THAT(e.Host, ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(WireTest, ListModelsPerKind) {
  FakeProvider srv;
  srv.PushJSON(200, R"({"models":[{"name":"llama3"},{"model":"qwen"}]})");
  srv.PushJSON(200, R"({"data":[{"id":"claude-x"}]})");
  srv.PushJSON(200, R"({"data":[{"id":"gpt"}],"models":[{"name":"extra"}]})");
  auto ctx = base::Context::Background();
  auto a = ListModels(ctx, "id", "n", "Ollama", srv.URL() + "/v1/", "");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(*a, (std::vector<std::string>{"llama3", "qwen"}));
  auto b = ListModels(ctx, "id", "n", "anthropic", srv.URL() + "/v1", "ant-key");
  ASSERT_TRUE(b) << b.error().message();
  auto c = ListModels(ctx, "id", "n", "openai", srv.URL(), "oa-key");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (std::vector<std::string>{"gpt", "extra"}));
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/tags");
  EXPECT_EQ(reqs[1].path, "/v1/models");
  EXPECT_EQ(reqs[1].headers.GetOr("x-api-key"), "ant-key");
  EXPECT_EQ(reqs[1].headers.GetOr("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(reqs[1].headers.Has("Authorization"));
  EXPECT_EQ(reqs[2].path, "/models");
  EXPECT_EQ(reqs[2].headers.GetOr("Authorization"), "Bearer oa-key");

  srv.PushJSON(502, std::string(600, 'e'));
  auto d = ListModels(ctx, "id", "n", "openai", srv.URL(), "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "llm: http 502: " + std::string(500, 'e') + "\xE2\x80\xA6");
  EXPECT_EQ(ListModels(ctx, "", "", "", " ", "").error().message(),
            "llm: provider baseUrl required");
}

TEST_F(WireTest, ProviderTestsAndValidation) {
  FakeProvider srv;
  auto ctx = base::Context::Background();
  srv.PushJSON(200, "not json");
  TestResult t = TestProvider(ctx, "id", "n", "openai", srv.URL(), "");
  EXPECT_TRUE(t.OK);
  EXPECT_TRUE(t.Models.empty());

  srv.PushJSON(200, "not json");
  ValidateResult v = ValidateProvider(ctx, "id", "n", "openai", srv.URL(), "", false, false);
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(
      v.Error,
      "provider reachable but returned no models \xE2\x80\x94 check the API key and endpoint");

  // Only the /v1 form answers: the second candidate wins.
  srv.PushJSON(404, "404 page not found");
  srv.PushJSON(200, R"({"data":[{"id":"m1"}]})");
  v = ValidateProvider(ctx, "id", "n", "openai", srv.URL() + "/", "", true, false);
  EXPECT_TRUE(v.OK) << v.Error;
  EXPECT_TRUE(v.Patched);
  EXPECT_EQ(v.BaseURL, srv.URL() + "/v1");
  EXPECT_EQ(ToJSON(v),
            R"({"ok":true,"baseUrl":")" + srv.URL() + R"(/v1","patched":true,"models":["m1"]})");

  srv.PushJSON(200, R"({"data":[{"id":"m1"}]})");
  srv.PushJSON(401, "no");
  v = ValidateProvider(ctx, "id", "n", "openai", srv.URL(), "", false, true);
  EXPECT_FALSE(v.OK);
  EXPECT_EQ(v.Error, "models listed but a test chat failed: llm: http 401: no");
  auto reqs = srv.Requests();
  EXPECT_THAT(
      reqs.back().body,
      HasSubstr(R"("messages":[{"role":"user","content":"Reply with: OK"}],"max_tokens":16)"));

  EXPECT_EQ(ValidateProvider(ctx, "", "", "", "  ", "", true, true).Error, "base URL is required");
  EXPECT_EQ(TestModel(ctx, "id", "n", "openai", srv.URL(), "", "").error().message(),
            "llm: modelId required");
  srv.PushJSON(200, testing::Reply("\"API OK\""));
  auto tm = TestModel(ctx, "id", "n", "openai", srv.URL(), "", "m1");
  ASSERT_TRUE(tm);
  EXPECT_TRUE(tm->OK);
  // One short chat: no temperature, no thinking keys, a 512-token limit.
  EXPECT_EQ(
      srv.Requests().back().body,
      R"({"model":"m1","messages":[{"role":"user","content":"If you receive this message, reply back: 'API OK'. This is a test."}],"max_tokens":512,"stream":false})");
}

TEST(Pools, HostedHostsGoToTheShortIdlePool) {
  auto prev = GetHostedEndpoints();
  SetHostedEndpoints({"models.tessivane.test", "gateway.tessivane.test"});
  EXPECT_TRUE(detail::shortIdleHost("Models.Tessivane.Test:443"));
  EXPECT_TRUE(detail::shortIdleHost("gateway.tessivane.test"));
  EXPECT_FALSE(detail::shortIdleHost("eu.models.tessivane.test"));
  EXPECT_TRUE(
      detail::streamForManagedGuardian({"", "", "", "https://gateway.tessivane.test/v1", ""}));
  EXPECT_FALSE(detail::streamForManagedGuardian({"", "", "", "https://api.example.test/v1", ""}));
  // Any value of the switch, even a blank one, turns the gateway's streaming off.
  for (std::string value : {"1", " "}) {
    auto prevEnv = detail::SetEnvLookupForTest([&](std::string_view name) -> std::string {
      return name == "TESSIVANE_LLM_DISABLE_MANAGED_STREAM" ? value : "";
    });
    EXPECT_FALSE(
        detail::streamForManagedGuardian({"", "", "", "https://gateway.tessivane.test/v1", ""}))
        << "[" << value << "]";
    detail::SetEnvLookupForTest(prevEnv);
  }
  SetHostedEndpoints(prev);
}

// Polls until `pred` holds or a generous limit passes.
template <typename F>
bool Eventually(F pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST_F(WireTest, HostedPoolIsReleasedAfterTheLastRequest) {
  FakeProvider srv;
  std::string dial = srv.URL().substr(7);  // "127.0.0.1:port"
  auto prev = GetHostedEndpoints();
  SetHostedEndpoints({"127.0.0.1", ""});
  srv.PushJSON(200, testing::Reply("\"a\""));
  ASSERT_TRUE(Chat(base::Context::Background(), Params(srv.URL(), "m-cdn")));
  // Released once no hosted request is in flight.
  EXPECT_TRUE(Eventually([&] { return detail::openConnectionCount(dial) == 0; }));

  srv.PushJSON(200, testing::Reply("\"b\""));
  detail::noteCloudflareRequestStart("127.0.0.1");  // a hosted request still in flight
  ASSERT_TRUE(Chat(base::Context::Background(), Params(srv.URL(), "m-cdn")));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(detail::openConnectionCount(dial), 1);  // kept while a request is in flight
  CloseCloudflareIdleConnections();
  EXPECT_EQ(detail::openConnectionCount(dial), 0);
  detail::noteCloudflareRequestEnd("127.0.0.1");
  SetHostedEndpoints(prev);

  // Ordinary hosts keep their idle connections.
  srv.PushJSON(200, testing::Reply("\"c\""));
  ASSERT_TRUE(Chat(base::Context::Background(), Params(srv.URL(), "m-cdn")));
  CloseCloudflareIdleConnections();
  EXPECT_EQ(detail::openConnectionCount(dial), 1);
}

TEST(Pools, ClientsAreCachedPerTimeout) {
  // The cache lives for the process: time-outs no earlier run of this test has used.
  static int run = 0;
  const std::chrono::milliseconds first(61001 + 2 * run), second(61002 + 2 * run);
  ++run;
  int before = detail::cachedClientCount();
  detail::httpClientFor(first);
  detail::httpClientFor(second);
  detail::httpClientFor(first);
  EXPECT_EQ(detail::cachedClientCount(), before + 2);
}

namespace tessivane::llm {
namespace {

TEST(SharedTransport, CarriesOtherModelTraffic) {
  testing::FakeProvider srv;
  srv.PushJSON(200, R"({"ok":true})", {{"Content-Type", "application/json"}, {"X-Reply", "1"}});
  WithConnAttribution attr("gateway-upstream", "some-model");
  base::HttpRequest req;
  req.method = "POST";
  req.url = srv.URL() + "/v1/chat/completions";
  req.body = "{}";
  req.headers.Set("Content-Type", "application/json");
  req.timeout = std::chrono::seconds(10);
  auto r = SharedTransportDo(base::Context::Background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"ok":true})");
  EXPECT_EQ(r->headers.GetOr("X-Reply"), "1");

  // A body over the request's limit fails the request instead of arriving cut short.
  srv.PushJSON(200, R"({"ok":true})");
  req.max_response_bytes = 4;
  r = SharedTransportDo(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "response body exceeds 4 bytes");
}

}  // namespace
}  // namespace tessivane::llm

namespace tessivane::llm {
namespace {

TEST(SharedTransport, ManyChatsAtOnceSharePooledConnections) {
  testing::FakeProvider srv;
  constexpr int kThreads = 8, kEach = 6;
  for (int i = 0; i < kThreads * kEach; ++i) srv.PushJSON(200, testing::Reply("\"ok\""));
  std::atomic<int> okCount{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ChatParams p;
        p.Provider = Provider{"p", "", "openai", srv.URL(), ""};
        p.Model = Model{"", "", "p", "m-par-" + std::to_string(t)};
        p.Messages = {{"user", "hi", {}}};
        p.Timeout = std::chrono::seconds(30);
        if (i % 2) p.OnContentDelta = [](std::string_view) {};
        if (Chat(base::Context::Background(), p)) okCount++;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(okCount.load(), kThreads * kEach);
  EXPECT_LE(detail::openConnectionCount(srv.URL().substr(7)), kThreads);
}

}  // namespace
}  // namespace tessivane::llm

// ---- per-kind wire: endpoint, authorisation and thinking keys of a chat, model listing ----

TEST_F(WireTest, ChatWirePerProviderKind) {
  struct Case {
    std::string kind;
    std::string base;  // appended to the server URL
    std::string path;
    std::string thinking;  // the body after "stream":false
  } cases[] = {
      {"openai", "/v1/", "/v1/chat/completions", R"(,"reasoning_effort":"medium"})"},
      {"openai_compatible", "/v1", "/v1/chat/completions",
       R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"medium"})"},
      {"", "", "/chat/completions",
       R"(,"chat_template_kwargs":{"enable_thinking":true},"reasoning_effort":"medium"})"},
      {" Ollama ", "/api/", "/v1/chat/completions", R"(,"reasoning_effort":"medium"})"},
      {"ollama_cloud", "", "/v1/chat/completions", R"(,"reasoning_effort":"medium"})"},
      {"anthropic", "/v1", "/v1/chat/completions",
       R"(,"thinking":{"type":"enabled","budget_tokens":4096}})"},
      {"openrouter", "/api/v1", "/api/v1/chat/completions", R"(,"reasoning":{"effort":"medium"}})"},
  };
  for (const auto& c : cases) {
    FakeProvider srv;
    srv.PushJSON(200, testing::Reply(R"("ok")"));
    ChatParams p = Params(srv.URL() + c.base, "m-kind");
    p.Provider.Kind = c.kind;
    p.Provider.APIKey = "key-" + c.path;
    p.Thinking = ThinkingOn;
    auto r = Chat(base::Context::Background(), p);
    ASSERT_TRUE(r) << c.kind << ": " << r.error().message();
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u) << c.kind;
    EXPECT_EQ(reqs[0].method, "POST") << c.kind;
    EXPECT_EQ(reqs[0].path, c.path) << c.kind;
    // Every kind is spoken to in one dialect: the key always travels as a bearer token.
    EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer key-" + c.path) << c.kind;
    EXPECT_FALSE(reqs[0].headers.Has("x-api-key")) << c.kind;
    EXPECT_EQ(reqs[0].headers.GetOr("Accept"), "application/json") << c.kind;
    EXPECT_EQ(reqs[0].body,
              R"({"model":"m-kind","messages":[{"role":"user","content":"hi"}],"stream":false)" +
                  c.thinking)
        << c.kind;
  }
}

TEST_F(WireTest, StreamingRequestHeadersAndReasoningFields) {
  FakeProvider srv;
  srv.PushStream(testing::SSE({R"({"choices":[{"delta":{"reasoning":"via reasoning "}}]})",
                               R"({"choices":[{"delta":{"thinking":"via thinking"}}]})",
                               R"({"choices":[{"delta":{"content":"done"}}]})", "[DONE]"}),
                 32);
  ChatParams p = Params(srv.URL(), "m-stream-kinds");
  p.Provider.APIKey = "k";
  p.ExtraHeaders = {{"X-Extra", "e"}};
  std::string thinking;
  p.OnThinkingDelta = [&](std::string_view s) { thinking += s; };
  auto r = Chat(base::Context::Background(), p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(thinking, "via reasoning via thinking");
  EXPECT_EQ(r->Thinking, "via reasoning via thinking");
  EXPECT_EQ(r->Content, "done");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"m-stream-kinds","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_EQ(reqs[0].headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].headers.GetOr("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer k");
  EXPECT_EQ(reqs[0].headers.GetOr("X-Extra"), "e");
  // The program's own User-Agent is left to the plain path.
  EXPECT_NE(reqs[0].headers.GetOr("User-Agent"), detail::userAgent());
}

TEST_F(WireTest, PlainReplyReasoningFieldAndCachedTokens) {
  FakeProvider srv;
  srv.PushJSON(
      200,
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":"answer","reasoning_content":null,"reasoning":"why"},"finish_reason":"stop"},{"message":{"content":"second"}}],"usage":{"prompt_tokens":30,"completion_tokens":4,"total_tokens":34,"prompt_tokens_details":{"cached_tokens":12}}})");
  auto r = Chat(base::Context::Background(), Params(srv.URL(), "m-reasoning"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Content, "answer");
  EXPECT_EQ(r->Thinking, "why");
  EXPECT_EQ(r->InputTokens, 30);
  EXPECT_EQ(r->OutputTokens, 4);
  EXPECT_EQ(r->CachedTokens, 12);
}

TEST_F(WireTest, NullRepliesAndChoicesDecodeAsEmpty) {
  FakeProvider srv;
  srv.PushJSON(200, "null");
  srv.PushJSON(200, R"({"choices":[null],"usage":null})");
  srv.PushJSON(200, R"({"choices":[{"message":{"content":null,"tool_calls":[null]}}]})");
  auto r = Chat(base::Context::Background(), Params(srv.URL(), "m-null"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: empty choices");
  r = Chat(base::Context::Background(), Params(srv.URL(), "m-null"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: empty response (finish_reason=unknown)");
  r = Chat(base::Context::Background(), Params(srv.URL(), "m-null"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llm: empty response (finish_reason=unknown)");
}

TEST_F(WireTest, ListModelsEndpointsAndKeysPerKind) {
  struct Case {
    std::string kind, base, key, path;
    bool bearer, xAPIKey;
  } cases[] = {
      {"anthropic", "/", "", "/v1/models", false, false},
      {"ANTHROPIC", "", "ak", "/v1/models", false, true},
      {"ollama", "/api", "ok", "/api/tags", true, false},
      {"ollama_cloud", "/v1/", "", "/api/tags", false, false},
      {"openrouter", "/api/v1", "rk", "/api/v1/models", true, false},
      {"openai_compatible", "/v1", "", "/v1/models", false, false},
  };
  for (const auto& c : cases) {
    FakeProvider srv;
    srv.PushJSON(200, R"({"data":[{"id":"a"},{"id":""}],"models":[{"name":"","model":""}]})");
    auto got =
        ListModels(base::Context::Background(), "id", "n", c.kind, srv.URL() + c.base, c.key);
    ASSERT_TRUE(got) << c.kind << ": " << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{"a"}) << c.kind;
    auto reqs = srv.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET") << c.kind;
    EXPECT_EQ(reqs[0].path, c.path) << c.kind;
    EXPECT_EQ(reqs[0].headers.GetOr("Accept"), "application/json") << c.kind;
    EXPECT_EQ(reqs[0].headers.GetOr("User-Agent"), detail::userAgent()) << c.kind;
    EXPECT_EQ(reqs[0].headers.Has("Authorization"), c.bearer) << c.kind;
    if (c.bearer) {
      EXPECT_EQ(reqs[0].headers.GetOr("Authorization"), "Bearer " + c.key);
    }
    EXPECT_EQ(reqs[0].headers.Has("x-api-key"), c.xAPIKey) << c.kind;
    bool anthropic = detail::ToLower(c.kind) == "anthropic";
    EXPECT_EQ(reqs[0].headers.GetOr("anthropic-version"), anthropic ? "2023-06-01" : "") << c.kind;
  }
}

TEST_F(WireTest, UnbuildableRequestsFailWithoutBeingSent) {
  // A control character in the base URL: the request cannot be built, nothing is retried.
  ChatParams p = Params("http://127.0.0.1:1/v1\x7f", "m-bad-url");
  auto r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("llm: request: "));
  EXPECT_TRUE(waits_.empty());
  p.OnContentDelta = [](std::string_view) {};
  r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("llm: request: "));
  EXPECT_TRUE(waits_.empty());
  auto l = ListModels(base::Context::Background(), "", "", "openai", "http://h\x01/v1", "");
  ASSERT_FALSE(l);
  EXPECT_EQ(
      l.error().message(),
      R"(llm: request: parse "http://h\x01/v1/models": net/url: invalid control character in URL)");
  l = ListModels(base::Context::Background(), "", "", "openai", ":8080/", "");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), R"(llm: request: parse ":8080/models": missing protocol scheme)");
}

TEST_F(WireTest, HeaderValuesCannotInjectHeaders) {
  FakeProvider srv;
  srv.PushJSON(200, testing::Reply(R"("ok")"));
  ChatParams p = Params(srv.URL(), "m-inject");
  p.Provider.APIKey = "k\r\nX-Injected: 1";
  p.DisableTransportRetries = true;
  auto r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field value for \"Authorization\""));
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("X-Injected")));
  p.Provider.APIKey = "";
  p.ExtraHeaders = {{"X-Extra", "a\nX-Injected: 1"}};
  r = Chat(base::Context::Background(), p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid header field value for \"X-Extra\""));
  for (const auto& req : srv.Requests()) EXPECT_FALSE(req.headers.Has("X-Injected"));
}

}  // namespace
}  // namespace tessivane::llm
