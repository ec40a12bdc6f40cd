// Process-wide worker budgets: how many processor-heavy tasks may run at once, how wide network
// fan-out may be, and a semaphore of processor slots.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::workbudget {

int CPUWorkers();
int NetworkWorkers();
// `requested` when it lies between 1 and CPUWorkers(), else CPUWorkers().
int Clamp(int requested);

// Gives back a processor slot; only its first call has an effect.
using ReleaseFunc = std::function<void()>;

// Waits for a free processor slot or for the context to end. A null context never ends.
struct Acquired {
  ReleaseFunc Release;
  std::optional<base::Error> Err;
};
Acquired AcquireCPU(const base::Context* ctx);
Acquired AcquireCPU(const base::Context& ctx);

namespace detail {
// Parses a worker-count variable: a decimal integer above 0 written without blanks, else 0.
int envInt(std::string_view value);
int defaultCPUWorkers(int processors);
}  // namespace detail

}  // namespace tessivane::workbudget
