#include <gtest/gtest.h>

#include "internal/agentloop/compact.h"
#include "internal/agentloop/engine_util_test.h"

namespace tessivane::agentloop {
namespace {

using testing::EngineFixture;

std::string Ledger(Engine& e) {
  auto v = e.BlackboardValue("flow:failures");
  return v.is_string() ? v.get<std::string>() : "";
}

TEST(FailureLedger, AppendsNumbersAndMarksRepeats) {
  EngineFixture f;
  auto e = *New(f.MakeConfig());
  e->SetBlackboard(promptProjectionKey("flow:failures"), "old projection");
  e->appendFailureLedger("test", "  assertion failed: want 3, got 2\n");
  EXPECT_EQ(Ledger(*e), "--- attempt 1 · test ---\nassertion failed: want 3, got 2");
  EXPECT_EQ(e->BlackboardValue(promptProjectionKey("flow:failures")), "");
  e->appendFailureLedger("lint", "assertion failed: want 3, got 2");  // another node: no repeat
  e->appendFailureLedger("test", "assertion failed: want 3, got 2");
  const auto blocks = splitFailureLedgerBlocks(Ledger(*e));
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1], "--- attempt 2 · lint ---\nassertion failed: want 3, got 2");
  EXPECT_TRUE(blocks[2].starts_with("--- attempt 3 · test ---\nREPEAT FAILURE (seen 2×): a previous "
                                    "attempt hit this exact failure"))
      << blocks[2];
  EXPECT_EQ(testing::Details(e->EventLog(), "repeat_failure").size(), 1u);
  EXPECT_TRUE(e->BlackboardValue("flow:last_failure_hash").get<std::string>().starts_with("test|"));
  // After a JSON round trip the counter is a floating number and still counts on.
  e->SetBlackboard("flow:failure_attempts", 3.0);
  e->appendFailureLedger("x", "other");
  EXPECT_NE(Ledger(*e).find("--- attempt 4 · x ---"), std::string::npos);
}

TEST(FailureLedger, Bounding) {
  std::string ledger;
  for (int i = 1; i <= 30; ++i)
    ledger += (i > 1 ? "\n" : "") + std::string("--- attempt ") + std::to_string(i) + " · n ---\n" +
              std::string(200, 'a' + i % 26);
  const std::string bounded = boundFailureLedger(ledger);
  EXPECT_TRUE(bounded.starts_with("…(earlier failures elided)…\n--- attempt "));
  const auto kept = splitFailureLedgerBlocks(bounded);
  size_t total = 0;
  for (const auto& b : kept) total += b.size() + 1;
  EXPECT_LE(total, 4000u);
  EXPECT_GT(total + kept.front().size() + 1, 4000u - kept.front().size());
  EXPECT_TRUE(kept.back().starts_with("--- attempt 30 "));

  const std::string huge = "--- attempt 1 · n ---\n" + std::string(10000, 'x');
  const std::string cut = boundFailureLedger(huge);
  EXPECT_EQ(cut.size(), 32u + 2000u + 23u + 2000u);
  EXPECT_NE(cut.find("\n…(middle elided)…\n"), std::string::npos);
  EXPECT_EQ(boundFailureLedger("short"), "short");
}

}  // namespace
}  // namespace tessivane::agentloop
