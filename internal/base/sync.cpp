#include "internal/base/sync.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tessivane::base {

const Error& ChannelClosed() {
  static const Error* const e = new Error(Error::Sentinel("channel closed"));
  return *e;
}

// ---- WaitGroup ----

WaitGroup::~WaitGroup() {
  Wait();
}

void WaitGroup::Add(int64_t delta) {
  std::lock_guard lk(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("WaitGroup: negative counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0; });
  }
  threads_.JoinAll();
}

Status WaitGroup::Wait(const Context& ctx) {
  {
    ContextCallback wake(ctx, [this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ == 0 || ctx.Done(); });
    if (count_ != 0) return Fail(*ctx.Err());
  }
  threads_.JoinAll();
  return Ok();
}

void WaitGroup::Go(std::function<void()> fn) {
  Add(1);
  threads_.Spawn([this, fn = std::move(fn)] {
    fn();
    Done();
  });
}

// ---- TaskThreads ----

namespace detail {

void TaskThreads::Spawn(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (auto id : finished_) {
      auto it = std::find_if(running_.begin(), running_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it == running_.end()) continue;
      done.push_back(std::move(*it));
      running_.erase(it);
    }
    finished_.clear();
    running_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lk(mu_);
      finished_.push_back(std::this_thread::get_id());
    });
  }
  for (auto& t : done) t.join();
}

void TaskThreads::JoinAll() {
  // Tasks may start more tasks while we join, so repeat until none is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      threads.swap(running_);
      finished_.clear();
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else
        t.join();
    }
  }
}

}  // namespace detail

// ---- Semaphore ----

Status Semaphore::Acquire(const Context& ctx, int64_t n) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  // Declared before the lock so that it is unregistered after the lock is released: its
  // callback takes the lock, and unregistering waits for a running callback.
  std::optional<ContextCallback> wake;
  std::unique_lock lk(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return Ok();
  }
  if (n > size_) {
    // Never grantable: wait for the context without queueing, so the waiters behind it are not
    // held up by a request that is doomed to fail.
    lk.unlock();
    ctx.Wait();
    return Fail(*ctx.Err());
  }
  Waiter w{n};
  auto it = waiters_.insert(waiters_.end(), &w);
  lk.unlock();
  wake.emplace(ctx, [this] {
    std::lock_guard g(mu_);
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return w.ready || ctx.Done(); });
  if (w.ready) return Ok();
  bool front = waiters_.front() == &w;
  waiters_.erase(it);
  // Leaving the front may let the next waiters through.
  if (front && size_ > cur_) NotifyLocked();
  return Fail(*ctx.Err());
}

bool Semaphore::TryAcquire(int64_t n) {
  std::lock_guard lk(mu_);
  if (size_ - cur_ >= n && waiters_.empty()) {
    cur_ += n;
    return true;
  }
  return false;
}

void Semaphore::Release(int64_t n) {
  std::lock_guard lk(mu_);
  cur_ -= n;
  if (cur_ < 0) {
    std::fputs("Semaphore: released more than held\n", stderr);
    std::abort();
  }
  NotifyLocked();
}

void Semaphore::NotifyLocked() {
  bool any = false;
  while (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    if (size_ - cur_ < w->n) break;  // Strict order: the front waits for room first.
    cur_ += w->n;
    w->ready = true;
    waiters_.pop_front();
    any = true;
  }
  if (any) cv_.notify_all();
}

// ---- ErrGroup ----

ErrGroup::ErrGroup() : ctx_(Context::Background()) {}

ErrGroup::ErrGroup(const Context& parent) : ctx_(Context::Background()) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

ErrGroup::~ErrGroup() {
  (void)Wait();
}

void ErrGroup::SetLimit(int limit) {
  std::lock_guard lk(mu_);
  limit_ = limit;
}

void ErrGroup::Go(std::function<Status()> fn) {
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return limit_ < 0 || active_ < limit_; });
    ++active_;
  }
  Start(std::move(fn));
}

bool ErrGroup::TryGo(std::function<Status()> fn) {
  {
    std::lock_guard lk(mu_);
    if (limit_ >= 0 && active_ >= limit_) return false;
    ++active_;
  }
  Start(std::move(fn));
  return true;
}

void ErrGroup::Start(std::function<Status()> fn) {
  threads_.Spawn([this, fn = std::move(fn)] { Finish(fn()); });
}

void ErrGroup::Finish(Status s) {
  bool first_error = false;
  {
    std::lock_guard lk(mu_);
    if (!s && !err_) {
      err_ = std::move(s).error();
      first_error = true;
    }
    --active_;
    cv_.notify_all();
  }
  if (first_error && cancel_) cancel_();
}

Status ErrGroup::Wait() {
  threads_.JoinAll();
  if (cancel_) cancel_();
  std::lock_guard lk(mu_);
  if (err_) return Fail(*err_);
  return Ok();
}

}  // namespace tessivane::base
