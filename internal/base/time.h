// Wall-clock helpers over std::chrono::system_clock: RFC 3339 text as Go writes and reads it,
// Go-style duration text, and a replaceable clock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::base {

using Time = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z": whole seconds (the fraction is dropped), UTC.
std::string FormatRFC3339(Time t);
// Go's RFC3339Nano: up to nine fraction digits with trailing zeros (and a bare ".") removed.
std::string FormatRFC3339Nano(Time t);
// Always nine fraction digits ("2006-01-02T15:04:05.000000000Z"), UTC: texts of this form sort
// in time order, so stored times compare correctly as text.
std::string FormatRFC3339NanoFixed(Time t);
// The same in the civil time of a fixed offset east of UTC, written "+hh:mm"/"-hh:mm" ("Z" when
// the offset is zero).
std::string FormatRFC3339(Time t, std::chrono::minutes utc_offset);
std::string FormatRFC3339Nano(Time t, std::chrono::minutes utc_offset);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±hh:mm)" (Go's time.RFC3339 parse: fractions of any
// length, digits past the ninth ignored). Fails for anything else, including impossible dates.
Result<Time> ParseRFC3339(std::string_view text);

// Go's Duration.String: "1.5s", "2m0s", "1h0m0s", "150ms", "2µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with units ns, us (µs), ms, s,
// m, h ("1h30m", "1.5s", "-2m"); a bare "0" is allowed.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A source of the current time that tests can replace.
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual Time Now() const = 0;
};

class SystemClock : public WallClock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
  // A shared instance.
  static SystemClock& Get();
};

// A clock that only moves when told. Thread-safe.
class FakeClock : public WallClock {
 public:
  explicit FakeClock(Time start = Time{}) : now_(start) {}
  Time Now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void Set(Time t) {
    std::lock_guard lk(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    now_ += std::chrono::duration_cast<Time::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace tessivane::base
