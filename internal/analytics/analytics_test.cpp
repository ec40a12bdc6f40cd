#include "internal/analytics/analytics.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/http_server.h"
#include "internal/base/json.h"

namespace tessivane::analytics {
namespace {

// The analytics intake on a loopback port: collects every message of every batch.
class Intake {
 public:
  Intake() {
    server_.Handle("POST", "/batch/", [this](const base::ServerRequest& req) {
      auto doc = base::DecodeStrict(req.body);
      std::lock_guard lk(mu_);
      if (doc) {
        keys.push_back((*doc)["api_key"].get<std::string>());
        for (const auto& m : (*doc)["batch"]) messages.push_back(m);
      }
      return base::ServerResponse{200, {}, "{\"status\":1}"};
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }

  std::mutex mu_;
  std::vector<std::string> keys;
  std::vector<base::Json> messages;

 private:
  base::HttpServer server_;
};

std::shared_ptr<Client> newClient(const Intake& in, std::string key = "phc_key") {
  return New(key, in.url(), "1.2.3", "b42", "anon-1", std::chrono::milliseconds(0), std::nullopt,
             false);
}

TEST(Analytics, ClassifyInternal) {
  SetStaffEmailDomain("staff.example");
  struct Case {
    std::string email, override_text, type;
    bool internal;
  } cases[] = {
      {"a@x.com", "Internal", "employee", true},      {"a@x.com", "automation", "automation", true},
      {"a@staff.example", "off", "external", false},  {"a@x.com", "yes", "external", false},
      {"  Bob@STAFF.example ", "", "employee", true}, {"a@x.com", " tester ", "tester", true},
  };
  for (const auto& c : cases) {
    auto [internal, type] = ClassifyInternal(c.email, c.override_text);
    EXPECT_EQ(internal, c.internal) << c.email << " " << c.override_text;
    EXPECT_EQ(type, c.type) << c.email << " " << c.override_text;
  }
  SetStaffEmailDomain("");
  EXPECT_FALSE(ClassifyInternal("a@staff.example", "").first);
}

TEST(Analytics, DisabledClientKeepsIdentityButSendsNothing) {
  Intake in;
  auto c = newClient(in, "");
  EXPECT_FALSE(c->Enabled());
  c->Identify("u1", "u@x.com");
  c->Track("app_opened");
  EXPECT_EQ(c->CurrentUser(), (std::pair<std::string, std::string>{"u1", "u@x.com"}));
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(in.messages.empty());

  std::shared_ptr<Client> none;
  SetDefault(none);
  EXPECT_FALSE(Enabled());
  Track("x");
  Client bare;
  EXPECT_EQ(bare.IsInternal(), (std::pair<bool, std::string>{false, "external"}));
  bare.SetInternal(true, "");
  EXPECT_EQ(bare.IsInternal(), (std::pair<bool, std::string>{true, "employee"}));
}

TEST(Analytics, MessagesOnTheWire) {
  Intake in;
  auto c = newClient(in);
  ASSERT_TRUE(c->Enabled());
  SetDefault(c);
  // Before identification: anonymous.
  Track("app_opened", base::Json{{"is_internal", "caller"}, {"app_version", "9"}, {"n", 1}});
  SetInternalOverride("tester");
  c->Identify("user-7", "u@x.com", base::Json{{"plan", "pro"}});
  c->Identify("user-7", "u@x.com");
  c->Identify("anon-1", "");
  c->Track("loop_run", base::Json{{"duration_ms", 12}});
  Reset();
  c->Track("after_reset");
  SetInternalOverride("");
  SetDefault(nullptr);
  ASSERT_TRUE(c->Close());
  EXPECT_FALSE(c->Close());

  std::lock_guard lk(in.mu_);
  ASSERT_FALSE(in.keys.empty());
  EXPECT_EQ(in.keys[0], "phc_key");
  ASSERT_EQ(in.messages.size(), 7u);
  const auto& first = in.messages[0];
  EXPECT_EQ(first["type"], "capture");
  EXPECT_EQ(first["distinct_id"], "anon-1");
  EXPECT_EQ(first["properties"]["is_identified"], false);
  EXPECT_FALSE(first["properties"].contains("user_id"));
  EXPECT_EQ(first["properties"]["is_internal"], false);
  EXPECT_EQ(first["properties"]["app_version"], "9");
  EXPECT_EQ(first["properties"]["$app_version"], "1.2.3");
  EXPECT_EQ(first["properties"]["analytics_source"], "backend");
  EXPECT_EQ(first["properties"]["$os"], "linux");

  EXPECT_EQ(in.messages[1]["type"], "alias");
  EXPECT_EQ(in.messages[1]["distinct_id"], "user-7");
  EXPECT_EQ(in.messages[1]["properties"]["alias"], "anon-1");
  EXPECT_EQ(in.messages[2]["type"], "identify");
  EXPECT_EQ(in.messages[2]["$set"]["$email"], "u@x.com");
  EXPECT_EQ(in.messages[2]["$set"]["internal_user_type"], "tester");
  EXPECT_EQ(in.messages[2]["$set"]["plan"], "pro");
  // The second identification sends no alias, nor does identifying as the anonymous id.
  EXPECT_EQ(in.messages[3]["type"], "identify");
  EXPECT_EQ(in.messages[4]["type"], "identify");
  EXPECT_EQ(in.messages[4]["distinct_id"], "anon-1");

  const auto& run = in.messages[5];
  EXPECT_EQ(run["event"], "loop_run");
  EXPECT_EQ(run["distinct_id"], "anon-1");
  const auto& after = in.messages[6];
  EXPECT_EQ(after["distinct_id"], "anon-1");
  EXPECT_EQ(after["properties"]["is_identified"], false);
  // Reset keeps the classification.
  EXPECT_EQ(after["properties"]["internal_user_type"], "tester");
}

TEST(Analytics, TrackForIdentifiedUserCarriesClassification) {
  Intake in;
  auto c = newClient(in);
  c->SetInternal(true, "automation");
  c->Identify("u9", "bot@x.com");
  c->SetInternal(true, "automation");
  c->Track("swarm_started");
  ASSERT_TRUE(c->Close());
  std::lock_guard lk(in.mu_);
  const auto& ev = in.messages.back();
  EXPECT_EQ(ev["distinct_id"], "u9");
  EXPECT_EQ(ev["properties"]["user_id"], "u9");
  EXPECT_EQ(ev["properties"]["email"], "bot@x.com");
  EXPECT_EQ(ev["properties"]["is_internal"], true);
  EXPECT_EQ(ev["properties"]["$set"]["internal_user_type"], "automation");
  EXPECT_EQ(ev["properties"]["$set"]["email"], "bot@x.com");
  EXPECT_FALSE(ev["timestamp"].get<std::string>().empty());
}

}  // namespace
}  // namespace tessivane::analytics
