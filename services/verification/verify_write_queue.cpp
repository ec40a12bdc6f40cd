#include "services/verification/verify_write_queue.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

#include "internal/base/json.h"
#include "internal/base/log.h"

namespace tessivane::services {

namespace {
constexpr std::string_view kNoWriter = "verify write queue: no writer for verdict";
constexpr std::string_view kNoStorage = "verify write queue: contract-checks storage unavailable";
}  // namespace

verifyWriteQueue::verifyWriteQueue(std::shared_ptr<verifyWriteStore> r, verifyTelemetrySink t,
                                   std::chrono::milliseconds tick)
    : repo(std::move(r)), telemetry(std::move(t)), interval(tick) {
  verdictCommit = [this](std::string_view root, const std::vector<queuedVerdict>& group) {
    return commitVerdictBatch(root, group);
  };
  busyRetry = [](const std::function<base::Status()>& op) {
    return withSQLiteBusyRetry(base::Context::Background(), op);
  };
  task = std::thread([this] { run(); });
}

verifyWriteQueue::~verifyWriteQueue() {
  Close();
}

std::unique_ptr<verifyWriteQueue> newVerifyWriteQueue(std::shared_ptr<verifyWriteStore> repo,
                                                      verifyTelemetrySink telemetry) {
  return std::make_unique<verifyWriteQueue>(std::move(repo), std::move(telemetry));
}

void verifyWriteQueue::logLine(std::string_view line) const {
  telemetry.Log(line);
}

void verifyWriteQueue::signalWake() {
  std::lock_guard lk(signalMu);
  wake = true;
  signalCv.notify_all();
}

// ---- Queuing ------------------------------------------------------------------------------------

void verifyWriteQueue::PutVerdict(queuedVerdict v) {
  if (v.row.ID.empty()) {
    if (v.committed) v.committed(base::Error(std::string(kNoWriter)));
    return;
  }
  {
    std::lock_guard lk(signalMu);
    if (stopped) {
      // The drain task has ended: nothing would ever take the verdict.
      if (v.committed) v.committed(base::Error(std::string(kNoWriter)));
      return;
    }
  }
  bool full = false;
  {
    std::lock_guard lk(mu);
    statusPending.erase(v.row.ID);
    statusRoot.erase(v.row.ID);
    verdicts.push_back(std::move(v));
    full = verdicts.size() >= maxBatch;
  }
  {
    std::lock_guard lk(statsMu);
    ++enqueued;
  }
  if (full) signalWake();
}

void verifyWriteQueue::PutStatus(std::string_view root, std::string_view id,
                                 std::string_view status) {
  if (id.empty() || root.empty()) return;
  bool full = false;
  {
    std::lock_guard lk(mu);
    std::string key(id);
    auto it = statusPending.find(key);
    if (it == statusPending.end()) {
      statusOrder.push_back(key);
      statusPending.emplace(key, statusUpdate{key, std::string(status)});
    } else {
      it->second.status = std::string(status);
    }
    statusRoot[key] = std::string(root);
    full = statusOrder.size() >= maxBatch;
  }
  {
    std::lock_guard lk(statsMu);
    ++enqueued;
  }
  if (full) signalWake();
}

bool verifyWriteQueue::pending() {
  std::lock_guard lk(mu);
  return !statusPending.empty() || !verdicts.empty();
}

// ---- The drain task -----------------------------------------------------------------------------

void verifyWriteQueue::run() {
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(signalMu);
      signalCv.wait_until(lk, next, [this] { return wake || stopped; });
      if (stopped) return;
      wake = false;
      auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        next += interval;
        if (next <= now) next = now + interval;
      }
    }
    drainOnce();
  }
}

int64_t verifyWriteQueue::drainOnce() {
  std::lock_guard drain(drainMu);
  int64_t n = drainStatuses();
  n += drainVerdicts();
  return n;
}

int64_t verifyWriteQueue::drainStatuses() {
  std::map<std::string, std::vector<data::CheckStatusUpdate>> groups;
  {
    std::lock_guard lk(mu);
    size_t take = std::min(maxBatch, statusOrder.size());
    for (size_t i = 0; i < take; ++i) {
      const std::string& id = statusOrder[i];
      auto it = statusPending.find(id);
      if (it == statusPending.end()) continue;
      auto rootIt = statusRoot.find(id);
      std::string root = rootIt == statusRoot.end() ? std::string() : rootIt->second;
      groups[root].push_back({it->second.id, it->second.status});
      statusPending.erase(it);
      if (rootIt != statusRoot.end()) statusRoot.erase(rootIt);
    }
    statusOrder.erase(statusOrder.begin(), statusOrder.begin() + static_cast<ptrdiff_t>(take));
  }
  int64_t out = 0;
  auto rules = repo ? repo->contractChecksRepo() : nullptr;
  if (!rules) return 0;  // no storage: the updates are dropped
  for (const auto& [root, updates] : groups) {
    auto n = static_cast<int64_t>(updates.size());
    if (auto st = rules->UpdateStatusBatch(root, updates); !st) {
      logLine(fmt::format("[verify] write queue: status batch FAILED ({} rows): {}", n,
                          st.error().message()));
      std::lock_guard lk(statsMu);
      ++failedBatches;
      failedRows += n;
      continue;
    }
    {
      std::lock_guard lk(statsMu);
      ++batches;
      committed += n;
    }
    repo->emitCheckUpdated(root);
    out += n;
  }
  return out;
}

