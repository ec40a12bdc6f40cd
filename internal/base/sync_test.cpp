#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tessivane::base {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedSendRecvAndClose) {
  Channel<int> ch(2);
  Context bg = Context::Background();
  EXPECT_TRUE(ch.Send(bg, 1).has_value());
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // Full.
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());

  Status s = ch.Send(bg, 4);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ChannelClosed()));
  EXPECT_FALSE(ch.TrySend(5));

  // Closed channels drain in order, then report closed.
  EXPECT_EQ(ch.Recv(bg).value(), 1);
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_FALSE(ch.TryRecv().has_value());
  Result<int> r = ch.Recv(bg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ChannelClosed()));
  EXPECT_EQ(r.error().message(), "channel closed");
}

TEST(Channel, BlockedCallsEndWithContext) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 10ms);
  Status s = ch.Send(ctx, 2);  // Full until the deadline.
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ContextDeadlineExceeded()));
  cancel();

  Channel<int> empty(1);
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel2] { c(); });
  Result<int> r = empty.Recv(ctx2);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
}

TEST(Channel, CloseWakesBlockedReceiver) {
  Channel<std::string> ch(1);
  std::thread t([&] { ch.Close(); });
  Result<std::string> r = ch.Recv(Context::Background());
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ChannelClosed()));
}

TEST(Channel, UnbufferedHandsOverToWaitingReceiver) {
  Channel<int> ch;              // Capacity 0.
  EXPECT_FALSE(ch.TrySend(1));  // Nobody receives.
  std::thread receiver([&] {
    for (int want = 0; want < 100; ++want) EXPECT_EQ(ch.Recv(Context::Background()).value(), want);
  });
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(Context::Background(), i).has_value());
  receiver.join();
}

TEST(Channel, ManyProducersAndConsumers) {
  Channel<std::unique_ptr<int>> ch(4);  // Move-only values work.
  constexpr int kProducers = 4, kPerProducer = 200;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  {
    WaitGroup consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.Go([&] {
        while (auto v = ch.Recv(Context::Background())) {
          sum += **v;
          ++received;
        }
      });
    }
    WaitGroup producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.Go([&] {
        for (int i = 1; i <= kPerProducer; ++i)
          ASSERT_TRUE(ch.Send(Context::Background(), std::make_unique<int>(i)).has_value());
      });
    }
    producers.Wait();
    ch.Close();
    consumers.Wait();
  }
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  EXPECT_EQ(sum.load(), long{kProducers} * kPerProducer * (kPerProducer + 1) / 2);
}

// A service keeps one group for its background tasks and rarely waits on it: finished tasks must
// not keep their threads.
TEST(WaitGroup, FinishedTasksDoNotKeepTheirThreads) {
  // A thread that ended but was never joined keeps its stack mapped.
  auto mappings = [] {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
  };
  const size_t before = mappings();
  WaitGroup wg;
  for (int i = 0; i < 300; ++i) {
    std::latch ran(1);
    wg.Go([&] { ran.count_down(); });
    ran.wait();
  }
  EXPECT_LT(mappings(), before + 100);
  wg.Wait();
}

TEST(WaitGroup, WaitsForAddedWorkAndContext) {
  WaitGroup wg;
  wg.Add(2);
  std::atomic<int> done{0};
  std::thread a([&] {
    ++done;
    wg.Done();
  });
  std::thread b([&] {
    ++done;
    wg.Done();
  });
  wg.Wait();
  EXPECT_EQ(done.load(), 2);
  a.join();
  b.join();

  wg.Add(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5ms);
  Status s = wg.Wait(ctx);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ContextDeadlineExceeded()));
  wg.Done();
  EXPECT_TRUE(wg.Wait(Context::Background()).has_value());
  cancel();
}

TEST(SingleFlight, ConcurrentCallsShareOneRun) {
  SingleFlight<std::string, Result<int>> group;
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int joined = 0;

  auto fn = [&]() -> Result<int> {
    ++runs;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return 42;
  };
  std::vector<std::thread> callers;
  std::atomic<int> shared_count{0};
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] {
      bool shared = false;
      {
        std::lock_guard lk(mu);
        ++joined;
        cv.notify_all();
      }
      Result<int> r = group.Do("key", fn, &shared);
      EXPECT_EQ(r.value(), 42);
      if (shared) ++shared_count;
    });
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return joined == 5; });
  }
  // Give the callers time to join the run in flight; correctness holds either way, sharing is
  // what this checks when they do.
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  for (auto& t : callers) t.join();
  EXPECT_GE(runs.load(), 1);
  if (runs.load() == 1) {
    EXPECT_EQ(shared_count.load(), 5);
  }

  // After the run finished, the next call runs again; errors are shared values too.
  Result<int> err = group.Do("key", [] -> Result<int> { return Fail("boom"); });
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().message(), "boom");
}

