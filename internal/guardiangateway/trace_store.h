// Traces of gateway requests: numbered events under one trace id, kept in a bounded memory cache,
// handed to live subscribers and written to an optional archive (a SQLite database of its own)
// so that they survive restarts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sqlite.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"

namespace tessivane::guardiangateway {

// One step of a traced request. JSON: "trace_id", "sequence", "time", "phase", "status",
// "message", "metadata" (left out when empty).
struct TraceEvent {
  std::string TraceID;
  int64_t Sequence = 0;
  base::Time Time{};
  std::string Phase;
  std::string Status;
  std::string Message;
  base::Json Metadata;  // an object, or null for none
};

base::OrderedJson TraceEventJSON(const TraceEvent& e);

// Where a store writes its events for good.
class TraceArchive {
 public:
  virtual ~TraceArchive() = default;
  virtual base::Status Close() = 0;
  virtual base::Result<std::vector<TraceEvent>> ListRecentTraceEvents(const base::Context& ctx,
                                                                      int limit) = 0;
  virtual base::Result<std::vector<TraceEvent>> ListTraceEvents(const base::Context& ctx,
                                                                const std::string& trace_id) = 0;
  virtual base::Status SaveTraceEvent(const base::Context& ctx, const TraceEvent& event) = 0;
};

// The table "gateway_trace_events" in a SQLite database (write-ahead journal).
class SQLiteTraceArchive : public TraceArchive {
 public:
  base::Status Close() override;
  base::Result<std::vector<TraceEvent>> ListRecentTraceEvents(const base::Context& ctx,
                                                              int limit) override;
  base::Result<std::vector<TraceEvent>> ListTraceEvents(const base::Context& ctx,
                                                        const std::string& trace_id) override;
  base::Status SaveTraceEvent(const base::Context& ctx, const TraceEvent& event) override;

 private:
  friend base::Result<std::shared_ptr<SQLiteTraceArchive>> OpenSQLiteTraceArchive(
      const std::string& path);
  base::Result<std::vector<TraceEvent>> readRows(base::Statement& st);

  std::mutex mu_;
  std::optional<base::Database> db_;
};

// Opens (creating folder, file, table and indexes as needed) the archive at `path`.
base::Result<std::shared_ptr<SQLiteTraceArchive>> OpenSQLiteTraceArchive(const std::string& path);

using TraceChannel = base::Channel<TraceEvent>;

// A live subscription: the events as they are added, and the operation that ends it.
struct TraceSubscription {
  std::shared_ptr<TraceChannel> Events;
  std::function<void()> Cancel;
};

// "trace-" and 24 lower-case hexadecimal digits of random bytes.
std::string NewTraceID();

class TraceStore {
 public:
  // How many events the memory cache holds at most over all traces; past it, the traces that
  // have been idle the longest are dropped from memory (the archive keeps them).
  static constexpr size_t kDefaultMaxCachedEvents = 10000;

  explicit TraceStore(size_t max_cached_events = kDefaultMaxCachedEvents);

  void SetArchive(std::shared_ptr<TraceArchive> archive);
  std::shared_ptr<TraceArchive> Archive() const;

  std::string NewTraceID() const { return guardiangateway::NewTraceID(); }

  // Appends one event (to a new trace when `trace_id` is empty) and returns it.
  TraceEvent Add(std::string trace_id, std::string phase, std::string status, std::string message,
                 base::Json metadata = nullptr);
  // The events of one trace in sequence order.
  std::vector<TraceEvent> List(const std::string& trace_id) const;
  // The newest events over all traces, oldest first.
  std::vector<TraceEvent> Recent(int limit) const;
  // Events added from now on; a full buffer misses events rather than holding up Add.
  TraceSubscription Subscribe(int buffer);

 private:
  struct Trace {
    std::deque<TraceEvent> events;
    int64_t last_sequence = 0;
    std::list<std::string>::iterator lru;  // position in lru_ (most recent at the back)
  };
  void evictLocked(const std::string& keep);

  const size_t max_events_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Trace> traces_;
  std::list<std::string> lru_;
  size_t cached_ = 0;
  std::shared_ptr<TraceArchive> archive_;
  std::map<uint64_t, std::shared_ptr<TraceChannel>> subscribers_;
  uint64_t next_subscriber_ = 0;
};

}  // namespace tessivane::guardiangateway
