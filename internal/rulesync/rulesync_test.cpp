#include "internal/rulesync/rulesync.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/base/http_server.h"
#include "tessivane/rules/v1/rules.pb.h"

namespace tessivane::rulesync {
namespace {

namespace rulesv1 = ::tessivane::rules::v1;
using namespace std::chrono_literals;

base::ServerResponse proto(const google::protobuf::MessageLite& m) {
  base::ServerResponse r;
  r.headers.Set("Content-Type", "application/proto");
  r.body = m.SerializeAsString();
  return r;
}

base::ServerResponse connectError(int status, const std::string& code, const std::string& msg) {
  base::ServerResponse r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = R"({"code":")" + code + R"(","message":")" + msg + R"("})";
  return r;
}

// The back end's rules service on a loopback port.
class FakeRulesService {
 public:
  enum class BatchMode { kOk, kUnimplemented, kFail, kTooManyText };

  FakeRulesService() {
    const std::string prefix = "/tessivane.rules.v1.RulesService/";
    server_.Handle("POST", prefix + "UpsertRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      auths.push_back(req.headers.GetOr("Authorization", "<none>"));
      rulesv1::UpsertRulesRequest in;
      in.ParseFromString(req.body);
      for (const auto& r : in.rules()) stored[r.id()] = r;
      rulesv1::UpsertRulesResponse out;
      out.set_upserted(in.rules_size());
      return proto(out);
    });
    server_.Handle("POST", prefix + "ListRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::ListRulesRequest in;
      in.ParseFromString(req.body);
      lastList = in;
      rulesv1::ListRulesResponse out;
      for (const auto& [id, r] : stored)
        if ((!in.project_root().empty() && r.project_root() == in.project_root()) ||
            (!in.project_id().empty() && r.project_id() == in.project_id()))
          *out.add_rules() = r;
      return proto(out);
    });
    server_.Handle("POST", prefix + "DeleteRules", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::DeleteRulesRequest in;
      in.ParseFromString(req.body);
      batches.emplace_back(in.ids().begin(), in.ids().end());
      if (batchRateLimits > 0) {
        --batchRateLimits;
        base::ServerResponse r;
        r.status = 429;
        r.body = "slow down";
        return r;
      }
      if (okBatches > 0) {
        --okBatches;
        for (const auto& id : in.ids()) stored.erase(id);
        return proto(rulesv1::DeleteRulesResponse());
      }
      switch (batchMode) {
        case BatchMode::kUnimplemented:
          return connectError(501, "unimplemented", "batch delete not offered");
        case BatchMode::kFail:
          return connectError(500, "internal", "database down");
        case BatchMode::kTooManyText:
          return connectError(503, "unavailable", "Too Many Requests from you");
        case BatchMode::kOk:
          break;
      }
      for (const auto& id : in.ids()) stored.erase(id);
      return proto(rulesv1::DeleteRulesResponse());
    });
    server_.Handle("POST", prefix + "DeleteRule", [this](const base::ServerRequest& req) {
      std::lock_guard lk(mu_);
      rulesv1::DeleteRuleRequest in;
      in.ParseFromString(req.body);
      singles.push_back(in.id());
      if (singleRateLimits > 0) {
        --singleRateLimits;
        return connectError(429, "resource_exhausted", "429 rate limited");
      }
      stored.erase(in.id());
      return proto(rulesv1::DeleteRuleResponse());
    });
    EXPECT_TRUE(server_.Start());
  }
  std::string url() const { return server_.url(); }

  std::mutex mu_;
  std::map<std::string, rulesv1::Rule> stored;
  std::vector<std::string> auths;
  rulesv1::ListRulesRequest lastList;
  std::vector<std::vector<std::string>> batches;
  std::vector<std::string> singles;
  BatchMode batchMode = BatchMode::kOk;
  int batchRateLimits = 0;
  int okBatches = 0;  // batches answered normally before batchMode applies
  int singleRateLimits = 0;

 private:
  base::HttpServer server_;
};

