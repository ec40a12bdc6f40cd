#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tessivane::base {

const Error& ContextCanceled() {
  // Never destroyed: contexts may end from the timer thread while the process exits.
  static const Error* const e = new Error(Error::Sentinel("context canceled"));
  return *e;
}

const Error& ContextDeadlineExceeded() {
  static const Error* const e = new Error(Error::Sentinel("context deadline exceeded"));
  return *e;
}

namespace {

// now + d without overflow; nullopt when the sum does not fit (treated as "never").
std::optional<Deadline> AddSaturating(Deadline now, std::chrono::nanoseconds d) {
  using Rep = Clock::duration::rep;
  auto dd = std::chrono::duration_cast<Clock::duration>(d);
  Rep base = now.time_since_epoch().count();
  Rep add = dd.count();
  Rep out;
  if (__builtin_add_overflow(base, add, &out)) {
    if (add > 0) return std::nullopt;
    return Deadline::min();
  }
  return Deadline(Clock::duration(out));
}

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  bool never = false;  // Background: never ends, keeps no callbacks.
  std::optional<Error> err;
  std::optional<Deadline> deadline;  // Earliest of own and the parents'.
  std::shared_ptr<State> parent;
  uint64_t parent_token = 0;
  uint64_t timer_key = 0;  // Entry in the deadline timer, 0 when none.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_token = 1;
  uint64_t firing = 0;  // Token whose callback runs right now.
  std::thread::id firing_thread;

  ~State();

  Error ErrValue() {
    std::lock_guard lk(mu);
    return err ? *err : ContextCanceled();
  }

  void Cancel(const Error& why);
  uint64_t Add(std::function<void()> fn);
  // Removes a callback. With `wait`, also waits for it to finish when it is running on another
  // thread, so that after return it neither runs nor will run.
  void Remove(uint64_t token, bool wait);
};

namespace {

// One thread ends every context whose deadline passes, started on first use and never stopped.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* const t = new DeadlineTimer();
    return *t;
  }

  uint64_t Add(Deadline when, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    uint64_t key = next_++;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(when, key), std::move(s));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(Deadline when, uint64_t key) {
    std::weak_ptr<Context::State> dropped;  // Released after the lock.
    std::lock_guard lk(mu_);
    auto it = entries_.find(std::make_pair(when, key));
    if (it != entries_.end()) {
      dropped = std::move(it->second);
      entries_.erase(it);
    }
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      Deadline when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<Context::State> w = std::move(first->second);
      entries_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) s->Cancel(ContextDeadlineExceeded());
      w.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Deadline, uint64_t>, std::weak_ptr<Context::State>> entries_;
  uint64_t next_ = 1;
  bool started_ = false;
};

}  // namespace

Context::State::~State() {
  if (parent) parent->Remove(parent_token, /*wait=*/false);
  if (timer_key) DeadlineTimer::Get().Remove(*deadline, timer_key);
}

uint64_t Context::State::Add(std::function<void()> fn) {
  if (never) return 0;
  {
    std::unique_lock lk(mu);
    if (!err) {
      uint64_t token = next_token++;
      callbacks.emplace(token, std::move(fn));
      return token;
    }
  }
  fn();
  return 0;
}

void Context::State::Remove(uint64_t token, bool wait) {
  if (token == 0 || never) return;
  std::unique_lock lk(mu);
  if (callbacks.erase(token)) return;
  if (wait && firing == token && firing_thread != std::this_thread::get_id())
    cv.wait(lk, [&] { return firing != token; });
}

void Context::State::Cancel(const Error& why) {
  if (never) return;
  uint64_t ptoken, tkey;
  {
    std::lock_guard lk(mu);
    if (err) return;
    err = why;
    done.store(true, std::memory_order_release);
    ptoken = parent_token;
    tkey = timer_key;
  }
  cv.notify_all();
  // Detach from the parent and the timer: nothing is left to end this context.
  if (parent) parent->Remove(ptoken, /*wait=*/false);
  if (tkey) DeadlineTimer::Get().Remove(*deadline, tkey);
  // Callbacks run one by one in registration order; each is taken out before it runs, so a
  // concurrent Remove either prevents it or waits for it.
  std::unique_lock lk(mu);
  for (;;) {
    if (firing) {
      firing = 0;
      cv.notify_all();
    }
    if (callbacks.empty()) break;
    auto it = callbacks.begin();
    firing = it->first;
    firing_thread = std::this_thread::get_id();
    std::function<void()> fn = std::move(it->second);
    callbacks.erase(it);
    lk.unlock();
    fn();
    fn = nullptr;
    lk.lock();
  }
}

