#include "internal/recollo/recollo.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/base/http_server.h"
#include "internal/base/json.h"

namespace tessivane::recollo {
namespace {

TEST(Recollo, NormalizeProjectID) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My Cool Project!", "my_cool_project"},
      {"  a -- b__c  ", "a_b_c"},
      {"Café Über", "caf_ber"},
      {"!!! ...", ""},
      {"abc123", "abc123"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeProjectID(c.in), c.want) << c.in;
}

class RecolloServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.HandlePrefix("", "/", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      base::ServerResponse r;
      r.status = status_;
      r.body = reply_;
      return r;
    });
    ASSERT_TRUE(server_.Start());
  }
  Client client(std::string key = "secret-key") {
    return NewClient(server_.url() + "/api/v1//", key);
  }
  base::ServerRequest last() {
    std::lock_guard lk(mu_);
    return requests_.back();
  }

  base::HttpServer server_;
  std::mutex mu_;
  std::vector<base::ServerRequest> requests_;
  int status_ = 200;
  std::string reply_ = "{}";
};

TEST_F(RecolloServer, RequestsCarryPathsBodiesAndKeys) {
  auto ctx = base::Context::Background();
  auto c = client(" secret-key ");
  ASSERT_TRUE(c.Set(ctx, "My Project", "a.b", "text", "notes"));
  auto req = last();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/api/v1/memories/store");
  EXPECT_EQ(req.headers.GetOr("Content-Type"), "application/json");
  EXPECT_EQ(req.headers.GetOr("X-API-Key"), "secret-key");
  EXPECT_EQ(req.headers.GetOr("Authorization"), "Bearer secret-key");
  EXPECT_EQ(
      req.body,
      R"({"source":"agent","project_id":"my_project","keypath":"a.b","content":"text","category":"notes"})");

  reply_ = R"({"results":[1]})";
  auto found = c.Search(ctx, "P", "q");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, reply_);
  auto doc = base::DecodeStrict(last().body);
  ASSERT_TRUE(doc);
  EXPECT_TRUE((*doc)["limit"].is_number_integer());
  EXPECT_EQ((*doc)["limit"], 10);

  ASSERT_TRUE(c.Remember(ctx, "P", "fact", "loop"));
  EXPECT_EQ(last().path, "/api/v1/memories/remember");
  EXPECT_EQ(last().body, R"({"project_id":"p","content":"fact","source":"loop"})");

  auto noKey = client("");
  ASSERT_TRUE(noKey.Remember(ctx, "P", "fact", "loop"));
  EXPECT_FALSE(last().headers.Has("X-API-Key"));
  EXPECT_FALSE(last().headers.Has("Authorization"));
}

TEST_F(RecolloServer, CheckAuthAndErrors) {
  auto ctx = base::Context::Background();
  reply_ = R"({"total_projects": 3})";
  EXPECT_EQ(*client().CheckAuth(ctx), 3);
  EXPECT_EQ(last().method, "GET");
  EXPECT_EQ(last().path, "/api/v1/projects");

  size_t before = requests_.size();
  EXPECT_TRUE(base::Is(client("").CheckAuth(ctx), ErrInvalidAPIKey()));
  EXPECT_EQ(requests_.size(), before);

  reply_ = "not json";
  EXPECT_EQ(*client().CheckAuth(ctx), 0);

  status_ = 403;
  EXPECT_TRUE(base::Is(client().CheckAuth(ctx), ErrInvalidAPIKey()));
  status_ = 500;
  reply_ = "  boom \n";
  EXPECT_EQ(client().CheckAuth(ctx).error().message(), "recollo: HTTP 500: boom");
  EXPECT_EQ(client().Remember(ctx, "p", "c", "s").error().message(), "recollo remember: boom");
  EXPECT_EQ(client().Set(ctx, "p", "k", "c", "x").error().message(), "recollo set: boom");
  EXPECT_EQ(client().Search(ctx, "p", "q").error().message(), "recollo search: boom");
  reply_ = std::string(5000, 'x');
  EXPECT_EQ(client().Set(ctx, "p", "k", "c", "x").error().message(),
            "recollo set: " + std::string(4096, 'x'));
}

TEST(Recollo, NewClientDefaults) {
  auto c = NewClient("  ", "  k ");
  EXPECT_EQ(c.BaseURL, kDefaultBaseURL);
  EXPECT_EQ(c.APIKey, "k");
}

}  // namespace
}  // namespace tessivane::recollo
