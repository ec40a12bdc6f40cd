#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.GetDeadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_TRUE(SleepContext(bg, 1ms).has_value());
}

TEST(Context, CancelEndsContextAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());

  cancel();
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.Done());
    ASSERT_TRUE(c.Err().has_value());
    EXPECT_TRUE(Is(*c.Err(), ContextCanceled()));
    EXPECT_EQ(c.Err()->message(), "context canceled");
    EXPECT_TRUE(c.WaitFor(1h));
  }
  cancel();  // Idempotent.
  cancel_child();
  cancel_grandchild();
}

TEST(Context, CancellingChildLeavesParentRunning) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(Is(*parent.Err(), ContextDeadlineExceeded()));
  auto [child, cancel_child] = Context::WithCancel(parent);
  ASSERT_TRUE(child.Done());
  // A child takes its parent's reason.
  EXPECT_TRUE(Is(*child.Err(), ContextDeadlineExceeded()));
  cancel();
  cancel_child();
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  std::thread::id fired_on;
  ContextCallback cb(ctx, [&] {
    std::lock_guard lk(mu);
    fired = true;
    fired_on = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return fired; });
  EXPECT_NE(fired_on, std::this_thread::get_id());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ContextDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->message(), "context deadline exceeded");
  cancel();
  // Cancelling after the deadline keeps the first reason.
  EXPECT_TRUE(Is(*ctx.Err(), ContextDeadlineExceeded()));
}

TEST(Context, DeadlineIsEarliestOfChain) {
  auto now = Clock::now();
  auto [parent, cancel] = Context::WithDeadline(Context::Background(), now + 1h);
  auto [later, cancel_later] = Context::WithDeadline(parent, now + 2h);
  auto [sooner, cancel_sooner] = Context::WithDeadline(parent, now + 30min);
  auto [plain, cancel_plain] = Context::WithCancel(parent);
  EXPECT_EQ(parent.GetDeadline(), now + 1h);
  EXPECT_EQ(later.GetDeadline(), now + 1h);
  EXPECT_EQ(sooner.GetDeadline(), now + 30min);
  EXPECT_EQ(plain.GetDeadline(), now + 1h);
  cancel_sooner();
  EXPECT_FALSE(parent.Done());
  cancel();
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(Is(*later.Err(), ContextCanceled()));
  cancel_later();
  cancel_plain();
}

TEST(Context, HugeTimeoutMeansNoDeadline) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.GetDeadline().has_value());
  cancel();
}

TEST(Context, ManyDeadlinesFireInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<std::pair<Context, CancelFunc>> ctxs;
  // Far enough ahead that every context and callback is registered before the first deadline,
  // even on a loaded machine: a deadline that passes during registration ends its context on
  // this thread, which would race with the timer.
  auto start = Clock::now() + 100ms;
  // Registered out of order; the timer must still end them by deadline.
  for (int i : {3, 1, 4, 0, 2}) {
    ctxs.push_back(Context::WithDeadline(Context::Background(), start + i * 5ms));
    ctxs.back().first.OnDone([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
      cv.notify_all();
    });
  }
  // Done is set before callbacks run, so wait for the callbacks themselves.
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return order.size() == 5; });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto& [c, cancel] : ctxs) cancel();
}

TEST(Context, CallbacksRunOnceInRegistrationOrder) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::vector<int> calls;
  ctx.OnDone([&] { calls.push_back(1); });
  uint64_t removed = ctx.OnDone([&] { calls.push_back(99); });
  ctx.OnDone([&] { calls.push_back(2); });
  ctx.Unregister(removed);
  cancel();
  cancel();
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  // Registering on an ended context runs at once, on this thread.
  ctx.OnDone([&] { calls.push_back(3); });
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST(Context, CallbackMayUnregisterItselfAndCancelOthers) {
  auto [a, cancel_a] = Context::WithCancel(Context::Background());
  auto [b, cancel_b] = Context::WithCancel(Context::Background());
  uint64_t token = 0;
  token = a.OnDone([&, cancel_b = cancel_b] {
    a.Unregister(token);  // Must not deadlock on itself.
    cancel_b();
  });
  cancel_a();
  EXPECT_TRUE(b.Done());
}

TEST(Context, ContextCallbackGuardStopsCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    ContextCallback cb(ctx, [&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, ConcurrentCancelAndUnregister) {
  // Every callback runs at most once and never after its guard is gone.
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, parent = parent] {
        for (int j = 0; j < 20; ++j) {
          auto [child, cancel_child] = Context::WithCancel(parent);
          auto alive = std::make_shared<std::atomic<bool>>(true);
          {
            ContextCallback cb(child, [&calls, alive] {
              EXPECT_TRUE(alive->load());
              calls.fetch_add(1);
            });
            if (j % 3 == 0) cancel_child();
          }
          alive->store(false);
          if (j % 2 == 0) cancel_child();
        }
      });
    }
    std::thread canceller([cancel = cancel] { cancel(); });
    for (auto& t : threads) t.join();
    canceller.join();
    EXPECT_TRUE(parent.Done());
  }
}

TEST(Context, SleepContext) {
  EXPECT_TRUE(SleepContext(Context::Background(), 0ms).has_value());

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([cancel = cancel] { cancel(); });
  Status s = SleepContext(ctx, 1h);
  t.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ContextCanceled()));

  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 5ms);
  Status s2 = SleepContext(timed, 1h);
  ASSERT_FALSE(s2.has_value());
  EXPECT_TRUE(Is(s2.error(), ContextDeadlineExceeded()));
  cancel_timed();
}

TEST(Context, DroppedChildrenDoNotAccumulateOnParent) {
  // Children that are dropped without cancelling detach themselves from the parent; the parent's
  // cancel then has nothing of theirs to run. Checked under ASan for leaks and use-after-free.
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
    (void)child;
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace tessivane::base

namespace tessivane::base {
namespace {

TEST(Context, ValuesFollowTheChain) {
  static const int keyA = 0, keyB = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context a = Context::WithValue(parent, &keyA, std::make_shared<const int>(1));
  auto [child, cancelChild] = Context::WithTimeout(a, std::chrono::hours(1));
  Context b = Context::WithValue(child, &keyB, std::make_shared<const int>(2));
  Context shadow = Context::WithValue(b, &keyA, std::make_shared<const int>(3));

  EXPECT_EQ(*std::static_pointer_cast<const int>(b.Value(&keyA)), 1);
  EXPECT_EQ(*std::static_pointer_cast<const int>(b.Value(&keyB)), 2);
  EXPECT_EQ(*std::static_pointer_cast<const int>(shadow.Value(&keyA)), 3);
  EXPECT_EQ(a.Value(&keyB), nullptr);
  EXPECT_EQ(Context::Background().Value(&keyA), nullptr);
  // A value context ends with its parent.
  cancel();
  EXPECT_TRUE(a.Done());
  EXPECT_TRUE(b.Done());
  cancelChild();
}

TEST(ContextTest, WithoutCancelKeepsValuesAndOutlivesItsParent) {
  static const char key = 0;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  Context valued = Context::WithValue(parent, &key, std::make_shared<const int>(7));
  Context detached = Context::WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err().has_value());
  EXPECT_EQ(*std::static_pointer_cast<const int>(detached.Value(&key)), 7);
}

}  // namespace
}  // namespace tessivane::base
