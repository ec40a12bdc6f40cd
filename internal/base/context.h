// Cancellation and deadlines passed down every blocking call (Go's context.Context).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace tessivane::base {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The errors a context ends with; match them with Is.
const Error& ContextCanceled();          // "context canceled"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded"

class Context;
using CancelFunc = std::function<void()>;

// A cheap, copyable handle on shared cancellation state. A child ends when its parent ends.
class Context {
 public:
  // The root context: never ends.
  static Context Background();

  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Deadline deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout);

  // Whether the context has ended (cancelled or past its deadline).
  bool Done() const;
  // Why it ended: ContextCanceled() or ContextDeadlineExceeded(); nullopt while it runs.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<Deadline> GetDeadline() const;

  // A context that ends with `parent` and carries `value` under `key` (Go's WithValue). Keys
  // compare by address: use the address of a package-private object. Derived contexts keep the
  // values of their parents.
  static Context WithValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value);
  // A context that carries the values of `parent` but never ends (Go's WithoutCancel): for work
  // that must finish after the caller has gone, such as writing the record of an ended request.
  static Context WithoutCancel(const Context& parent);
  // The value of the nearest context in the chain that carries `key`, or null.
  std::shared_ptr<const void> Value(const void* key) const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until the context ends. Never returns for Background().
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has). The
  // callback runs on the cancelling thread and must not block. Returns a token for Unregister.
  uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(uint64_t token) const;

  struct State;
  struct ValueNode;

 private:
  explicit Context(std::shared_ptr<State> s, std::shared_ptr<const ValueNode> values = nullptr)
      : state_(std::move(s)), values_(std::move(values)) {}
  std::shared_ptr<State> state_;
  std::shared_ptr<const ValueNode> values_;
};

// Registers a callback for the lifetime of the guard.
class ContextCallback {
 public:
  ContextCallback(const Context& ctx, std::function<void()> fn)
      : ctx_(ctx), token_(ctx.OnDone(std::move(fn))) {}
  ~ContextCallback() { ctx_.Unregister(token_); }
  ContextCallback(const ContextCallback&) = delete;
  ContextCallback& operator=(const ContextCallback&) = delete;

 private:
  Context ctx_;
  uint64_t token_;
};

// Sleeps for `d` or until the context ends; returns the context's error if it ended first.
Status SleepContext(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace tessivane::base
