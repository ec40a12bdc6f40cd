// Concurrency helpers in the manner of Go: channels, wait groups, single flight, a weighted
// semaphore and an error group. Blocking calls take a Context and give up when it ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::base {

// The error of Send on a closed channel and of Recv on a closed, drained channel.
const Error& ChannelClosed();  // "channel closed"

// A FIFO channel shared between threads. With a capacity above zero, Send blocks only while the
// buffer is full. With capacity zero, Send blocks until a receiver is waiting for the value.
// Close lets receivers drain what was sent; afterwards Recv reports ChannelClosed().
template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends `value`, waiting for room. Fails with ChannelClosed() or the context's error.
  Status Send(const Context& ctx, T value) {
    std::optional<ContextCallback> wake;
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Fail(ChannelClosed());
      if (HasRoomLocked()) {
        items_.push_back(std::move(value));
        cv_.notify_all();
        return Ok();
      }
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      if (!wake) {
        lk.unlock();
        wake.emplace(ctx, [this] { Wake(); });
        lk.lock();
        continue;
      }
      cv_.wait(lk);
    }
  }

  // Sends without waiting; false when the channel is full (or, unbuffered, nobody waits to
  // receive) or closed.
  bool TrySend(T value) {
    std::lock_guard lk(mu_);
    if (closed_ || !HasRoomLocked()) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Receives the next value, waiting for one. Fails with ChannelClosed() once the channel is
  // closed and drained, or with the context's error. A value that is ready is returned even when
  // the context has ended.
  Result<T> Recv(const Context& ctx) {
    std::optional<ContextCallback> wake;
    std::unique_lock lk(mu_);
    for (;;) {
      if (!items_.empty()) return PopLocked();
      if (closed_) return Fail(ChannelClosed());
      if (auto err = ctx.Err()) return Fail(std::move(*err));
      if (!wake) {
        lk.unlock();
        wake.emplace(ctx, [this] { Wake(); });
        lk.lock();
        continue;
      }
      ++waiting_receivers_;
      cv_.notify_all();  // An unbuffered sender may now hand over its value.
      cv_.wait(lk);
      --waiting_receivers_;
    }
  }

  // Receives a value if one is ready; nullopt otherwise (use Closed() to tell why).
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Closes the channel: pending and later Sends fail, receivers drain the buffer. Idempotent;
  // returns false when it was already closed.
  bool Close() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    closed_ = true;
    cv_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Len() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  bool HasRoomLocked() const {
    if (cap_ > 0) return items_.size() < cap_;
    return waiting_receivers_ > items_.size();
  }
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }
  void Wake() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

// Waits for a collection of tasks (Go's sync.WaitGroup). Go(fn) also runs fn on a new thread
// that Wait joins.
namespace detail {

// The threads of a group's tasks. A thread whose task has finished is joined when the next task
// starts, so a long-lived group that rarely waits holds only the threads still running.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() { JoinAll(); }

  // Starts `fn` on a new thread.
  void Spawn(std::function<void()> fn);
  // Joins every thread; a task joining its own group is detached instead.
  void JoinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> running_;
  std::vector<std::thread::id> finished_;
};

}  // namespace detail

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  // Waits for everything still running.
  ~WaitGroup();

  void Add(int64_t delta);
  void Done() { Add(-1); }
  // Blocks until the counter is zero.
  void Wait();
  // Blocks until the counter is zero or the context ends.
  Status Wait(const Context& ctx);
  // Add(1), then runs `fn` on its own thread and calls Done when it returns.
  void Go(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
  detail::TaskThreads threads_;
};

// Suppresses duplicate work: concurrent Do calls with the same key share one run of `fn` and
// its result (Go's singleflight.Group). Once that run finishes, the next call runs again.
template <typename K, typename V>
class SingleFlight {
 public:
  // Runs `fn` for `key`, or waits for the run already in flight. `shared` (optional) is set to
  // whether the result was given to more than one caller.
  V Do(const K& key, const std::function<V()>& fn, bool* shared = nullptr) {
    std::unique_lock lk(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> c = it->second;
      ++c->dups;
      cv_.wait(lk, [&] { return c->value.has_value(); });
      if (shared) *shared = true;
      return *c->value;
    }
    auto c = std::make_shared<Call>();
    calls_.emplace(key, c);
    lk.unlock();
    V v = fn();
    lk.lock();
    c->value.emplace(std::move(v));
    if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    cv_.notify_all();
    if (shared) *shared = c->dups > 0;
    return *c->value;
  }

  // Makes the next Do for `key` run anew instead of joining the run in flight.
  void Forget(const K& key) {
    std::lock_guard lk(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    std::optional<V> value;
    int dups = 0;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<K, std::shared_ptr<Call>> calls_;
};

// A weighted counting semaphore (Go's semaphore.Weighted). Waiters are served in arrival order,
// so a large request is not starved by small ones.
class Semaphore {
 public:
  explicit Semaphore(int64_t size) : size_(size) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Acquires `n`, waiting as needed; on failure (the context's error) nothing is held.
  Status Acquire(const Context& ctx, int64_t n = 1);
  // Acquires `n` without waiting; false when not available at once.
  bool TryAcquire(int64_t n = 1);
  // Releases `n`; releasing more than is held is a programming error and aborts.
  void Release(int64_t n = 1);

 private:
  struct Waiter {
    int64_t n;
    bool ready = false;
  };
  void NotifyLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  const int64_t size_;
  int64_t cur_ = 0;
  std::list<Waiter*> waiters_;
};

// Runs tasks on their own threads and collects the first error (Go's errgroup.Group). When
// built with a parent context, context() is a derived context that is cancelled as soon as a task
// fails or Wait returns.
class ErrGroup {
 public:
  ErrGroup();
  explicit ErrGroup(const Context& parent);
  ErrGroup(const ErrGroup&) = delete;
  ErrGroup& operator=(const ErrGroup&) = delete;
  // Waits for every task.
  ~ErrGroup();

  // The group's context (Background() for a group without a parent).
  const Context& context() const { return ctx_; }

  // Caps how many tasks run at once; negative means no cap. Set it before the first Go.
  void SetLimit(int limit);
  // Starts `fn`, first waiting for a free slot when a limit is set.
  void Go(std::function<Status()> fn);
  // Starts `fn` only when a slot is free at once; false otherwise.
  bool TryGo(std::function<Status()> fn);
  // Waits for every task and returns the first error.
  Status Wait();

 private:
  void Start(std::function<Status()> fn);
  void Finish(Status s);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int limit_ = -1;
  int active_ = 0;
  std::optional<Error> err_;
  detail::TaskThreads threads_;
};

}  // namespace tessivane::base
