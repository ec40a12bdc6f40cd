#include "internal/guardiangateway/provider.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/guardiangateway/fake_upstream.h"

namespace tessivane::guardiangateway {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::JSONReply;
using testing::SSEReply;

TEST(ProviderAddressTest, JoinOpenAIPath) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"http://h:1/v1", "http://h:1/v1/chat/completions"},
      {"http://h:1", "http://h:1/v1/chat/completions"},
      {"http://h:1/api/v1/?x=1", "http://h:1/api/v1/chat/completions?x=1"},
      {"https://u:p@h/openai", "https://u:p@h/openai/v1/chat/completions"},
      {"localhost:8080", "localhost:8080/v1/chat/completions"},
      {"127.0.0.1:8080/", "127.0.0.1:8080/v1/chat/completions"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(joinOpenAIPath(c.base, "/v1/chat/completions"), c.want) << c.base;
  EXPECT_EQ(joinOpenAIPath("http://h/v1", " "), "http://h/v1");
  EXPECT_EQ(NewHTTPProvider("http://h/v1///", "k")->BaseURL, "http://h/v1");
}

TEST(ProviderRetryTest, RetryAfterAndBackoff) {
  auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37
  struct Case {
    std::string value;
    int64_t want;
  } cases[] = {
      {"", 0},
      {" 2 ", 2000},
      {"-1", 0},
      {"soon", 0},
      {"Sun, 06 Nov 1994 08:49:47 GMT", 10000},
      {"Sunday, 06-Nov-94 08:49:39 GMT", 2000},
      {"Sun Nov  6 08:49:38 1994", 1000},
      {"Sun, 06 Nov 1994 08:49:30 GMT", 0},  // in the past
  };
  for (const auto& c : cases) EXPECT_EQ(parseGatewayRetryAfter(c.value, now), c.want) << c.value;

  base::SeededRandom random(7);
  struct Wait {
    int attempt;
    int64_t advised;
    int64_t lo, hi;
  } waits[] = {{1, 0, 750, 900}, {2, 0, 1500, 1800}, {1, 2000, 2000, 2400},
               {2, 9'000'000, 600000, 720000}};
  for (const auto& w : waits) {
    for (int i = 0; i < 20; ++i) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    gatewayRetryBackoff(w.attempt, w.advised, random))
                    .count();
      EXPECT_GE(ms, w.lo);
      EXPECT_LE(ms, w.hi);
    }
  }
}

struct RetryCase {
  std::string name;
  std::vector<testing::FakeReply> replies;
  size_t attempts;
  std::vector<std::pair<int64_t, int64_t>> waits_ms;  // ranges
  std::string error;                                  // empty: success
};

TEST(ProviderRetryTest, ChatRetriesTooManyRequestsAndServerErrorsOnly) {
  auto limited = [] {
    auto r = JSONReply(429, "slow down");
    r.headers.Set("Retry-After", "2");
    return r;
  };
  RetryCase cases[] = {
      {"429 then ok", {limited(), JSONReply(200, R"({"id":"a"})")}, 2, {{2000, 2400}}, ""},
      {"429 three times",
       {limited(), limited(), limited()},
       3,
       {{2000, 2400}, {2000, 2400}},
       "upstream chat request failed: status=429 body=slow down (retry-after_ms: 2000)"},
      {"400 at once", {JSONReply(400, "bad")}, 1, {}, "upstream chat request failed: status=400 body=bad"},
      {"503 three times",
       {JSONReply(503, "x"), JSONReply(503, "x"), JSONReply(503, "busy")},
       3,
       {{750, 900}, {1500, 1800}},
       "upstream chat request failed: status=503 body=busy"},
  };
  for (auto& c : cases) {
    FakeUpstream up;
    for (auto& r : c.replies) up.Queue(r);
    auto p = NewHTTPProvider(up.url(), "up-key");
    base::FakeSleeper sleeper;
    p->Sleeper = &sleeper;
    auto got = p->Chat(base::Context::Background(), base::Json{{"model", "m"}, {"messages", {}}});
    EXPECT_EQ(up.Requests().size(), c.attempts) << c.name;
    auto sleeps = sleeper.Sleeps();
    ASSERT_EQ(sleeps.size(), c.waits_ms.size()) << c.name;
    for (size_t i = 0; i < sleeps.size(); ++i) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sleeps[i]).count();
      EXPECT_GE(ms, c.waits_ms[i].first) << c.name;
      EXPECT_LE(ms, c.waits_ms[i].second) << c.name;
    }
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ((*got)["id"], "a");
      auto req = up.Requests().back();
      EXPECT_EQ(req.headers.GetOr("Authorization"), "Bearer up-key");
      EXPECT_EQ(req.body, R"({"messages":null,"model":"m"})");  // every attempt sends it whole
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST(ProviderTest, ModelsWithoutBaseURLOrWithAnEmptyList) {
  HTTPProvider none;
  auto models = none.ListModels(base::Context::Background());
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ((*models)[0].ID, "guardian-auto");
  EXPECT_EQ((*models)[0].OwnedBy, "tessivane");
  EXPECT_EQ(none.Chat(base::Context::Background(), base::Json::object()).error().message(),
            "upstream provider base URL is not configured");

  FakeUpstream up;
  auto p = NewHTTPProvider(up.url() + "/v1", "");
  models = p->ListModels(base::Context::Background());
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].ID, "guardian-auto");
  up.SetModels(JSONReply(200, R"({"object":"list","data":[{"id":"m1","object":"model",
      "created":5,"owned_by":"o"}]})"));
  models = p->ListModels(base::Context::Background());
  ASSERT_TRUE(models);
  EXPECT_EQ((*models)[0].ID, "m1");
  EXPECT_EQ((*models)[0].Created, 5);
  EXPECT_FALSE(up.Requests().back().headers.Has("Authorization"));
  up.SetModels(JSONReply(500, "down"));
  EXPECT_EQ(p->ListModels(base::Context::Background()).error().message(),
            "upstream models request failed: status=500 body=down");
  EXPECT_EQ(up.Requests().size(), 3u);  // never retried
}

