#include "internal/guardian/audit/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/base/log.h"
#include "internal/base/temp_dir.h"

namespace tessivane::guardian::audit {

struct LoggerTestPeer {
  static std::mutex& drain(Logger& l) { return l.drainMu_; }
};

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

base::Context bg() {
  return base::Context::Background();
}

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = data::DB::Open(dir_.Join("central.db"));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    logger_ = std::make_unique<Logger>(db_);
    ASSERT_TRUE(logger_->EnsureSchema());
    ASSERT_TRUE(logger_->EnsureSchema());  // idempotent
  }

  int64_t count() {
    auto rows = db_->QueryRow("SELECT COUNT(*) FROM tessivane_guardian_audit");
    return rows ? rows->Int64(0) : -1;
  }

  // Captures the log lines written while it lives.
  struct LogCapture {
    LogCapture() {
      id = base::AddLogSink([this](std::string_view line) {
        std::lock_guard lk(mu);
        lines.emplace_back(line);
      });
    }
    ~LogCapture() { base::RemoveLogSink(id); }
    std::string all() {
      std::lock_guard lk(mu);
      std::string out;
      for (const auto& l : lines) out += l + "\n";
      return out;
    }
    uint64_t id;
    std::mutex mu;
    std::vector<std::string> lines;
  };

  base::TempDir dir_;
  data::DBHandle db_;
  std::unique_ptr<Logger> logger_;
};

TEST_F(AuditTest, AppendAndList) {
  ASSERT_TRUE(logger_->Append(bg(), "llm.request"));
  ASSERT_TRUE(logger_->Append(bg(), "tool.preflight", {{"tool", "bash"}, {"n", 2}}));
  auto events = logger_->List(bg(), 10);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  for (const auto& e : *events) {
    EXPECT_THAT(e.ID, MatchesRegex("evt_[0-9a-f]{24}"));
    EXPECT_NE(e.CreatedAt, base::Time{});
  }
  auto stored = db_->QueryRow(
      "SELECT payload, created_at FROM tessivane_guardian_audit WHERE type = 'llm.request'");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Text(0), "{}");
  // Fixed-width times: nine fraction digits.
  EXPECT_THAT(stored->Text(1), MatchesRegex("[0-9-]{10}T[0-9:]{8}\\.[0-9]{9}Z"));
  auto withPayload = std::find_if(events->begin(), events->end(),
                                  [](const Event& e) { return e.Type == "tool.preflight"; });
  ASSERT_NE(withPayload, events->end());
  EXPECT_EQ(withPayload->Payload, (base::Json{{"tool", "bash"}, {"n", 2}}));

  auto bad = logger_->Append(bg(), "x", base::Json::array({1}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("guardian/audit: marshal payload: "));
}

TEST_F(AuditTest, ListOrderAndBrokenRows) {
  // Stored times written with fixed-width fractions sort as text.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a", "2024-01-01T00:00:01.000000000Z"},
      {"b", "2024-01-01T00:00:01.500000000Z"},
      {"c", "2024-01-01T00:00:02.000000000Z"},
  };
  for (const auto& [id, at] : rows) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO tessivane_guardian_audit VALUES (?, 't', 'not json', ?)", id, at));
  }
  ASSERT_TRUE(db_->Exec("INSERT INTO tessivane_guardian_audit VALUES ('d', 't', '[1]', 'soon')"));
  auto events = logger_->List(bg(), 3);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].ID, "d");
  EXPECT_EQ((*events)[0].CreatedAt, base::Time{});
  EXPECT_EQ((*events)[1].ID, "c");
  EXPECT_EQ((*events)[2].ID, "b");
  for (const auto& e : *events) EXPECT_EQ(e.Payload, base::Json::object());
}

TEST_F(AuditTest, ListLimits) {
  base::Context deferred = WithDeferredAppend(bg());
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(logger_->Append(deferred, "bulk"));
  // Listing flushes the queue first.
  const std::vector<std::pair<int, size_t>> cases = {{0, 100},     {5000, 100}, {-1, 100},
                                                     {1000, 1000}, {1, 1},      {7, 7}};
  for (const auto& [limit, want] : cases) {
    auto events = logger_->List(bg(), limit);
    ASSERT_TRUE(events);
    EXPECT_EQ(events->size(), want) << limit;
  }
}

TEST_F(AuditTest, DeferredOverflowIsCountedAndLogged) {
  LogCapture logs;
  base::Context deferred = WithDeferredAppend(bg());
  {
    // Holding the drain lock keeps the writer from taking anything.
    std::lock_guard hold(LoggerTestPeer::drain(*logger_));
    for (size_t i = 0; i < kMaxPending + 1; ++i) {
      ASSERT_TRUE(logger_->Append(deferred, "burst", {{"i", i}}));
    }
    EXPECT_EQ(count(), 0);
  }
  logger_->Flush();
  EXPECT_EQ(count(), int64_t(kMaxPending));
  EXPECT_THAT(logs.all(),
              HasSubstr("[guardian] audit: dropped 1 deferred events while the writer was behind"));
}

TEST_F(AuditTest, FailedBatchIsLogged) {
  LogCapture logs;
  ASSERT_TRUE(db_->Exec("DROP TABLE tessivane_guardian_audit"));
  // An immediate append reports the failure, a deferred one only logs it.
  EXPECT_FALSE(logger_->Append(bg(), "now"));
  {
    // Both rows go in one batch.
    std::lock_guard hold(LoggerTestPeer::drain(*logger_));
    ASSERT_TRUE(logger_->Append(WithDeferredAppend(bg()), "later"));
    ASSERT_TRUE(logger_->Append(WithDeferredAppend(bg()), "later"));
  }
  logger_->Flush();
  EXPECT_THAT(logs.all(), HasSubstr("[guardian] audit: 2 deferred events not recorded: "));
}

TEST(Audit, WithoutDatabase) {
  Logger none(nullptr);
  EXPECT_TRUE(none.Append(bg(), "x", {{"a", 1}}));
  EXPECT_TRUE(none.Append(WithDeferredAppend(bg()), "x"));
  auto events = none.List(bg(), 10);
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());
  EXPECT_EQ(none.EnsureSchema().error().message(), "guardian/audit: db not wired");
}

TEST_F(AuditTest, StoredTimesHaveFixedWidth) {
  base::FakeClock clock(base::Time(std::chrono::seconds(1700000000)));
  Logger logger(db_, clock);
  ASSERT_TRUE(logger.Append(bg(), "whole"));
  clock.Advance(std::chrono::milliseconds(250));
  ASSERT_TRUE(logger.Append(WithDeferredAppend(bg()), "quarter"));
  logger.Flush();
  auto rows = db_->Query("SELECT created_at FROM tessivane_guardian_audit ORDER BY created_at");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  while (rows->Next().value_or(false)) got.push_back(rows->Text(0));
  EXPECT_EQ(got, (std::vector<std::string>{"2023-11-14T22:13:20.000000000Z",
                                           "2023-11-14T22:13:20.250000000Z"}));
}

TEST(Audit, EventJSON) {
  Event e{"evt_1", "t", {{"k", "v"}}, base::Time{}};
  EXPECT_EQ(base::Marshal(ToJSON(e)).value(),
            R"({"id":"evt_1","type":"t","payload":{"k":"v"},"createdAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tessivane::guardian::audit
