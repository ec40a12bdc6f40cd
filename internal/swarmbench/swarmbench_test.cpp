#include "internal/swarmbench/swarmbench.h"

#include <gtest/gtest.h>

#include <set>

namespace tessivane::swarmbench {
namespace {

TEST(SwarmBenchTest, DifficultyOrder) {
  const auto& order = DifficultyOrder();
  EXPECT_GT(order.at("extra-hard"), order.at("hard"));
  EXPECT_LT(order.at("easy"), order.at("intermediate"));
  EXPECT_EQ(order.count("impossible"), 0u);
}

TEST(SwarmBenchTest, ChallengeTags) {
  for (const char* ok : {"swift-ui", "a1", "x", "a-b-c9"}) EXPECT_TRUE(IsChallengeTag(ok)) << ok;
  for (const char* bad : {"-ui", "ui-", "ui--x", "UI", "", "a b", "a_b"})
    EXPECT_FALSE(IsChallengeTag(bad)) << bad;
}

TEST(SwarmBenchTest, EveryMetricReadsItsOwnField) {
  // Give each counter a distinct value; every metric must read a distinct one.
  RunBehavior b{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const auto& metrics = runBehaviorMetrics();
  ASSERT_EQ(metrics.size(), 16u);
  std::set<int> seen;
  for (const auto& [name, read] : metrics) seen.insert(read(b));
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(metrics.find("max_failure_repeat")->second(b), 14);
  EXPECT_EQ(metrics.find("task_count")->second(b), 1);
  EXPECT_EQ(metrics.find("llm_calls")->second(b), 16);
  EXPECT_EQ(metrics.find("stuck_escalations")->second(b), 10);
}

}  // namespace
}  // namespace tessivane::swarmbench
