#include "internal/base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace tessivane::base {
namespace {

using std::chrono::milliseconds;

TEST(ManualSteadyClock, FiresDueTimersInOrderAndSkipsStopped) {
  ManualSteadyClock clock;
  std::vector<std::string> fired;
  auto start = clock.Now();
  clock.AfterFunc(milliseconds(30), [&] { fired.push_back("c"); });
  clock.AfterFunc(milliseconds(10), [&] {
    fired.push_back("a");
    // A timer armed while firing runs in the same advance when it falls due.
    clock.AfterFunc(milliseconds(5), [&] { fired.push_back("b"); });
  });
  auto stopped = clock.AfterFunc(milliseconds(20), [&] { fired.push_back("x"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());
  clock.Advance(milliseconds(29));
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(clock.Now() - start, milliseconds(29));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(RealSteadyClock, FiresOnItsOwnTaskAndStopPreventsTheCall) {
  auto clock = RealSteadyClock();
  std::atomic<int> prevented{0};
  auto t = clock->AfterFunc(std::chrono::hours(1), [&] { prevented = 1; });
  EXPECT_TRUE(t->Stop());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto fired = clock->AfterFunc(milliseconds(1), [cancel = cancel] { cancel(); });
  ASSERT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  EXPECT_FALSE(fired->Stop());
  EXPECT_EQ(prevented.load(), 0);
}

}  // namespace
}  // namespace tessivane::base