std::vector<StreamEvent> Drain(const StreamQueue& q) {
  std::vector<StreamEvent> out;
  while (true) {
    auto ev = q->Recv(base::Context::Background());
    if (!ev) break;
    out.push_back(*ev);
  }
  return out;
}

TEST(ProviderStreamTest, DeliversDataLinesThenDone) {
  FakeUpstream up;
  testing::FakeReply r;
  r.headers.Set("Content-Type", "text/event-stream");
  r.chunks = {": keep-alive\n\n", "event: message\nid: 1\ndata: {\"a\":1}\n\n",
              "data:  two \n\ndata: [DO", "NE]\n\n", "data: after\n\n"};
  up.Queue(r);
  up.Queue(SSEReply({"x"}, /*done=*/false));
  auto p = NewHTTPProvider(up.url(), "k");
  base::Json body{{"model", "m"}};
  auto q = p->StreamChat(base::Context::Background(), body);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(body["stream"], true);
  auto events = Drain(*q);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].Data, "{\"a\":1}");
  EXPECT_EQ(events[1].Data, "two");
  EXPECT_TRUE(events[2].Done);
  EXPECT_EQ(events[2].Data, "[DONE]");
  EXPECT_EQ(up.Requests()[0].headers.GetOr("Accept"), "text/event-stream");

  // Without "[DONE]" the queue just closes.
  q = p->StreamChat(base::Context::Background(), body);
  ASSERT_TRUE(q);
  events = Drain(*q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Data, "x");
  EXPECT_FALSE(events[0].Done);
  EXPECT_FALSE(events[0].Err.has_value());
}

TEST(ProviderStreamTest, FailedStreamRequestIsAnError) {
  FakeUpstream up;
  up.Queue(JSONReply(401, "no"));
  auto p = NewHTTPProvider(up.url(), "k");
  base::Json body = base::Json::object();
  auto q = p->StreamChat(base::Context::Background(), body);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "upstream streaming chat request failed: status=401 body=no");
}

TEST(ProviderStreamTest, ReaderStopsWithItsContextWhileTheQueueIsFull) {
  FakeUpstream up;
  std::vector<std::string> many(64, R"({"chunk":true})");
  auto reply = SSEReply(many, /*done=*/false);
  reply.hold = true;
  up.Queue(reply);
  auto p = NewHTTPProvider(up.url(), "k");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Json body = base::Json::object();
  auto q = p->StreamChat(ctx, body);
  ASSERT_TRUE(q);
  // Nobody reads: the reader fills the queue and waits for room until the caller gives up.
  while ((*q)->Len() < (*q)->Cap()) std::this_thread::sleep_for(1ms);
  cancel();
  auto [limit, stop] = base::Context::WithTimeout(base::Context::Background(), 30s);
  while (!(*q)->Closed() && !limit.Done()) std::this_thread::sleep_for(1ms);
  stop();
  EXPECT_TRUE((*q)->Closed());
  EXPECT_LE((*q)->Len(), (*q)->Cap());
  if ((*q)->Closed()) up.WaitGone(1);  // the upstream exchange ended with it
}

}  // namespace
}  // namespace tessivane::guardiangateway
