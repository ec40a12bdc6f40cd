#include "internal/cloudsync/engine.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/temp_dir.h"

namespace tessivane::cloudsync {
namespace {

data::ContractCheck rule(std::string id, std::string text) {
  data::ContractCheck c;
  c.ID = std::move(id);
  c.ProjectRoot = "/p";
  c.Kind = "rule";
  c.Text = std::move(text);
  c.Enabled = true;
  c.DismissalRunID = "run-1";
  c.DismissalReason = "noise";
  return c;
}

std::vector<std::string> keysOf(const std::vector<QueuedItem>& items) {
  std::vector<std::string> out;
  for (const auto& q : items) out.push_back(q.Value.Op + ":" + q.Value.Key);
  return out;
}

class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = Engine::Open(dir_.Join("outbox.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
  }
  base::TempDir dir_{"cloudsync-"};
  std::shared_ptr<Engine> engine_;
};

TEST_F(Outbox, RulesAreQueuedOnceUntilTheirContentChanges) {
  auto a = rule("a", "never panics");
  ASSERT_TRUE(engine_->EnqueueRules("uid", {a, rule(" ", "blank id"), rule("b", "x")},
                                    {"d1", " d1 ", "", "d2"}, true));
  EXPECT_EQ(engine_->Kicks(), 1);
  auto q = engine_->Queued(kRulesDomain);
  ASSERT_TRUE(q);
  EXPECT_EQ(keysOf(*q),
            (std::vector<std::string>{"upsert:a", "upsert:b", "delete:d1", "delete:d2"}));
  // The payload is the rule's JSON without the dismissal run id and reason.
  auto doc = base::DecodeStrict((*q)[0].Value.Payload);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value("text", ""), "never panics");
  EXPECT_FALSE(doc->contains("dismissalRunId"));
  EXPECT_FALSE(doc->contains("dismissalReason"));
  EXPECT_EQ((*q)[0].Value.DedupeHash, base::Sha256Hex((*q)[0].Value.Payload));
  EXPECT_EQ((*q)[2].Value.DedupeHash, "delete:d1");
  EXPECT_EQ((*q)[0].Value.ProjectUID, "uid");

  // Delivered content is not queued again; changed content is, and replaces nothing else.
  std::vector<int64_t> ids;
  for (const auto& i : *q) ids.push_back(i.ID);
  ASSERT_TRUE(engine_->MarkDelivered(ids));
  auto n = engine_->RepushRules("uid", {a, rule("b", "y")});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(engine_->EnqueueRules("uid", {}, {"d1"}, false));
  EXPECT_EQ(engine_->Kicks(), 1);
  q = engine_->Queued(kRulesDomain);
  EXPECT_EQ(keysOf(*q), (std::vector<std::string>{"upsert:b"}));
  // A newer version of a queued rule replaces it.
  ASSERT_TRUE(engine_->EnqueueRules("uid", {rule("b", "z")}, {}, false));
  q = engine_->Queued(kRulesDomain);
  ASSERT_EQ(q->size(), 1u);
  EXPECT_NE((*q)[0].Value.Payload.find("\"z\""), std::string::npos);

  // Forgetting the delivery record sends the same content again.
  engine_->ForgetRuleFingerprints("uid", {"a"});
  n = engine_->RepushRules("uid", {a});
  EXPECT_EQ(*n, 1);
}

TEST_F(Outbox, RejectedRulesAreRetriedWhenStillPresent) {
  ASSERT_TRUE(engine_->EnqueueRules("uid", {rule("keep", "k"), rule("gone", "g")}, {"del"}, true));
  ASSERT_TRUE(engine_->EnqueueRules("other", {rule("keep", "k")}, {}, true));
  auto q = engine_->Queued(kRulesDomain);
  std::vector<int64_t> ids;
  for (const auto& i : *q)
    if (i.Value.ProjectUID == "uid") ids.push_back(i.ID);
  ASSERT_TRUE(engine_->Reject(ids, "invalid rule"));
  EXPECT_EQ(engine_->Dead(kRulesDomain)->size(), 3u);
  auto dead = engine_->Dead(kRulesDomain);
  EXPECT_EQ((*dead)[0].Reason, "invalid rule");

  auto moved = engine_->RetryDeadRules("uid", {"keep"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 2);
  EXPECT_TRUE(engine_->Dead(kRulesDomain)->empty());
  std::vector<std::string> uidKeys;
  auto queued = engine_->Queued(kRulesDomain);
  for (const auto& i : *queued)
    if (i.Value.ProjectUID == "uid") uidKeys.push_back(i.Value.Op + ":" + i.Value.Key);
  EXPECT_EQ(uidKeys, (std::vector<std::string>{"upsert:keep", "delete:del"}));
}

TEST_F(Outbox, FlushDrainsRulesThroughTheSenderAndBacksOffOnFailure) {
  auto clock = std::chrono::steady_clock::now();
  engine_->SetClock([&] { return clock; });
  std::vector<std::string> sent;
  bool fail = true;
  engine_->SetSender(
      [&](const base::Context&, const std::vector<QueuedItem>& items) -> base::Status {
        if (fail) return base::Fail("back end unavailable");
        for (const auto& i : items) sent.push_back(i.Value.Key);
        return base::Ok();
      });
  ASSERT_TRUE(engine_->EnqueueRules("uid", {rule("a", "1")}, {}, true));
  engine_->EnqueueItem("uid", "verify_functions", "sym", "{}", false);
  engine_->EnqueueItem("", "verify_functions", "sym", "{}", false);  // ignored

  base::LogCapture logs;
  engine_->FlushRulesBrief(base::Context::Background());
  EXPECT_TRUE(engine_->BackingOff(kRulesDomain));
  fail = false;
  engine_->FlushRulesBrief(base::Context::Background());  // still backing off
  EXPECT_TRUE(sent.empty());
  clock += std::chrono::seconds(3);
  engine_->FlushRulesBrief(base::Context::Background());
  EXPECT_EQ(sent, std::vector<std::string>{"a"});
  EXPECT_EQ(*engine_->QueuedCount(kRulesDomain), 0);
  // Only the rules domain is flushed.
  auto items = engine_->Queued(kSyncItemsDomain);
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ((*items)[0].Value.Collection, "verify_functions");
  EXPECT_EQ((*items)[0].Attempts, 0);
  // Offline, nothing is sent.
  engine_->SetOnline(false);
  ASSERT_TRUE(engine_->EnqueueRules("uid", {rule("b", "2")}, {}, true));
  engine_->FlushRulesBrief(base::Context::Background());
  EXPECT_EQ(sent, std::vector<std::string>{"a"});
}

TEST_F(Outbox, QueuedItemsSurviveReopening) {
  ASSERT_TRUE(engine_->EnqueueRules("uid", {rule("a", "1")}, {}, false));
  engine_.reset();
  auto again = Engine::Open(dir_.Join("outbox.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->QueuedCount(kRulesDomain), 1);
  EXPECT_FALSE(Current());
  Install(*again);
  EXPECT_EQ(Current(), *again);
  Install(nullptr);
}

}  // namespace
}  // namespace tessivane::cloudsync
