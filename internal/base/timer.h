// Timers on a replaceable monotonic clock (Go's time.AfterFunc): the real clock runs each timer
// on a task of its own; the manual clock of tests fires due timers when it is advanced.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"

namespace tessivane::base {

// A pending call. Stop prevents the call when it has not started; it never waits for a call
// already under way.
class Timer {
 public:
  virtual ~Timer() = default;
  // True when the call was prevented, false when it had already started or been stopped.
  virtual bool Stop() = 0;
};

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual Clock::time_point Now() const = 0;
  // Calls `fn` once, `d` from now (at once for zero or less), on a task of the clock's. The
  // call holds `fn` and what it captures until it returns.
  virtual std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d,
                                           std::function<void()> fn) = 0;
};

// The process's monotonic clock.
std::shared_ptr<SteadyClock> RealSteadyClock();

// A clock that moves only when told; Advance runs the timers that fall due, in due order, on the
// advancing thread, without holding the clock's lock. Thread-safe; it must outlive its timers.
class ManualSteadyClock : public SteadyClock {
 public:
  ManualSteadyClock();
  Clock::time_point Now() const override;
  std::shared_ptr<Timer> AfterFunc(std::chrono::nanoseconds d, std::function<void()> fn) override;
  void Advance(std::chrono::nanoseconds d);
  // Timers neither fired nor stopped.
  size_t Pending() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  Clock::time_point now_;
  uint64_t seq_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tessivane::base
