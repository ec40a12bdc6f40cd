#include "internal/backendconfig/backendconfig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "internal/base/files.h"
#include "internal/base/http_server.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"

namespace tessivane::backendconfig {
namespace {

const char* kDoc = R"({
  "llm": {"base_url": "https://gw.example/v1", "default_model": "m"},
  "user": {"id": "u1", "email": "a@b.c"},
  "features": {"tool_gate": true},
  "recollo": {"api_url": "https://mem.example", "api_key": "rk-secret", "user_id": "ru"},
  "settings": {"app_intelligence": {"concurrency": 3}, "other": [1]}
})";

class BackendConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_.env.Set("TESSIVANE_DATA_DIR", tmp_.path());
    server_.Handle("GET", "/v1/config", [this](const base::ServerRequest& req) {
      ++requests_;
      {
        std::lock_guard lk(mu_);
        last_ = req;
      }
      if (onRequest_) onRequest_();
      base::ServerResponse r;
      r.status = status_;
      r.body = body_;
      return r;
    });
    ASSERT_TRUE(server_.Start());
    client_ = New(server_.url() + "/", base::Logger("test"), sys_);
    ASSERT_TRUE(client_);
    client_->SetClock(&clock_);
  }

  base::TempDir tmp_;
  base::FakeSystem sys_;
  base::HttpServer server_;
  base::FakeClock clock_{std::chrono::system_clock::now()};
  std::shared_ptr<Client> client_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  base::ServerRequest last_;
  int status_ = 200;
  std::string body_ = kDoc;
  std::function<void()> onRequest_;
};

TEST_F(BackendConfig, FetchSendsHeadersCachesAndKeepsLastGood) {
  auto ctx = base::Context::Background();
  client_->SetSession("  sess-1 ");
  auto cfg = client_->Fetch(ctx, "tok-A");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->LLM.BaseURL, "https://gw.example/v1");
  EXPECT_EQ(cfg->Recollo.APIKey, "rk-secret");
  EXPECT_EQ(last_.headers.GetOr("Authorization"), "Bearer tok-A");
  EXPECT_EQ(last_.headers.GetOr("Accept"), "application/json");
  EXPECT_EQ(last_.headers.GetOr("X-Tessivane-Session"), "sess-1");

  ASSERT_TRUE(client_->Fetch(ctx, "tok-A"));
  EXPECT_EQ(requests_, 1);
  ASSERT_TRUE(client_->Fetch(ctx, "tok-B"));
  EXPECT_EQ(requests_, 2);
  clock_.Advance(std::chrono::seconds(61));
  ASSERT_TRUE(client_->Fetch(ctx, "tok-A"));
  EXPECT_EQ(requests_, 3);

  EXPECT_EQ(client_->LastGoodPath(), tmp_.Join("data/backend-config.json"));
  auto info = base::Stat(client_->LastGoodPath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->perm(), 0600u);
  auto saved = base::ReadFile(client_->LastGoodPath());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->find("rk-secret"), std::string::npos);
  EXPECT_EQ(saved->find("api_key"), std::string::npos);
  EXPECT_NE(saved->find("\"user_id\":\"ru\""), std::string::npos);
}

TEST_F(BackendConfig, BadRepliesAreErrorsAndLeaveTheLastGoodAlone) {
  auto ctx = base::Context::Background();
  body_ = R"({"llm": {"base_url": "  "}})";
  EXPECT_EQ(client_->Fetch(ctx, "t").error().message(),
            "backendconfig: response missing llm.base_url");
  EXPECT_FALSE(base::Exists(client_->LastGoodPath()));
  body_ = "{";
  EXPECT_TRUE(client_->Fetch(ctx, "t2").error().message().starts_with("backendconfig: decode: "));
  // A malformed reply does not carry the key it holds into the (logged) error.
  body_ = R"({"recollo": {"api_key": "rk-secret\x"}})";
  auto malformed = client_->Fetch(ctx, "t4").error().message();
  EXPECT_TRUE(malformed.starts_with("backendconfig: decode: ")) << malformed;
  EXPECT_EQ(malformed.find("rk-secret"), std::string::npos) << malformed;
  status_ = 503;
  auto err = client_->Fetch(ctx, "t3").error();
  EXPECT_EQ(err.message(), "backendconfig: /v1/config returned 503");
  ASSERT_NE(err.As<HTTPStatusError>(), nullptr);
  EXPECT_EQ(err.As<HTTPStatusError>()->StatusCode, 503);
  EXPECT_EQ(client_->Fetch(ctx, " ").error().message(), "backendconfig: no session token");
}

