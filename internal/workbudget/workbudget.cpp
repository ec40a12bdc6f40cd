#include "internal/workbudget/workbudget.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace tessivane::workbudget {

namespace {

struct budget {
  int cpu = 1;
  int network = 1;
  std::mutex mu;
  std::condition_variable cv;
  int free = 0;
};

int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

budget& initialize() {
  static budget* b = [] {
    auto* x = new budget();
    int cpu = detail::envInt(env("TESSIVANE_CPU_WORKERS"));
    if (cpu <= 0) cpu = detail::defaultCPUWorkers(usableProcessors());
    if (cpu <= 0) cpu = 1;
    int net = detail::envInt(env("TESSIVANE_NETWORK_WORKERS"));
    if (net <= 0) net = 50;
    x->cpu = cpu;
    x->network = net;
    x->free = cpu;
    return x;
  }();
  return *b;
}

ReleaseFunc makeRelease(budget& b) {
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [&b, once] {
    if (once->exchange(true)) return;
    {
      std::lock_guard lk(b.mu);
      b.free++;
    }
    b.cv.notify_one();
  };
}

}  // namespace

namespace detail {
int envInt(std::string_view v) {
  if (v.empty() || v.size() > 9) return 0;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n > 0 ? n : 0;
}
int defaultCPUWorkers(int processors) {
  return std::max(2, processors - 2);
}
}  // namespace detail

int CPUWorkers() {
  return initialize().cpu;
}
int NetworkWorkers() {
  return initialize().network;
}
int Clamp(int requested) {
  int cpu = CPUWorkers();
  return requested >= 1 && requested <= cpu ? requested : cpu;
}

Acquired AcquireCPU(const base::Context* ctx) {
  budget& b = initialize();
  {
    std::unique_lock lk(b.mu);
    if (b.free > 0) {
      b.free--;
      return {makeRelease(b), std::nullopt};
    }
    if (!ctx) {
      b.cv.wait(lk, [&] { return b.free > 0; });
      b.free--;
      return {makeRelease(b), std::nullopt};
    }
  }
  // Wake the waiter when the context ends (registered without holding the lock: the callback
  // runs at once when the context has already ended).
  base::ContextCallback wake(*ctx, [&b] {
    std::lock_guard g(b.mu);
    b.cv.notify_all();
  });
  std::unique_lock lk(b.mu);
  b.cv.wait(lk, [&] { return b.free > 0 || ctx->Done(); });
  if (b.free > 0) {
    b.free--;
    return {makeRelease(b), std::nullopt};
  }
  return {[] {}, ctx->Err().value_or(base::ContextCanceled())};
}

Acquired AcquireCPU(const base::Context& ctx) {
  return AcquireCPU(&ctx);
}

}  // namespace tessivane::workbudget
