#include "services/verification/verify_oracle_lane.h"

#include <execinfo.h>
#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "internal/base/log.h"
#include "services/verification/verify_persist.h"

namespace tessivane::services {

std::string describeOutcomes(const std::vector<funcOutcome>& outcomes) {
  if (outcomes.empty()) return "0 outcomes";
  std::string items;
  size_t shown = std::min<size_t>(outcomes.size(), 8);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) items += ", ";
    items += fmt::format("{}:{}@{}", outcomes[i].filePath, outcomes[i].name, outcomes[i].start);
  }
  if (outcomes.size() > 8) items += fmt::format(", … {} more", outcomes.size() - 8);
  return fmt::format("{} outcome(s) [{}]", outcomes.size(), items);
}

std::string currentBacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += "\n";
    out += names ? names[i] : fmt::format("{}", frames[i]);
  }
  std::free(names);
  return out;
}

oracleCompletionLane::oracleCompletionLane(const base::Context& c, prepareFunc p, commitFunc cm,
                                           std::function<void(std::string_view)> l)
    : ctx(c), prepare(std::move(p)), commit(std::move(cm)), log(std::move(l)) {
  task = std::thread([this] { run(); });
}

oracleCompletionLane::~oracleCompletionLane() {
  (void)Close();
  if (task.joinable()) task.join();
}

std::shared_ptr<oracleCompletionLane> newOracleCompletionLaneWithPrepare(
    const base::Context& ctx, oracleCompletionLane::prepareFunc prepare,
    oracleCompletionLane::commitFunc commit) {
  return std::make_shared<oracleCompletionLane>(ctx, std::move(prepare), std::move(commit));
}

void oracleCompletionLane::logLine(std::string_view line) const {
  if (log)
    log(line);
  else
    base::LogLine(line);
}

std::optional<base::Error> oracleCompletionLane::terminalErr() const {
  std::lock_guard lk(mu);
  return err;
}

void oracleCompletionLane::setTerminalErr(const std::optional<base::Error>& e) {
  if (!e) return;
  std::lock_guard lk(mu);
  if (!err) err = e;
}

base::Status oracleCompletionLane::terminalStatus() const {
  if (auto e = terminalErr()) return base::Fail(*e);
  return base::Ok();
}

// ---- Submitting ---------------------------------------------------------------------------------

base::Status oracleCompletionLane::Commit(const verify::pipeline::OracleCompletion& completion) {
  std::vector<funcOutcome> converted;
  for (const auto& o : completion.Outcomes)
    if (auto f = funcOutcomeFromPipeline(o)) converted.push_back(std::move(*f));
  return submit(completion.Total, static_cast<int>(completion.Outcomes.size()),
                std::move(converted));
}

base::Status oracleCompletionLane::submit(int total, int settled,
                                          std::vector<funcOutcome> outcomes) {
  if (prepare && !outcomes.empty() && !ctx.Done()) prepare(outcomes);
  auto req = std::make_shared<request>();
  req->total = total;
  req->settled = settled;
  req->outcomes = std::move(outcomes);
  base::ContextCallback wake(ctx, [this] {
    std::lock_guard lk(qmu);
    qcv.notify_all();
  });
  std::unique_lock lk(qmu);
  for (;;) {
    if (done || requestsClosed) {
      lk.unlock();
      return terminalStatus();
    }
    if (auto e = ctx.Err()) return base::Fail(*e);
    if (requests.size() < kQueueCapacity) {
      requests.push_back(req);
      qcv.notify_all();
      break;
    }
    qcv.wait(lk);
  }
  for (;;) {
    if (req->acked) {
      if (req->result) return base::Fail(*req->result);
      return base::Ok();
    }
    if (done) {
      lk.unlock();
      return terminalStatus();
    }
    if (auto e = ctx.Err()) return base::Fail(*e);
    qcv.wait(lk);
  }
}

base::Status oracleCompletionLane::Close() {
  std::call_once(closeOnce, [this] {
    {
      std::lock_guard lk(qmu);
      requestsClosed = true;
      qcv.notify_all();
    }
    if (task.joinable()) task.join();
  });
  return terminalStatus();
}

size_t oracleCompletionLane::queuedRequests() {
  std::lock_guard lk(qmu);
  return requests.size();
}

// ---- The draining task --------------------------------------------------------------------------