std::vector<std::string> idList(int n, const std::string& prefix = "r") {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

class RuleSync : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = Dial(svc_.url() + "//", [this] { return token_; });
    ASSERT_TRUE(client_);
    client_->SetSleeper(&sleeper_);
  }
  FakeRulesService svc_;
  base::FakeSleeper sleeper_;
  std::string token_ = " tok ";
  std::shared_ptr<Client> client_;
};

TEST_F(RuleSync, UpsertListAndConversion) {
  data::ContractCheck c;
  c.ID = "c1";
  c.ProjectRoot = "/p";
  c.Text = "never panics";
  c.Position = 3;
  c.Enabled = true;
  c.Severity = 2;
  c.LineStart = 10;
  c.LineEnd = 12;
  c.Dismissal = "wontfix";
  c.Stale = true;
  c.ScopeName = "fn";
  c.DismissalReason = "why";
  data::ContractCheck zero;
  zero.ID = "c2";
  zero.ProjectRoot = "/p";
  client_->SyncUpsert(base::Context::Background(), {c, zero}, "uid-1");
  ASSERT_EQ(svc_.stored.size(), 2u);
  EXPECT_EQ(svc_.auths, std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(svc_.stored["c1"].project_id(), "uid-1");

  auto listed = client_->ListRules(base::Context::Background(), "/p");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 2u);
  data::ContractCheck want = c;
  want.Stale = false;
  want.ScopeName = "";
  want.DismissalReason = "";
  EXPECT_EQ((*listed)[0], want);
  EXPECT_EQ((*listed)[1], zero);
  EXPECT_TRUE(svc_.lastList.project_id().empty());

  auto byID = client_->ListRulesByProjectID(base::Context::Background(), "uid-1");
  ASSERT_TRUE(byID);
  EXPECT_EQ(byID->size(), 2u);
  EXPECT_TRUE(svc_.lastList.project_root().empty());

  // A zero-valued rule travels without its zero fields; the project identifier is not kept.
  auto r = ToRule("uid-2", zero);
  // id "c2", project_root "/p" and project_id "uid-2": each tag, length and text only.
  EXPECT_EQ(r.ByteSizeLong(), 4u + 4u + 8u);
  EXPECT_EQ(ToRule("uid-9", FromRule(r)).project_id(), "uid-9");

  token_ = "";
  client_->SyncUpsert(base::Context::Background(), {c}, "uid-1");
  EXPECT_EQ(svc_.auths.back(), "<none>");
}

TEST_F(RuleSync, BatchesOf200WithPausesBetween) {
  svc_.batchMode = FakeRulesService::BatchMode::kOk;
  auto ids = idList(450);
  ids.insert(ids.begin() + 5, "   ");
  client_->SyncDeleteBatch(base::Context::Background(), ids);
  ASSERT_EQ(svc_.batches.size(), 3u);
  EXPECT_EQ(svc_.batches[0].size(), 200u);
  EXPECT_EQ(svc_.batches[1].size(), 200u);
  EXPECT_EQ(svc_.batches[2].size(), 50u);
  EXPECT_EQ(svc_.batches[0][5], "r5");
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::chrono::nanoseconds>{120ms, 120ms}));

  svc_.batches.clear();
  client_->SyncDeleteBatch(base::Context::Background(), {" ", ""});
  EXPECT_TRUE(svc_.batches.empty());
}

TEST_F(RuleSync, RateLimitedBatchBacksOffThenIsSkipped) {
  svc_.batchRateLimits = 4;
  base::LogCapture logs;
  client_->SyncDeleteBatch(base::Context::Background(), idList(250));
  // Four attempts on the first chunk, then the next chunk is still tried.
  ASSERT_EQ(svc_.batches.size(), 5u);
  EXPECT_EQ(svc_.batches[4].size(), 50u);
  EXPECT_EQ(sleeper_.Sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 120ms}));
  EXPECT_NE(logs.Text().find("WARN rulesync: batch delete rate-limited, backing off count=200 "
                             "backoff=1s attempt=1"),
            std::string::npos)
      << logs.Text();
  EXPECT_EQ(logs.Text().find("tok"), std::string::npos);
}

