#include "internal/health/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tessivane::health {
namespace {

TEST(Breaker, OpensAtThresholdAndStopsCounting) {
  Breaker b(5);
  EXPECT_TRUE(b.Allow());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(b.Failure());
  EXPECT_TRUE(b.Allow());
  EXPECT_TRUE(b.Failure());
  EXPECT_FALSE(b.Allow());
  EXPECT_FALSE(b.Failure());
  auto s = b.State();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.consecutive, 5);
}

TEST(Breaker, SuccessRestartsTheCountButDoesNotClose) {
  Breaker b(5);
  for (int i = 0; i < 4; ++i) b.Failure();
  b.Success();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(b.Failure());
  EXPECT_TRUE(b.Allow());
  EXPECT_EQ(b.State().consecutive, 4);

  b.Failure();
  ASSERT_FALSE(b.Allow());
  b.Success();
  EXPECT_FALSE(b.Allow());
  EXPECT_EQ(b.State().consecutive, 0);

  b.Reset();
  EXPECT_TRUE(b.Allow());
  auto s = b.State();
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.consecutive, 0);
}

TEST(Breaker, ZeroValueOpensOnFirstFailure) {
  Breaker b;
  auto s = b.State();
  EXPECT_FALSE(s.open);
  EXPECT_EQ(s.consecutive, 0);
  EXPECT_TRUE(b.Failure());
  EXPECT_FALSE(b.Allow());
}

TEST(Breaker, ExactlyOneConcurrentFailureReportsOpening) {
  for (int round = 0; round < 20; ++round) {
    Breaker b(3);
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        for (int j = 0; j < 4; ++j)
          if (b.Failure()) opened.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_FALSE(b.Allow());
  }
}

}  // namespace
}  // namespace tessivane::health