Context Context::Background() {
  static const auto* const bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Context(*bg);
}

namespace {

// Ties `child` to `parent`: when the parent ends, the child ends with the parent's error.
void Link(const std::shared_ptr<Context::State>& parent,
          const std::shared_ptr<Context::State>& child) {
  if (!parent || parent->never) return;
  child->parent = parent;
  std::weak_ptr<Context::State> w = child;
  uint64_t token = parent->Add([w] {
    if (auto c = w.lock()) c->Cancel(c->parent->ErrValue());
  });
  // If the parent had already ended, the callback ran and the child is cancelled.
  std::lock_guard lk(child->mu);
  child->parent_token = token;
}

}  // namespace

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto p = parent.state_ ? parent.state_ : Background().state_;
  auto child = std::make_shared<State>();
  child->deadline = p->deadline;
  Link(p, child);
  CancelFunc cancel = [child] { child->Cancel(ContextCanceled()); };
  return {Context(child, parent.values_), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Deadline deadline) {
  auto p = parent.state_ ? parent.state_ : Background().state_;
  if (p->deadline && *p->deadline <= deadline) return WithCancel(parent);
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  Link(p, child);
  if (Clock::now() >= deadline) {
    child->Cancel(ContextDeadlineExceeded());
  } else if (!child->done.load(std::memory_order_acquire)) {
    uint64_t key = DeadlineTimer::Get().Add(deadline, child);
    bool ended;
    {
      std::lock_guard lk(child->mu);
      ended = child->err.has_value();
      if (!ended) child->timer_key = key;
    }
    if (ended) DeadlineTimer::Get().Remove(deadline, key);
  }
  CancelFunc cancel = [child] { child->Cancel(ContextCanceled()); };
  return {Context(child, parent.values_), std::move(cancel)};
}

struct Context::ValueNode {
  const void* key;
  std::shared_ptr<const void> value;
  std::shared_ptr<const ValueNode> next;
};

Context Context::WithValue(const Context& parent, const void* key,
                           std::shared_ptr<const void> value) {
  auto s = parent.state_ ? parent.state_ : Background().state_;
  return Context(
      s, std::make_shared<const ValueNode>(ValueNode{key, std::move(value), parent.values_}));
}

Context Context::WithoutCancel(const Context& parent) {
  return Context(Background().state_, parent.values_);
}

std::shared_ptr<const void> Context::Value(const void* key) const {
  for (const ValueNode* n = values_.get(); n; n = n->next.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent,
                                                    std::chrono::nanoseconds timeout) {
  auto when = AddSaturating(Clock::now(), timeout);
  if (!when) return WithCancel(parent);
  return WithDeadline(parent, *when);
}

bool Context::Done() const {
  return state_ && state_->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!state_ || !state_->done.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Deadline> Context::GetDeadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  if (!state_) {
    if (timeout > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(timeout);
    return false;
  }
  auto until = AddSaturating(Clock::now(), timeout);
  std::unique_lock lk(state_->mu);
  auto ended = [&] { return state_->err.has_value(); };
  if (!until) {
    state_->cv.wait(lk, ended);
    return true;
  }
  return state_->cv.wait_until(lk, *until, ended);
}

void Context::Wait() const {
  if (!state_) {
    Background().Wait();
    return;
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->err.has_value(); });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!state_) return 0;
  return state_->Add(std::move(fn));
}

void Context::Unregister(uint64_t token) const {
  if (state_) state_->Remove(token, /*wait=*/true);
}

Status SleepContext(const Context& ctx, std::chrono::nanoseconds d) {
  if (auto err = ctx.Err()) return Fail(std::move(*err));
  if (d <= std::chrono::nanoseconds::zero()) return Ok();
  if (ctx.WaitFor(d)) {
    if (auto err = ctx.Err()) return Fail(std::move(*err));
  }
  return Ok();
}

}  // namespace tessivane::base
