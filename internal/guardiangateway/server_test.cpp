#include "internal/guardiangateway/server.h"

#include <gtest/gtest.h>

#include "internal/guardiangateway/fake_upstream.h"
#include "internal/base/temp_dir.h"
#include "internal/guardiangateway/gateway_fixture.h"

namespace tessivane::guardiangateway {
namespace {

using testing::ServedGateway;

base::Json Body(const base::HttpResponse& res) {
  auto j = base::DecodeStrict(res.body);
  return j ? *j : base::Json("undecodable: " + res.body);
}

// A provider that lists nothing (as a routing provider without routed models does).
class EmptyProvider : public Provider {
 public:
  base::Result<base::Json> Chat(const base::Context&, const base::Json&) override {
    return base::Fail("unused");
  }
  base::Result<std::vector<Model>> ListModels(const base::Context&) override {
    return std::vector<Model>{};
  }
  base::Result<StreamQueue> StreamChat(const base::Context&, base::Json&) override {
    return base::Fail("unused");
  }
};

TEST(ServerTest, MethodAndKeyChecks) {
  ServedGateway keyless({});
  ServedGateway keyed({.APIKey = "k-123"});
  struct Case {
    ServedGateway* gw;
    std::string method, path, auth;
    int status;
    std::string code;
  } cases[] = {
      {&keyless, "GET", "/v1/models", "", 401, "unauthorized"},
      {&keyless, "GET", "/v1/models", "Bearer ", 401, "unauthorized"},
      {&keyless, "GET", "/v1/guardian/traces", "Bearer anything", 401, "unauthorized"},
      {&keyless, "DELETE", "/healthz", "", 200, ""},
      {&keyed, "GET", "/v1/models", "bearer k-123", 401, "unauthorized"},
      {&keyed, "GET", "/v1/models", "Bearer k-12", 401, "unauthorized"},
      {&keyed, "GET", "/v1/models", "Bearer k-1234", 401, "unauthorized"},
      {&keyed, "GET", "/v1/models", "Bearer  k-123", 200, ""},
      {&keyed, "GET", "/v1/chat/completions", "", 405, "method_not_allowed"},
      {&keyed, "POST", "/v1/models", "Bearer k-123", 405, "method_not_allowed"},
      {&keyed, "GET", "/v1/guardian/traces/", "Bearer k-123", 400, "missing_trace_id"},
      {&keyed, "GET", "/nowhere", "Bearer k-123", 404, ""},
  };
  for (const auto& c : cases) {
    base::HttpHeaders h;
    if (!c.auth.empty()) h.Set("Authorization", c.auth);
    auto res = c.gw->Do(c.method, c.path, "", "", h);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.auth;
    if (!c.code.empty()) {
      auto body = Body(res);
      EXPECT_EQ(body["error"]["code"], c.code) << c.path;
      EXPECT_FALSE(body.contains("trace_id"));
    }
  }
  auto health = Body(keyless.Do("GET", "/healthz"));
  EXPECT_EQ(health, (base::Json{{"ok", true}, {"service", "tessivane-guardian-gateway"}}));
}

TEST(ServerTest, ModelListing) {
  ServedGateway empty({.Provider = std::make_shared<EmptyProvider>(), .APIKey = "k",
                       .Model = "default-model"});
  auto body = Body(empty.Do("GET", "/v1/models", "k"));
  EXPECT_EQ(body["object"], "list");
  ASSERT_EQ(body["data"].size(), 1u);
  EXPECT_EQ(body["data"][0]["id"], "default-model");
  EXPECT_EQ(body["data"][0]["owned_by"], "tessivane");

  testing::FakeUpstream up;
  up.SetModels(testing::JSONReply(503, "down"));
  ServedGateway failing({.Provider = NewHTTPProvider(up.url(), ""), .APIKey = "k"});
  auto res = failing.Do("GET", "/v1/models", "k");
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(Body(res)["error"]["message"], "upstream models request failed: status=503 body=down");
  EXPECT_EQ(Body(res)["error"]["type"], "upstream_error");
}

TEST(ServerTest, TraceRoutes) {
  auto traces = std::make_shared<TraceStore>();
  for (int i = 0; i < 150; ++i) traces->Add("trace-" + std::to_string(i % 3), "p", "ok", "m");
  ServedGateway gw({.Traces = traces, .APIKey = "k"});
  struct Case {
    std::string query;
    size_t want;
  } cases[] = {{"", 100}, {"?limit=abc", 100}, {"?limit=-3", 100}, {"?limit=5", 5}};
  for (const auto& c : cases) {
    auto body = Body(gw.Do("GET", "/v1/guardian/traces" + c.query, "k"));
    EXPECT_EQ(body["object"], "guardian.trace.recent");
    EXPECT_EQ(body["data"].size(), c.want) << c.query;
  }
  auto one = Body(gw.Do("GET", "/v1/guardian/traces/trace-1", "k"));
  EXPECT_EQ(one["object"], "guardian.trace.list");
  ASSERT_EQ(one["data"].size(), 50u);
  EXPECT_EQ(one["data"][0]["sequence"], 1);
  EXPECT_TRUE(Body(gw.Do("GET", "/v1/guardian/traces/trace-none", "k"))["data"].is_null());
  EXPECT_EQ(gw.gateway().TraceEvents("trace-2").size(), 50u);
  EXPECT_EQ(gw.gateway().RecentTraceEvents(7).size(), 7u);
}

TEST(ServerTest, LiveEventsStreamReadyThenTraces) {
  auto traces = std::make_shared<TraceStore>();
  traces->Add("trace-old", "before", "ok", "m");
  ServedGateway gw({.Traces = traces, .APIKey = "k"});
  base::HttpClient client;
  base::HttpRequest req;
  req.url = gw.url() + "/v1/guardian/events";
  req.timeout = std::chrono::seconds(60);  // a missed event fails instead of hanging
  req.headers.Set("Authorization", "Bearer k");
  std::string seen;
  std::string content_type;
  bool added = false;
  auto st = client.Stream(
      base::Context::Background(), req,
      [&](int status, const base::HttpHeaders& h) {
        content_type = h.GetOr("Content-Type");
        return status == 200;
      },
      [&](std::string_view chunk) {
        seen.append(chunk);
        if (!added && seen.find("\n\n") != std::string::npos) {
          added = true;
          traces->Add("trace-new", "after", "ok", "m");
        }
        return seen.find("event: trace\n") == std::string::npos || !seen.ends_with("\n\n");
      });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(content_type, "text/event-stream");
  ASSERT_TRUE(seen.starts_with("event: ready\ndata: {\"object\":\"guardian.events.ready\","
                               "\"recent\":[{\"trace_id\":\"trace-old\""))
      << seen;
  EXPECT_NE(seen.find("event: trace\ndata: {\"object\":\"guardian.trace\",\"event\":{\"trace_id\":"
                      "\"trace-new\""),
            std::string::npos)
      << seen;
}

TEST(ServerTest, ProviderNames) {
  struct Case {
    std::string base, want;
  } cases[] = {{"https://api.anthropic.com", "anthropic"}, {"https://api.openai.com/v1", "openai"},
               {"https://openrouter.ai/api", "openrouter"},  {"http://127.0.0.1:9/v1", "local"},
               {"http://LOCALHOST:1", "local"},                {"https://models.example", "openai-compatible"},
               {"", "tessivane-provider"}};
  for (const auto& c : cases)
    EXPECT_EQ(inferProviderName(NewHTTPProvider(c.base, "")), c.want) << c.base;
  EXPECT_EQ(inferProviderName(std::make_shared<EmptyProvider>()), "tessivane-provider");
  EXPECT_EQ(NewServer({.ProviderName = "  mine "})->providerName(), "mine");
}

TEST(ServerTest, TraceArchiveFromOptions) {
  base::TempDir dir;
  auto s = NewServer({.TraceDBPath = dir.path() + "/t/trace.db"});
  ASSERT_NE(s->traces()->Archive(), nullptr);
  // An archive that cannot be opened leaves the server without one, silently.
  auto bad = NewServer({.TraceDBPath = "/proc/no-such/trace.db"});
  EXPECT_EQ(bad->traces()->Archive(), nullptr);
}

}  // namespace
}  // namespace tessivane::guardiangateway