TEST(Semaphore, AcquireReleaseAndTry) {
  Semaphore sem(3);
  Context bg = Context::Background();
  EXPECT_TRUE(sem.Acquire(bg, 2).has_value());
  EXPECT_TRUE(sem.TryAcquire());
  EXPECT_FALSE(sem.TryAcquire());
  sem.Release(3);
  EXPECT_TRUE(sem.TryAcquire(3));
  sem.Release(3);
}

TEST(Semaphore, WaitersServedInOrderAndCancellable) {
  Semaphore sem(2);
  Context bg = Context::Background();
  ASSERT_TRUE(sem.Acquire(bg, 2).has_value());

  // A cancelled waiter gives up and holds nothing.
  auto [ctx, cancel] = Context::WithTimeout(bg, 5ms);
  Status s = sem.Acquire(ctx, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ContextDeadlineExceeded()));
  cancel();

  // A big waiter at the front blocks smaller later requests.
  sem.Release(1);  // One free, the big request needs two.
  std::thread big([&] { EXPECT_TRUE(sem.Acquire(bg, 2).has_value()); });
  // Until the big request queues, a small one still fits; afterwards it must not jump ahead.
  while (sem.TryAcquire(1)) {
    sem.Release(1);
    std::this_thread::yield();
  }
  sem.Release(1);  // Now the big request gets both.
  big.join();
  EXPECT_FALSE(sem.TryAcquire(1));
  sem.Release(2);
  EXPECT_TRUE(sem.TryAcquire(2));
  sem.Release(2);

  auto [cancelled, cancel2] = Context::WithCancel(bg);
  cancel2();
  EXPECT_FALSE(sem.Acquire(cancelled, 1).has_value());
}

TEST(Semaphore, RequestLargerThanTheSemaphoreDoesNotBlockOthers) {
  Semaphore sem(2);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::thread doomed([&, c = ctx] {
    started = true;
    Status s = sem.Acquire(c, 3);  // can never be granted: ends only with its context
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), ContextCanceled()));
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(20ms);  // give it time to queue up, which it must not
  EXPECT_TRUE(sem.TryAcquire(2));
  sem.Release(2);
  auto [small, cancel_small] = Context::WithTimeout(Context::Background(), 10s);
  EXPECT_TRUE(sem.Acquire(small, 1).has_value());
  sem.Release(1);
  cancel();
  doomed.join();
}

TEST(Semaphore, AccountingSurvivesCancellationRaces) {
  Semaphore sem(3);
  std::atomic<int> held{0};
  WaitGroup wg;
  for (int t = 0; t < 6; ++t) {
    wg.Go([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto [ctx, cancel] = Context::WithCancel(Context::Background());
        if ((i + t) % 3 == 0) cancel();  // Some give up at once, some race with releases.
        std::thread canceller([c = cancel] { c(); });
        int64_t n = 1 + (i % 2);
        if (sem.Acquire(ctx, n)) {
          EXPECT_LE(held += static_cast<int>(n), 3);
          held -= static_cast<int>(n);
          sem.Release(n);
        }
        canceller.join();
      }
    });
  }
  wg.Wait();
  EXPECT_TRUE(sem.TryAcquire(3));  // Nothing leaked.
  sem.Release(3);
}

TEST(ErrGroup, FirstErrorCancelsContextAndIsReturned) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  ErrGroup g(parent);
  Context gctx = g.context();
  g.Go([] { return Ok(); });
  g.Go([] -> Status { return Fail("first"); });
  g.Go([gctx]() -> Status {
    gctx.Wait();  // Ends because a sibling failed.
    return Fail("second");
  });
  Status s = g.Wait();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "first");
  EXPECT_TRUE(gctx.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ErrGroup, SuccessAndLimit) {
  ErrGroup g(Context::Background());
  g.SetLimit(2);
  std::atomic<int> running{0}, peak{0}, total{0};
  for (int i = 0; i < 10; ++i) {
    g.Go([&] {
      int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(1ms);
      --running;
      ++total;
      return Ok();
    });
  }
  EXPECT_TRUE(g.Wait().has_value());
  EXPECT_EQ(total.load(), 10);
  EXPECT_LE(peak.load(), 2);
  EXPECT_TRUE(g.context().Done());  // Wait ends the derived context.

  ErrGroup plain;
  plain.SetLimit(1);
  std::mutex mu;
  std::unique_lock lk(mu);
  plain.Go([&] {
    std::lock_guard hold(mu);
    return Ok();
  });
  EXPECT_FALSE(plain.TryGo([] { return Ok(); }));
  lk.unlock();
  EXPECT_TRUE(plain.Wait().has_value());
  EXPECT_TRUE(plain.TryGo([] { return Ok(); }));
  EXPECT_TRUE(plain.Wait().has_value());
}

}  // namespace
}  // namespace tessivane::base