int64_t verifyWriteQueue::drainVerdicts() {
  std::vector<queuedVerdict> taken;
  {
    std::lock_guard lk(mu);
    size_t take = std::min(maxBatch, verdicts.size());
    std::move(verdicts.begin(), verdicts.begin() + static_cast<ptrdiff_t>(take),
              std::back_inserter(taken));
    verdicts.erase(verdicts.begin(), verdicts.begin() + static_cast<ptrdiff_t>(take));
  }
  std::vector<std::string> roots;
  std::map<std::string, std::vector<queuedVerdict>> groups;
  for (auto& v : taken) {
    auto [it, fresh] = groups.try_emplace(v.row.ProjectRoot);
    if (fresh) roots.push_back(v.row.ProjectRoot);
    it->second.push_back(std::move(v));
  }
  int64_t out = 0;
  for (const auto& root : roots) out += commitVerdictGroup(root, std::move(groups[root]));
  return out;
}

int64_t verifyWriteQueue::commitVerdictGroup(std::string_view root,
                                             std::vector<queuedVerdict> group) {
  if (group.empty()) return 0;
  std::optional<base::Result<data::ExtractedVerdictBatch>> res;
  auto op = [&]() -> base::Status {
    if (!verdictCommit) {
      res = base::Fail(std::string(kNoStorage));
    } else {
      res = verdictCommit(root, group);
    }
    if (*res) return base::Ok();
    return base::Fail(res->error());
  };
  auto started = std::chrono::steady_clock::now();
  base::Status st = busyRetry ? busyRetry(op) : op();
  auto took = std::chrono::steady_clock::now() - started;
  auto n = static_cast<int64_t>(group.size());
  if (st) {
    {
      std::lock_guard lk(statsMu);
      ++verdictBatches;
      verdictRows += n;
      ++batches;
      committed += n;
      if (took > verdictMaxNanos) verdictMaxNanos = took;
    }
    afterVerdictCommit(root, group, res && *res ? **res : data::ExtractedVerdictBatch{});
    return n;
  }
  const base::Error err = st.error();
  if (isSQLiteBusy(err)) {
    bool keep = false;
    {
      std::lock_guard lk(mu);
      keep = flushDeadline == base::Clock::time_point{} || base::Clock::now() < flushDeadline;
      if (keep) {
        verdicts.insert(verdicts.begin(), std::make_move_iterator(group.begin()),
                        std::make_move_iterator(group.end()));
      }
    }
    if (keep) {
      {
        std::lock_guard lk(statsMu);
        ++busyKeeps;
      }
      logLine(fmt::format(
          "[verify] write queue: database busy; keeping {} verdicts for the next drain: {}", n,
          err.message()));
      return 0;
    }
  }
  if (group.size() > 1) {
    size_t half = group.size() / 2;
    std::vector<queuedVerdict> second(std::make_move_iterator(group.begin() + half),
                                      std::make_move_iterator(group.end()));
    group.resize(half);
    int64_t out = commitVerdictGroup(root, std::move(group));
    out += commitVerdictGroup(root, std::move(second));
    return out;
  }
  logLine(
      fmt::format("[verify] write queue: verdict {} FAILED: {}", group[0].row.ID, err.message()));
  {
    std::lock_guard lk(statsMu);
    ++failedBatches;
    ++failedRows;
  }
  if (group[0].committed) group[0].committed(err);
  return 0;
}

base::Result<data::ExtractedVerdictBatch> verifyWriteQueue::commitVerdictBatch(
    std::string_view root, const std::vector<queuedVerdict>& group) const {
  auto rules = repo ? repo->contractChecksRepo() : nullptr;
  if (!rules) return base::Fail(std::string(kNoStorage));
  std::vector<data::ContractCheck> rows;
  rows.reserve(group.size());
  std::map<std::string, const queuedVerdict*, std::less<>> bySymbol;
  for (const auto& v : group) {
    rows.push_back(v.row);
    bySymbol[v.row.ScopeID] = &v;  // a later verdict of the symbol replaces an earlier one
  }
  auto functions = repo->verifyFunctionsRepo();
  if (!functions) {
    if (auto st = rules->SaveBatch(root, rows); !st) return base::Fail(st.error());
    return data::ExtractedVerdictBatch{};
  }
  auto store = repo;
  auto summaries = [&bySymbol,
                    store](std::string_view symbol) -> std::optional<data::ExtractedSummary> {
    queuedVerdict bound;
    if (auto it = bySymbol.find(symbol); it != bySymbol.end()) {
      bound.row = it->second->row;
      bound.live = it->second->live;
      bound.liveOK = it->second->liveOK;
    }
    return data::ExtractedSummary([store, bound](const data::VerifyFunction& stored,
                                                 const std::vector<data::ContractCheck>& checks) {
      data::VerifyFunction row = store->summarizeDirectExtractedVerdict(checks, stored);
      if (bound.liveOK) {
        row.LineStart = bound.live.LineStart;
        row.LineEnd = bound.live.LineEnd;
        if (!bound.live.FilePath.empty()) row.FilePath = bound.live.FilePath;
        if (!bound.live.Name.empty()) row.Name = bound.live.Name;
      }
      return row;
    });
  };
  return rules->CommitExtractedRuleVerdictsAndVerifyState(root, functions.get(), rows, summaries);
}

