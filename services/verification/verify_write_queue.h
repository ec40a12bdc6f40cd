// The write queue of one persisted-rule evaluation run: the evaluation marks rules as running and
// queues each judged verdict; a background task drains both every 40 ms, or at once when 512 are
// waiting, grouped by project root. Verdicts commit together with the function summaries and
// run state, a failing verdict is isolated by halving its group, a busy database keeps a group
// for the next drain, and every verdict's owner is told the outcome.
//
// Locks: `mu` guards the queues and the flush deadline and is never held during a database
// call; `drainMu` makes whole drains run alone; `statsMu` guards the counters. Owners'
// callbacks run on the draining task while `drainMu` is held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/base/time.h"
#include "internal/data/contract_check.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/indexer/core/core.h"
#include "services/verification/verify_persist.h"
#include "services/verification/verify_progress.h"

namespace tessivane::services {

// One judged rule waiting in the write queue.
struct queuedVerdict {
  data::ContractCheck row;
  // The symbol as the live index sees it; valid when `liveOK`.
  indexer::core::SymbolRecord live;
  bool liveOK = false;
  // Told once: no error after the verdict's group committed, else the error that made it fail.
  std::function<void(std::optional<base::Error>)> committed;
};

class verifyWriteQueue {
 public:
  using commitFunc = std::function<base::Result<data::ExtractedVerdictBatch>(
      std::string_view root, const std::vector<queuedVerdict>& group)>;
  using retryFunc = std::function<base::Status(const std::function<base::Status()>& op)>;

  // Starts the drain task at once. `telemetry` takes the log lines, the analytics event and the
  // project key of `ReportStats`; `interval` is the drain tick (tests lengthen it).
  explicit verifyWriteQueue(std::shared_ptr<verifyWriteStore> repo,
                            verifyTelemetrySink telemetry = {},
                            std::chrono::milliseconds interval = kInterval);
  ~verifyWriteQueue();
  verifyWriteQueue(const verifyWriteQueue&) = delete;
  verifyWriteQueue& operator=(const verifyWriteQueue&) = delete;

  void PutVerdict(queuedVerdict v);
  void PutStatus(std::string_view root, std::string_view id, std::string_view status);
  // Drains until nothing is pending.
  void Flush();
  // Stops the drain task and flushes what is left on the calling task; later calls do nothing.
  void Close();
  // "queue_enqueued", "queue_committed", … as numbers.
  base::Json Stats() const;
  // The summary log line and the "verify_write_queue_summary" event; nothing when nothing was
  // queued.
  void ReportStats(std::string_view root) const;

  // ---- the parts the drain is made of (package-private)
  // One drain: statuses, then verdicts; the rows committed.
  int64_t drainOnce();
  int64_t drainStatuses();
  int64_t drainVerdicts();
  int64_t commitVerdictGroup(std::string_view root, std::vector<queuedVerdict> group);
  base::Result<data::ExtractedVerdictBatch> commitVerdictBatch(
      std::string_view root, const std::vector<queuedVerdict>& group) const;
  void afterVerdictCommit(std::string_view root, const std::vector<queuedVerdict>& group,
                          const data::ExtractedVerdictBatch& batch) const;
  // Sets the time after which a busy database no longer keeps verdicts (tests use it).
  void setFlushDeadline(base::Clock::time_point t);

  // Replaceable steps: the commit of one root's group and the busy retry around it.
  commitFunc verdictCommit;
  retryFunc busyRetry;

  static constexpr std::chrono::milliseconds kInterval{40};
  static constexpr size_t kMaxBatch = 512;
  static constexpr std::chrono::seconds kFlushBusyWindow{300};

 private:
  struct statusUpdate {
    std::string id;
    std::string status;
  };
  void run();
  void signalWake();
  bool pending();
  void logLine(std::string_view line) const;

  std::shared_ptr<verifyWriteStore> repo;
  verifyTelemetrySink telemetry;
  std::chrono::milliseconds interval;
  size_t maxBatch = kMaxBatch;

  std::mutex mu;
  std::mutex drainMu;
  std::map<std::string, statusUpdate> statusPending;
  std::vector<std::string> statusOrder;
  std::map<std::string, std::string> statusRoot;
  std::vector<queuedVerdict> verdicts;
  base::Clock::time_point flushDeadline{};

  // The drain task's signals: `wake` (at most one pending), `stopped`, `done`.
  std::mutex signalMu;
  std::condition_variable signalCv;
  bool wake = false;
  bool stopped = false;
  std::once_flag stopOnce;
  std::thread task;

  mutable std::mutex statsMu;
  int64_t enqueued = 0, committed = 0, batches = 0, failedBatches = 0, failedRows = 0,
          verdictBatches = 0, verdictRows = 0, busyKeeps = 0, waits = 0;
  std::chrono::nanoseconds waitNanos{0};
  std::chrono::nanoseconds verdictMaxNanos{0};
};

// A queue over the service's write side; null `repo` makes every verdict fail with "verify write
// queue: contract-checks storage unavailable".
std::unique_ptr<verifyWriteQueue> newVerifyWriteQueue(std::shared_ptr<verifyWriteStore> repo,
                                                      verifyTelemetrySink telemetry = {});

}  // namespace tessivane::services