TEST_F(BackendConfig, InstallPinsAndHandsOverCredentials) {
  guardian::Guardian g;
  auto pinner = GuardianPinner(g);
  std::vector<int64_t> concurrency;
  client_->OnAppIntelligence([&](AppIntelligence ai) { concurrency.push_back(ai.Concurrency); });
  base::LogCapture logs;
  ASSERT_TRUE(client_->Install(base::Context::Background(), pinner.get(), [] { return " tok "; }));
  auto cfg = g.GetConfig();
  ASSERT_FALSE(cfg.LLMProviders.empty());
  EXPECT_EQ(cfg.LLMProviders[0].BaseURL, "https://gw.example/v1");
  EXPECT_EQ(cfg.LLMProviders[0].APIKey, "tok");
  EXPECT_EQ(cfg.RecolloAPIKey, "rk-secret");
  EXPECT_EQ(cfg.RecolloAPIURL, "https://mem.example");
  EXPECT_EQ(concurrency, std::vector<int64_t>{3});
  EXPECT_NE(logs.Text().find("backendconfig: recollo credentials auto-provisioned from backend"),
            std::string::npos);
  EXPECT_EQ(logs.Text().find("rk-secret"), std::string::npos);
  EXPECT_EQ(logs.Text().find("tok"), std::string::npos);

  client_->Clear(pinner.get());
  EXPECT_EQ(g.ManagedEpoch(), 1u);
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());
}

TEST_F(BackendConfig, FailingEndpointFallsBackToTheLastGoodConfig) {
  auto ctx = base::Context::Background();
  guardian::Guardian g;
  auto pinner = GuardianPinner(g);
  status_ = 500;
  // No last good copy yet: the fetch error comes back.
  auto st = client_->Install(ctx, pinner.get(), [] { return "tok"; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "backendconfig: /v1/config returned 500");

  status_ = 200;
  body_ = R"({"llm": {"base_url": "https://good.example/v1"}})";
  ASSERT_TRUE(client_->Fetch(ctx, "other-token"));

  status_ = 503;
  std::vector<int64_t> concurrency;
  client_->OnAppIntelligence([&](AppIntelligence ai) { concurrency.push_back(ai.Concurrency); });
  base::LogCapture logs;
  ASSERT_TRUE(client_->Install(ctx, pinner.get(), [] { return "tok"; }));
  EXPECT_EQ(g.GetConfig().LLMProviders[0].BaseURL, "https://good.example/v1");
  EXPECT_NE(logs.Text().find("WARN backendconfig: fetch failed; routing from the last known good "
                             "config err=\"backendconfig: /v1/config returned 503\""),
            std::string::npos)
      << logs.Text();
  // A document without settings reports a concurrency of 0.
  EXPECT_EQ(concurrency, std::vector<int64_t>{0});
}

TEST_F(BackendConfig, SignOutDuringFetchWins) {
  guardian::Guardian g;
  auto pinner = GuardianPinner(g);
  onRequest_ = [&] { g.UnpinManagedProvider(); };
  ASSERT_TRUE(client_->Install(base::Context::Background(), pinner.get(), [] { return "tok"; }));
  EXPECT_TRUE(g.GetConfig().LLMProviders.empty());

  // Blank tokens and missing parts change nothing.
  onRequest_ = nullptr;
  int before = requests_;
  EXPECT_TRUE(client_->Install(base::Context::Background(), pinner.get(), [] { return " "; }));
  EXPECT_TRUE(client_->Install(base::Context::Background(), nullptr, [] { return "tok"; }));
  EXPECT_EQ(requests_, before);
}

TEST(BackendConfigAbsent, BlankAddressGivesNoClient) {
  EXPECT_EQ(New("  /"), nullptr);
  Client absent;
  EXPECT_EQ(absent.Fetch(base::Context::Background(), "t").error().message(),
            "backendconfig: disabled (no backend URL)");
  EXPECT_TRUE(absent.Install(base::Context::Background(), nullptr, nullptr));
}

}  // namespace
}  // namespace tessivane::backendconfig