void oracleCompletionLane::ack(const std::shared_ptr<request>& r,
                               const std::optional<base::Error>& result) {
  std::lock_guard lk(qmu);
  r->acked = true;
  r->result = result;
  qcv.notify_all();
}

void oracleCompletionLane::run() {
  std::vector<std::shared_ptr<request>> pending;
  int sum = 0;
  auto handle = [&](const std::shared_ptr<request>& r) {
    if (auto e = terminalErr()) {
      ack(r, e);
      return;
    }
    pending.push_back(r);
    sum += r->settled;
  };
  // Takes the next request without waiting; nullptr when none waits, `closed` when the queue is
  // closed and empty.
  auto tryTake = [&](bool& closed) -> std::shared_ptr<request> {
    std::lock_guard lk(qmu);
    if (requests.empty()) {
      closed = requestsClosed;
      return nullptr;
    }
    auto r = requests.front();
    requests.pop_front();
    qcv.notify_all();
    return r;
  };
  auto next = std::chrono::steady_clock::now() + kTick;
  bool ending = false;
  while (!ending) {
    std::shared_ptr<request> first;
    {
      std::unique_lock lk(qmu);
      qcv.wait_until(lk, next, [&] { return !requests.empty() || requestsClosed; });
      auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        next += kTick;
        if (next <= now) next = now + kTick;
      }
      if (!requests.empty()) {
        first = requests.front();
        requests.pop_front();
        qcv.notify_all();
      } else if (requestsClosed) {
        break;
      }
    }
    if (!first) {  // a tick
      flush(pending, sum);
      continue;
    }
    handle(first);
    while (pending.size() < kMaxPending && sum < kMaxSettled) {
      bool closed = false;
      auto r = tryTake(closed);
      if (!r) {
        ending = closed;
        break;
      }
      handle(r);
    }
    flush(pending, sum);
  }
  flush(pending, sum);
  std::lock_guard lk(qmu);
  done = true;
  qcv.notify_all();
}

void oracleCompletionLane::flush(std::vector<std::shared_ptr<request>>& pending, int& sum) {
  if (pending.empty()) return;
  std::optional<base::Error> result;
  if (auto e = ctx.Err()) {
    result = *e;
  } else if (auto t = terminalErr()) {
    result = *t;
  } else if (!commit) {
    result = base::Error("verify: oracle completion lane has no commit callback");
  } else {
    std::vector<funcOutcome> merged;
    for (const auto& r : pending)
      merged.insert(merged.end(), r->outcomes.begin(), r->outcomes.end());
    if (auto st = commitBatch(pending.front()->total, sum, merged); !st) result = st.error();
  }
  setTerminalErr(result);
  for (const auto& r : pending) ack(r, result);
  pending.clear();
  sum = 0;
}

// ---- Protected commits --------------------------------------------------------------------------

std::pair<base::Status, bool> oracleCompletionLane::commitGuarded(
    int total, int settled, const std::vector<funcOutcome>& outcomes) {
  try {
    base::Status st = withSQLiteBusyRetry(ctx, [&] { return commit(total, settled, outcomes); });
    return {st, false};
  } catch (const std::exception& e) {
    logLine(fmt::format("[verify] oracle completion commit panicked for {}: {}\n{}",
                        describeOutcomes(outcomes), e.what(), currentBacktrace()));
  } catch (...) {
    logLine(fmt::format("[verify] oracle completion commit panicked for {}: {}\n{}",
                        describeOutcomes(outcomes), "unknown exception", currentBacktrace()));
  }
  return {base::Ok(), true};
}

base::Status oracleCompletionLane::commitBatch(int total, int settled,
                                               const std::vector<funcOutcome>& outcomes) {
  auto [st, threw] = commitGuarded(total, settled, outcomes);
  if (!threw) return st;
  int carry = std::max(0, settled - static_cast<int>(outcomes.size()));
  for (const auto& o : outcomes) {
    carry += 1;
    auto [one, oneThrew] = commitGuarded(total, carry, {o});
    if (oneThrew) continue;  // dropped; its count moves on to the next commit
    if (!one) return one;
    carry = 0;
  }
  if (carry > 0) {
    auto [last, lastThrew] = commitGuarded(total, carry, {});
    if (!lastThrew && !last) return last;
  }
  return base::Ok();
}

}  // namespace tessivane::services
