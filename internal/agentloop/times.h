// The time values of run-folder records.
#pragma once

#include <chrono>

namespace tessivane::agentloop {

// A point in time with nanosecond precision. The default value (the Unix epoch) stands for the
// zero time: it is written as 0001-01-01T00:00:00Z and that text reads back as it.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline bool IsZero(Time t) {
  return t == Time{};
}

}  // namespace tessivane::agentloop
