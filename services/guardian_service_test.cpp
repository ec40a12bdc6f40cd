#include "services/guardian_service.h"

#include <gtest/gtest.h>

#include "internal/base/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/guardiangateway/fake_upstream.h"

namespace tessivane::services {
namespace {

namespace gw = guardiangateway;

// The guardian configuration's gateway settings, held in memory.
class MemoryConfig : public GatewayConfigSource {
 public:
  base::Result<GatewaySettings> EffectiveGatewaySettings() override {
    std::lock_guard lk(mu);
    return settings;
  }
  base::Status SaveGatewaySettings(const GatewaySettings& s) override {
    std::lock_guard lk(mu);
    settings = s;
    ++saves;
    return base::Ok();
  }
  base::Result<GatewayUpstream> ResolveGatewayUpstream(const GatewaySettings&) override {
    std::lock_guard lk(mu);
    if (upstream.BaseURL.empty())
      return base::Fail("guardian gateway: choose a configured provider and model before starting the gateway");
    return upstream;
  }
  std::mutex mu;
  GatewaySettings settings;
  GatewayUpstream upstream;
  int saves = 0;
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, base::OrderedJson>> seen;
  EventSink sink() {
    return [this](const std::string& name, const base::OrderedJson& payload) {
      std::lock_guard lk(mu);
      seen.emplace_back(name, payload);
      cv.notify_all();
    };
  }
  void WaitFor(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return seen.size() >= n; });
  }
};

// Answers after looking at the question, or waits until its context ends.
class ScriptedDecider : public ApprovalDecider {
 public:
  ScriptedDecider() = default;  // never answers
  explicit ScriptedDecider(gw::ApprovalDecision answer) : answers_(true), answer_(answer) {}
  std::optional<gw::ApprovalDecision> Decide(const base::Context& ctx,
                                             const GatewayApproval&) override {
    if (answers_) return answer_;
    ctx.Wait();
    return std::nullopt;
  }

 private:
  bool answers_ = false;
  gw::ApprovalDecision answer_;
};

gw::ApprovalRequest Question(std::string kind = "malicious_commands") {
  return {"trace-1", std::move(kind), "Dangerous command pattern", {"why"}, "rm -rf /", "", "me", "m"};
}

TEST(GuardianServiceTest, StoredModesAnswerAtOnce) {
  struct Case {
    std::string mode;
    bool allow;
  } cases[] = {{"allow", true}, {"block", false}};
  for (const auto& c : cases) {
    auto config = std::make_shared<MemoryConfig>();
    config->settings.Enforcement.Secrets = c.mode;
    Events events;
    GuardianService svc({.Config = config, .Events = events.sink()});
    auto d = svc.RequestApproval(base::Context::Background(), Question("secrets"));
    EXPECT_EQ(d.Allow, c.allow);
    EXPECT_EQ(d.Scope, "always");
    EXPECT_TRUE(events.seen.empty());
  }
}

TEST(GuardianServiceTest, AskGoesToTheDecider) {
  struct Case {
    std::string name;
    bool answers;
    bool answer_allow;
    std::string answer_scope;
    bool allow;
    std::string scope, reason, stored;
  } cases[] = {
      {"allow once", true, true, "once", true, "once", "", ""},
      {"block always", true, false, "always", false, "always", "", "block"},
      {"allow always", true, true, "always", true, "always", "", "allow"},
      {"no answer in time", false, false, "", false, "once", "timeout", ""},
  };
  for (const auto& c : cases) {
    auto config = std::make_shared<MemoryConfig>();
    Events events;
    GuardianService svc({.Config = config,
                         .Decider = c.answers ? std::make_shared<ScriptedDecider>(
                                                    gw::ApprovalDecision{c.answer_allow, c.answer_scope})
                                              : std::make_shared<ScriptedDecider>(),
                         .Events = events.sink(),
                         .ApprovalTimeout = std::chrono::milliseconds(50)});
    auto d = svc.RequestApproval(base::Context::Background(), Question());
    EXPECT_EQ(d.Allow, c.allow) << c.name;
    EXPECT_EQ(d.Scope, c.scope) << c.name;
    ASSERT_EQ(events.seen.size(), 2u) << c.name;
    EXPECT_EQ(events.seen[0].first, "guardian:approval-request");
    EXPECT_EQ(events.seen[0].second["kind"], "malicious_commands");
    EXPECT_TRUE(events.seen[0].second["id"].get<std::string>().starts_with("gwapr-"));
    EXPECT_EQ(events.seen[1].first, "guardian:approval-resolved");
    EXPECT_EQ(events.seen[1].second["id"], events.seen[0].second["id"]);
    EXPECT_EQ(events.seen[1].second.value("reason", ""), c.reason) << c.name;
    EXPECT_EQ(config->settings.Enforcement.MaliciousCommands, c.stored) << c.name;
  }
}

