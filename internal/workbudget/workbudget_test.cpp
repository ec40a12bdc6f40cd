#include "internal/workbudget/workbudget.h"

#include <gtest/gtest.h>

#include <thread>

namespace tessivane::workbudget {
namespace {

TEST(WorkBudget, EnvironmentValues) {
  EXPECT_EQ(detail::envInt("4"), 4);
  for (const char* bad : {"", "0", "-4", "four", " 4", "4 ", "+4"})
    EXPECT_EQ(detail::envInt(bad), 0) << bad;
  EXPECT_EQ(detail::defaultCPUWorkers(8), 6);
  EXPECT_EQ(detail::defaultCPUWorkers(4), 2);
  EXPECT_EQ(detail::defaultCPUWorkers(1), 2);
}

TEST(WorkBudget, ClampAndDefaults) {
  int cpu = CPUWorkers();
  EXPECT_GE(cpu, 1);
  EXPECT_GE(NetworkWorkers(), 1);
  EXPECT_EQ(Clamp(0), cpu);
  EXPECT_EQ(Clamp(-3), cpu);
  EXPECT_EQ(Clamp(cpu + 1), cpu);
  EXPECT_EQ(Clamp(1), 1);
}

TEST(WorkBudget, SlotsAreTakenAndGivenBackOnce) {
  int cpu = CPUWorkers();
  std::vector<ReleaseFunc> held;
  for (int i = 0; i < cpu; ++i) {
    auto a = AcquireCPU(base::Context::Background());
    ASSERT_FALSE(a.Err);
    held.push_back(a.Release);
  }
  // All slots taken: a waiter with a cancelled context gets the error and a no-op release.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto blocked = AcquireCPU(ctx);
  canceller.join();
  ASSERT_TRUE(blocked.Err);
  EXPECT_TRUE(blocked.Err->Is(base::ContextCanceled()));
  blocked.Release();  // frees nothing

  // Releasing one slot twice frees one slot only.
  held[0]();
  held[0]();
  auto again = AcquireCPU(base::Context::Background());
  ASSERT_FALSE(again.Err);
  auto [ctx2, cancel2] = base::Context::WithCancel(base::Context::Background());
  cancel2();
  auto none = AcquireCPU(ctx2);
  EXPECT_TRUE(none.Err);
  again.Release();
  for (size_t i = 1; i < held.size(); ++i) held[i]();

  // A waiter without a context gets the slot once it is released.
  std::vector<ReleaseFunc> all;
  for (int i = 0; i < cpu; ++i) all.push_back(AcquireCPU(nullptr).Release);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    all[0]();
  });
  auto waited = AcquireCPU(nullptr);
  releaser.join();
  EXPECT_FALSE(waited.Err);
  waited.Release();
  for (size_t i = 1; i < all.size(); ++i) all[i]();
}

}  // namespace
}  // namespace tessivane::workbudget
