// The oracle completion lane of one pipeline run: many oracle workers submit judged outcomes at
// once; one draining task merges what is waiting (up to 32 submissions or 1024 settled symbols)
// into one commit, ticks every 100 ms, and answers every submitter with the result of the commit
// that carried its outcomes. The first failure stops the lane for good. A commit that throws is
// logged with a backtrace and retried outcome by outcome, so one bad outcome cannot lose the
// others.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/verify/pipeline/engine.h"
#include "services/verification/rule_producer.h"

namespace tessivane::services {

// "0 outcomes", or "N outcome(s) [file:name@line, …]" listing at most 8 and "… K more".
std::string describeOutcomes(const std::vector<funcOutcome>& outcomes);

// The process's stack at the call, one frame a line (glibc's backtrace).
std::string currentBacktrace();

class oracleCompletionLane {
 public:
  using commitFunc =
      std::function<base::Status(int total, int settled, const std::vector<funcOutcome>&)>;
  using prepareFunc = std::function<void(std::vector<funcOutcome>&)>;

  // Starts the draining task at once. `log` takes the lines of failed commits; empty: the
  // process's standard logger.
  oracleCompletionLane(const base::Context& ctx, prepareFunc prepare, commitFunc commit,
                       std::function<void(std::string_view)> log = {});
  ~oracleCompletionLane();
  oracleCompletionLane(const oracleCompletionLane&) = delete;
  oracleCompletionLane& operator=(const oracleCompletionLane&) = delete;

  // The pipeline's oracle-completion callback: converts the outcomes and submits them with the
  // completion's total and the number of pipeline outcomes as settled count.
  base::Status Commit(const verify::pipeline::OracleCompletion& completion);
  // Waits until the commit that carried the submission has returned, the lane has stopped, or
  // the context has ended.
  base::Status submit(int total, int settled, std::vector<funcOutcome> outcomes);
  // Closes the request queue once and waits for the last flush; the terminal error, if any.
  base::Status Close();

  std::optional<base::Error> terminalErr() const;
  void setTerminalErr(const std::optional<base::Error>& err);
  // One protected commit through the busy retry: its status, and whether it threw.
  std::pair<base::Status, bool> commitGuarded(int total, int settled,
                                              const std::vector<funcOutcome>& outcomes);
  // A protected commit, outcome by outcome after one that threw.
  base::Status commitBatch(int total, int settled, const std::vector<funcOutcome>& outcomes);

  // Submissions waiting for the draining task (tests use it).
  size_t queuedRequests();

  static constexpr size_t kQueueCapacity = 32;
  static constexpr size_t kMaxPending = 32;
  static constexpr int kMaxSettled = 1024;
  static constexpr std::chrono::milliseconds kTick{100};

 private:
  struct request {
    int total = 0;
    int settled = 0;
    std::vector<funcOutcome> outcomes;
    bool acked = false;
    std::optional<base::Error> result;
  };
  void run();
  void flush(std::vector<std::shared_ptr<request>>& pending, int& sum);
  void ack(const std::shared_ptr<request>& r, const std::optional<base::Error>& result);
  base::Status terminalStatus() const;
  void logLine(std::string_view line) const;

  base::Context ctx;
  prepareFunc prepare;
  commitFunc commit;
  std::function<void(std::string_view)> log;

  // `qmu` guards the request queue, the acks and `done`; `mu` guards the terminal error.
  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<std::shared_ptr<request>> requests;
  bool requestsClosed = false;
  bool done = false;
  std::once_flag closeOnce;
  mutable std::mutex mu;
  std::optional<base::Error> err;
  std::thread task;
};

std::shared_ptr<oracleCompletionLane> newOracleCompletionLaneWithPrepare(
    const base::Context& ctx, oracleCompletionLane::prepareFunc prepare,
    oracleCompletionLane::commitFunc commit);

}  // namespace tessivane::services
