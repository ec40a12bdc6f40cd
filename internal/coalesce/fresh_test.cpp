#include "internal/coalesce/fresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessivane::coalesce {
namespace {

// A gate a load blocks on until the test opens it.
struct Gate {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  void Open() { p.set_value(); }
  void Wait() const { f.wait(); }
};

template <typename T>
void WaitUntilWaiting(const Fresh<T>& fresh, const std::string& key, int n) {
  while (fresh.Waiting(key) != n) std::this_thread::yield();
}

TEST(Fresh, SingleCallerLoadsOnItsOwnThreadAndLeavesKeyIdle) {
  Fresh<std::string> fresh;
  std::thread::id loader;
  auto r = fresh.Do("k", [&]() -> base::Result<std::string> {
    loader = std::this_thread::get_id();
    return "v";
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "v");
  EXPECT_EQ(loader, std::this_thread::get_id());
  EXPECT_EQ(fresh.Waiting("k"), 0);
  EXPECT_EQ(fresh.Waiting("unknown"), 0);
}

TEST(Fresh, CallersDuringALoadShareOneFollowUpAndLaterCallersQueueAThird) {
  Fresh<std::string> fresh;
  std::atomic<int> loads{0};
  Gate first, second, secondStarted, third;

  std::thread t0([&] {
    auto r = fresh.Do("k", [&]() -> base::Result<std::string> {
      ++loads;
      first.Wait();
      return "load0";
    });
    EXPECT_EQ(r.value_or("error"), "load0");
  });
  while (loads.load() == 0) std::this_thread::yield();

  // Five callers arrive one after the other while the first load runs.
  std::vector<std::thread> callers;
  std::vector<std::string> results(5);
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&, i] {
      auto r = fresh.Do("k", [&, i]() -> base::Result<std::string> {
        ++loads;
        secondStarted.Open();
        second.Wait();
        return "followup-of-" + std::to_string(i);
      });
      results[i] = r.value_or("error");
    });
    WaitUntilWaiting(fresh, "k", i + 1);
  }
  EXPECT_EQ(fresh.Waiting("k"), 5);

  first.Open();
  t0.join();
  secondStarted.Wait();  // the follow-up runs in the background now
  EXPECT_EQ(fresh.Waiting("k"), 0);

  // A caller arriving now must not get the follow-up's result.
  std::string late;
  std::thread lateCaller([&] {
    auto r = fresh.Do("k", [&]() -> base::Result<std::string> {
      ++loads;
      third.Wait();
      return "load2";
    });
    late = r.value_or("error");
  });
  WaitUntilWaiting(fresh, "k", 1);
  second.Open();
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "followup-of-0");

  third.Open();
  lateCaller.join();
  EXPECT_EQ(late, "load2");
  EXPECT_EQ(loads.load(), 3);
  EXPECT_EQ(fresh.Waiting("k"), 0);
}

TEST(Fresh, ErrorsAndThrownFailuresReachEveryWaiter) {
  Fresh<int> fresh;
  Gate first, started;
  std::thread t0([&] {
    auto r = fresh.Do("k", [&]() -> base::Result<int> {
      started.Open();
      first.Wait();
      return base::Fail("first failed");
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "first failed");
  });
  started.Wait();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      auto r = fresh.Do("k", []() -> base::Result<int> { throw std::runtime_error("boom"); });
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "coalesce: load panicked: boom");
    });
    WaitUntilWaiting(fresh, "k", i + 1);
  }
  first.Open();
  t0.join();
  for (auto& t : waiters) t.join();

  auto r = fresh.Do("k", []() -> base::Result<int> { return 7; });
  EXPECT_EQ(r.value_or(-1), 7);
}

TEST(Fresh, DifferentKeysDoNotWaitOnEachOther) {
  Fresh<int> fresh;
  Gate blockA, startedA;
  std::thread a([&] {
    auto r = fresh.Do("a", [&]() -> base::Result<int> {
      startedA.Open();
      blockA.Wait();
      return 1;
    });
    EXPECT_EQ(r.value_or(-1), 1);
  });
  startedA.Wait();
  auto b = fresh.Do("b", []() -> base::Result<int> { return 2; });
  EXPECT_EQ(b.value_or(-1), 2);
  EXPECT_EQ(fresh.Waiting("a"), 0);
  blockA.Open();
  a.join();
}

}  // namespace
}  // namespace tessivane::coalesce