TEST_F(RuleSync, OtherErrorsSkipTheChunkAtOnceButTooManyRequestsBacksOff) {
  svc_.batchMode = FakeRulesService::BatchMode::kFail;
  base::LogCapture logs;
  client_->SyncDeleteBatch(base::Context::Background(), idList(3));
  EXPECT_EQ(svc_.batches.size(), 1u);
  EXPECT_TRUE(sleeper_.Sleeps().empty());
  EXPECT_NE(logs.Text().find("rulesync: batch delete failed, skipping chunk "
                             "err=\"internal: database down\" count=3"),
            std::string::npos)
      << logs.Text();

  svc_.batches.clear();
  svc_.batchMode = FakeRulesService::BatchMode::kTooManyText;
  client_->SyncDeleteBatch(base::Context::Background(), idList(3));
  EXPECT_EQ(svc_.batches.size(), 4u);
}

TEST_F(RuleSync, UnimplementedSwitchesToSingleDeletesForTheRest) {
  auto ids = idList(450);
  for (const auto& id : ids) svc_.stored[id].set_id(id);
  // The first chunk is deleted; the second is refused as unimplemented.
  svc_.okBatches = 1;
  svc_.batchMode = FakeRulesService::BatchMode::kUnimplemented;
  svc_.singleRateLimits = 1;
  client_->SyncDeleteBatch(base::Context::Background(), ids);
  ASSERT_EQ(svc_.batches.size(), 2u);
  // Every identifier from the start of the refused chunk to the end of the list, the later
  // chunk's included, goes one by one; the first one was rate-limited once and retried.
  ASSERT_EQ(svc_.singles.size(), 251u);
  EXPECT_EQ(svc_.singles[0], "r200");
  EXPECT_EQ(svc_.singles[1], "r200");
  EXPECT_EQ(svc_.singles.back(), "r449");
  EXPECT_TRUE(svc_.stored.empty());
  auto sleeps = sleeper_.Sleeps();
  // The pause after the first chunk, the back-off, then a pause between single deletes.
  ASSERT_EQ(sleeps.size(), 1u + 1u + 249u);
  EXPECT_EQ(sleeps[0], 120ms);
  EXPECT_EQ(sleeps[1], 1s);
  EXPECT_EQ(sleeps[2], 120ms);
}

TEST_F(RuleSync, ContextEndingDuringBackoffStopsWithoutMore) {
  // A sleeper during whose wait the caller's context ends.
  struct CancellingSleeper : base::Sleeper {
    base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds) override {
      cancel();
      return base::Fail(*ctx.Err());
    }
    base::CancelFunc cancel;
  } sleeper;
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  sleeper.cancel = cancel;
  client_->SetSleeper(&sleeper);
  svc_.batchRateLimits = 10;
  client_->SyncDeleteBatch(ctx, idList(450));
  EXPECT_EQ(svc_.batches.size(), 1u);
}

TEST(RuleSyncAbsent, AbsentClientDoesNothing) {
  EXPECT_EQ(Dial("  ", nullptr), nullptr);
  Client absent;
  EXPECT_FALSE(absent.Enabled());
  absent.SyncDeleteBatch(base::Context::Background(), {"a"});
  auto listed = absent.ListRules(base::Context::Background(), "/p");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST(RuleSyncTransport, SharedTransportCarriesRequestsOnceInstalled) {
  FakeRulesService svc;
  struct Counting : connect::HTTPClient {
    base::Result<base::HttpResponse> Do(const base::Context& ctx,
                                        const base::HttpRequest& req) override {
      ++calls;
      return inner.Do(ctx, req);
    }
    base::HttpClient inner;
    std::atomic<int> calls{0};
  };
  auto shared = std::make_shared<Counting>();
  auto c = Dial(svc.url(), nullptr);
  ASSERT_TRUE(c->ListRules(base::Context::Background(), "/p"));
  UseSharedTransport(shared);
  ASSERT_TRUE(c->ListRules(base::Context::Background(), "/p"));
  UseSharedTransport(nullptr);
  ASSERT_TRUE(c->ListRules(base::Context::Background(), "/p"));
  EXPECT_EQ(shared->calls, 1);
}

}  // namespace
}  // namespace tessivane::rulesync
