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
}

TEST(Pools, HostedHostsGoToTheShortIdlePool) {
  auto prev = GetHostedEndpoints();
  SetHostedEndpoints({"models.tessivane.test", "gateway.tessivane.test"});
  EXPECT_TRUE(detail::shortIdleHost("Models.Tessivane.Test:443"));
  EXPECT_TRUE(detail::shortIdleHost("gateway.tessivane.test"));
  EXPECT_FALSE(detail::shortIdleHost("eu.models.tessivane.test"));
  EXPECT_TRUE(
      detail::streamForManagedGuardian({"", "", "", "https://gateway.tessivane.test/v1", ""}));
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

}  // namespace
}  // namespace tessivane::llm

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