void verifyWriteQueue::afterVerdictCommit(std::string_view root,
                                          const std::vector<queuedVerdict>& group,
                                          const data::ExtractedVerdictBatch& batch) const {
  if (repo) {
    std::vector<data::ContractCheck> rows;
    rows.reserve(group.size());
    for (const auto& v : group) rows.push_back(v.row);
    repo->pushRuleMutations(rows, {}, false);
    repo->emitCheckUpdated(root);
    if (!batch.Summarized.empty()) repo->emitVerifySnapshotCommitted(root, batch.Snapshot);
  }
  for (const auto& v : group)
    if (v.committed) v.committed(std::nullopt);
}

// ---- Flush, Close and stats ---------------------------------------------------------------------

void verifyWriteQueue::setFlushDeadline(base::Clock::time_point t) {
  std::lock_guard lk(mu);
  flushDeadline = t;
}

void verifyWriteQueue::Flush() {
  {
    std::lock_guard lk(mu);
    if (flushDeadline == base::Clock::time_point{})
      flushDeadline = base::Clock::now() + kFlushBusyWindow;
  }
  struct resetDeadline {
    verifyWriteQueue* q;
    ~resetDeadline() { q->setFlushDeadline({}); }
  } reset{this};
  for (;;) {
    if (drainOnce() > 0) continue;
    if (!pending()) return;
    std::this_thread::sleep_for(interval);
  }
}

void verifyWriteQueue::Close() {
  std::call_once(stopOnce, [this] {
    {
      std::lock_guard lk(signalMu);
      stopped = true;
      signalCv.notify_all();
    }
    if (task.joinable()) task.join();
    Flush();
  });
}

base::Json verifyWriteQueue::Stats() const {
  std::lock_guard lk(statsMu);
  base::Json m = base::Json::object();
  m["queue_enqueued"] = enqueued;
  m["queue_committed"] = committed;
  m["queue_batches"] = batches;
  m["queue_failed_batches"] = failedBatches;
  m["queue_failed_rows"] = failedRows;
  m["queue_waits"] = waits;
  m["queue_wait_total_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(waitNanos).count();
  m["queue_verdict_rows"] = verdictRows;
  m["queue_verdict_batches"] = verdictBatches;
  m["queue_busy_keeps"] = busyKeeps;
  m["queue_verdict_tx_max_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(verdictMaxNanos).count();
  if (batches > 0) {
    double per = static_cast<double>(committed) / static_cast<double>(batches);
    m["queue_rows_per_batch"] = static_cast<double>(static_cast<int64_t>(per * 100 + 0.5)) / 100;
  }
  return m;
}

namespace {
// A number as Go's %v prints a value of the map; a missing key prints "<nil>".
std::string goValue(const base::Json& m, const char* key) {
  if (!m.contains(key)) return "<nil>";
  const auto& v = m[key];
  if (v.is_number_float()) return fmt::format("{}", v.get<double>());
  return v.dump();
}
}  // namespace

void verifyWriteQueue::ReportStats(std::string_view root) const {
  base::Json m = Stats();
  if (m["queue_enqueued"].get<int64_t>() == 0) return;
  m["root_key"] = telemetry.RootKey(root);
  logLine(fmt::format(
      "[verify] write queue: {} rows in {} batches ({} rows/batch), {} failed rows, {} waits "
      "totalling {}ms; verdicts {} in {} tx (longest {}ms), {} kept after busy",
      goValue(m, "queue_committed"), goValue(m, "queue_batches"),
      goValue(m, "queue_rows_per_batch"), goValue(m, "queue_failed_rows"),
      goValue(m, "queue_waits"), goValue(m, "queue_wait_total_ms"),
      goValue(m, "queue_verdict_rows"), goValue(m, "queue_verdict_batches"),
      goValue(m, "queue_verdict_tx_max_ms"), goValue(m, "queue_busy_keeps")));
  telemetry.Track("verify_write_queue_summary", m);
}

}  // namespace tessivane::services
