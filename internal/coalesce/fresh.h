// Per-key coalescing of expensive loads: at most one load per key runs at a time, and a caller
// only ever receives the result of a load that started no earlier than its call. Callers that
// arrive during a load share one follow-up load, so a burst costs at most two loads. Nothing is
// cached once the last load of a key ends.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/base/error.h"

namespace tessivane::coalesce {

template <typename T>
class Fresh {
 public:
  using Load = std::function<base::Result<T>()>;

  Fresh() : state_(std::make_shared<State>()) {}
  Fresh(const Fresh&) = delete;
  Fresh& operator=(const Fresh&) = delete;

  // The result of a load of `key` that started no earlier than this call. Blocks until that
  // load ends; not cancellable. A load that throws gives "coalesce: load panicked: <what>".
  base::Result<T> Do(const std::string& key, Load load) {
    std::unique_lock lock(state_->mu);
    FreshKey& fk = state_->keys[key];
    if (fk.running) {
      if (!fk.next) {
        fk.next = std::make_shared<Flight>();
        fk.nextFn = std::move(load);
      }
      std::shared_ptr<Flight> f = fk.next;
      ++f->waiters;
      lock.unlock();
      return f->Wait();
    }
    auto f = std::make_shared<Flight>();
    fk.running = f;
    lock.unlock();
    Run(state_, key, f, std::move(load));
    return f->Wait();
  }

  // How many callers wait on the queued load of `key` (0 when none is queued).
  int Waiting(const std::string& key) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->keys.find(key);
    if (it == state_->keys.end() || !it->second.next) return 0;
    return it->second.next->waiters;
  }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<base::Result<T>> result;
    int waiters = 0;  // guarded by State::mu

    void Set(base::Result<T> r) {
      {
        std::lock_guard lock(mu);
        result.emplace(std::move(r));
        done = true;
      }
      cv.notify_all();
    }
    base::Result<T> Wait() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      return *result;
    }
  };

  struct FreshKey {
    std::shared_ptr<Flight> running;
    std::shared_ptr<Flight> next;
    Load nextFn;
  };

  // Shared with background runs, so a run that outlives its last caller never touches a
  // destroyed coalescer.
  struct State {
    mutable std::mutex mu;
    std::map<std::string, FreshKey> keys;
  };

  static base::Result<T> SafeLoad(const Load& load) {
    try {
      return load();
    } catch (const std::exception& e) {
      return base::Fail(std::string("coalesce: load panicked: ") + e.what());
    } catch (...) {
      return base::Fail("coalesce: load panicked: unknown exception");
    }
  }

  static void Run(std::shared_ptr<State> state, std::string key, std::shared_ptr<Flight> f,
                  Load load) {
    f->Set(SafeLoad(load));
    std::shared_ptr<Flight> promoted;
    Load promotedFn;
    {
      std::lock_guard lock(state->mu);
      auto it = state->keys.find(key);
      if (it != state->keys.end()) {
        FreshKey& fk = it->second;
        promoted = std::move(fk.next);
        promotedFn = std::move(fk.nextFn);
        fk.next.reset();
        fk.nextFn = nullptr;
        fk.running = promoted;
        if (!promoted) state->keys.erase(it);
      }
    }
    if (!promoted) return;
    try {
      std::thread([state, key, promoted, fn = promotedFn]() mutable {
        Run(std::move(state), std::move(key), std::move(promoted), std::move(fn));
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: load here rather than leave the waiters hanging.
      Run(std::move(state), std::move(key), std::move(promoted), std::move(promotedFn));
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace tessivane::coalesce