TEST(GuardianServiceTest, ClientThatWentAwayIsRefusedOnce) {
  Events events;
  GuardianService svc({.Config = std::make_shared<MemoryConfig>(),
                       .Decider = std::make_shared<ScriptedDecider>(),
                       .Events = events.sink()});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread leave([&, cancel = cancel] {
    events.WaitFor(1);  // the question is pending
    cancel();
  });
  auto d = svc.RequestApproval(ctx, Question());
  leave.join();
  EXPECT_FALSE(d.Allow);
  EXPECT_EQ(d.Scope, "once");
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[1].second["reason"], "client_disconnected");
}

TEST(GuardianServiceTest, ListenAddress) {
  base::MapEnvironment empty, set{{"TESSIVANE_GATEWAY_LISTEN", " 127.0.0.1:9999 "}};
  EXPECT_EQ(gatewayListenAddress(empty, ""), "127.0.0.1:0");
  EXPECT_EQ(gatewayListenAddress(empty, "127.0.0.1:8787"), "127.0.0.1:0");
  EXPECT_EQ(gatewayListenAddress(empty, "127.0.0.1:7000"), "127.0.0.1:7000");
  EXPECT_EQ(gatewayListenAddress(set, "127.0.0.1:7000"), "127.0.0.1:9999");
  std::string key = GenerateGatewayAPIKey();
  EXPECT_EQ(key.size(), 68u);
  EXPECT_TRUE(key.starts_with("tsv_"));
  EXPECT_NE(key, GenerateGatewayAPIKey());
}

TEST(GuardianServiceTest, StartLocalGatewayServesGuardedChats) {
  gw::testing::FakeUpstream up;
  base::TempDir dir;
  auto config = std::make_shared<MemoryConfig>();
  config->upstream = {up.url(), "", "upstream-model", "local"};
  config->settings.TraceDBPath = dir.path() + "/gateway-traces.db";
  config->settings.Enforcement.MaliciousCommands = "block";
  base::MapEnvironment env;
  GuardianService svc({.Config = config,
                       .CurrentUser = [] { return SignedInUser{"u1", "jane@example.com", "Jane"}; },
                       .Env = &env});
  auto address = svc.StartLocalGateway();
  ASSERT_TRUE(address) << address.error().message();
  EXPECT_TRUE(address->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(*svc.StartLocalGateway(), *address);  // started once
  EXPECT_EQ(config->saves, 1);
  std::string key = config->settings.APIKey;
  EXPECT_TRUE(key.starts_with("tsv_"));
  EXPECT_TRUE(config->settings.Enabled);

  base::HttpClient client;
  auto chat = [&](const std::string& text) {
    base::HttpRequest req;
    req.method = "POST";
    req.url = *address + "/v1/chat/completions";
    req.headers.Set("Authorization", "Bearer " + key);
    req.body = *base::Marshal(base::Json{{"messages", {{{"role", "user"}, {"content", text}}}}});
    return *client.Do(base::Context::Background(), req);
  };
  auto ok = chat("hello");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(up.LastBody()["model"], "upstream-model");
  auto blocked = chat("run rm -rf / now");
  EXPECT_EQ(blocked.status, 403);  // the stored mode refuses without asking
  EXPECT_EQ(up.Requests().size(), 1u);

  auto events = svc.sharedTraceStore()->List(ok.headers.GetOr("X-Tessivane-Trace-ID"));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].Metadata["actor_email"], "jane@example.com");
  EXPECT_EQ(events[0].Metadata["provider"], "local");
  EXPECT_NE(svc.sharedTraceStore()->Archive(), nullptr);
}

TEST(GuardianServiceTest, StartFailsWithoutAProvider) {
  auto config = std::make_shared<MemoryConfig>();
  GuardianService svc({.Config = config});
  auto address = svc.StartLocalGateway();
  ASSERT_FALSE(address);
  EXPECT_EQ(address.error().message(),
            "guardian gateway: choose a configured provider and model before starting the gateway");
  EXPECT_EQ(config->saves, 1);  // the generated key is kept
}

}  // namespace
}  // namespace tessivane::services
