#include "internal/base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace tessivane::base {
namespace {

// One timer of the real clock: a detached task waits for the due time or Stop.
class realTimer : public Timer, public std::enable_shared_from_this<realTimer> {
 public:
  explicit realTimer(std::function<void()> fn) : fn_(std::move(fn)) {}

  void Start(Clock::time_point due) {
    std::thread([self = shared_from_this(), due] { self->Run(due); }).detach();
  }

  bool Stop() override {
    std::lock_guard lk(mu_);
    if (state_ != kPending) return false;
    state_ = kStopped;
    cv_.notify_all();
    return true;
  }

 private:
  enum State { kPending, kFired, kStopped };

  void Run(Clock::time_point due) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      while (state_ == kPending && Clock::now() < due) cv_.wait_until(lk, due);
      if (state_ != kPending) {
        fn_ = nullptr;
        return;
      }
      state_ = kFired;
      fn = std::move(fn_);
    }
    fn();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = kPending;
  std::function<void()> fn_;
};

class realClock : public SteadyClock {
 public:
  Clock::time_point Now() const override { return Clock::now(); }
  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override {
    auto t = std::make_shared<realTimer>(std::move(fn));
    t->Start(Clock::now() + std::max(d, std::chrono::nanoseconds(0)));
    return t;
  }
};

}  // namespace

std::shared_ptr<SteadyClock> RealSteadyClock() {
  static const std::shared_ptr<SteadyClock> clock = std::make_shared<realClock>();
  return clock;
}

struct ManualSteadyClock::Entry : Timer {
  ManualSteadyClock* clock = nullptr;
  Clock::time_point due;
  uint64_t seq = 0;
  bool done = false;
  std::function<void()> fn;

  bool Stop() override {
    std::lock_guard lk(clock->mu_);
    if (done) return false;
    done = true;
    fn = nullptr;
    return true;
  }
};

ManualSteadyClock::ManualSteadyClock() : now_(Clock::time_point{} + std::chrono::hours(1)) {}

Clock::time_point ManualSteadyClock::Now() const {
  std::lock_guard lk(mu_);
  return now_;
}

std::shared_ptr<Timer> ManualSteadyClock::AfterFunc(std::chrono::nanoseconds d,
                                                    std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->clock = this;
  e->fn = std::move(fn);
  std::lock_guard lk(mu_);
  e->due = now_ + std::max(d, std::chrono::nanoseconds(0));
  e->seq = ++seq_;
  entries_.push_back(e);
  return e;
}

void ManualSteadyClock::Advance(std::chrono::nanoseconds d) {
  Clock::time_point target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      std::erase_if(entries_, [](const auto& e) { return e->done; });
      auto next =
          std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            return a->due != b->due ? a->due < b->due : a->seq < b->seq;
          });
      if (next == entries_.end() || (*next)->due > target) {
        now_ = target;
        return;
      }
      if ((*next)->due > now_) now_ = (*next)->due;
      (*next)->done = true;
      fn = std::move((*next)->fn);
    }
    if (fn) fn();
  }
}

size_t ManualSteadyClock::Pending() const {
  std::lock_guard lk(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return !e->done; });
}

}  // namespace tessivane::base
