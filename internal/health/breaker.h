// A lock-free circuit breaker: counts consecutive failures, opens at a threshold and stays open
// until its owner resets it. There is no timer and no half-open state.
#pragma once

#include <atomic>
#include <cstdint>

namespace tessivane::health {

// A snapshot of a breaker; the two values are read one after the other, not as one pair.
struct BreakerState {
  bool open = false;
  int64_t consecutive = 0;
};

class Breaker {
 public:
  // A closed breaker with threshold 0: it opens on its first failure.
  Breaker() = default;
  explicit Breaker(int64_t threshold) : threshold_(threshold) {}

  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // True while the breaker is closed.
  bool Allow() const { return !open_.load(); }

  // Clears the failure count. An open breaker stays open.
  void Success() { consecutive_.store(0); }

  // Records a failure; true only for the one call that opened the breaker. An open breaker
  // counts nothing more.
  bool Failure() {
    if (open_.load()) return false;
    const int64_t n = consecutive_.fetch_add(1) + 1;
    if (n < threshold_) return false;
    bool expected = false;
    return open_.compare_exchange_strong(expected, true);
  }

  // Clears the count, then closes the breaker.
  void Reset() {
    consecutive_.store(0);
    open_.store(false);
  }

  BreakerState State() const { return BreakerState{open_.load(), consecutive_.load()}; }

 private:
  int64_t threshold_ = 0;
  std::atomic<int64_t> consecutive_{0};
  std::atomic<bool> open_{false};
};

}  // namespace tessivane::health
