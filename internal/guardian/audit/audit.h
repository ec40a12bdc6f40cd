// The guardian's audit trail: one row per event (a model call, a tool decision, a workspace
// preflight...) in the table "tessivane_guardian_audit" of the central database. Events are
// written at once, or, under a context marked with WithDeferredAppend, queued and written in
// batches by a background writer so hot paths never wait for the database.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/sync.h"
#include "internal/base/time.h"
#include "internal/data/store.h"

namespace tessivane::guardian::audit {

// At most this many deferred events wait for the writer; later ones are dropped and counted.
inline constexpr size_t kMaxPending = 8192;

struct Event {
  std::string ID;
  std::string Type;
  base::Json Payload = base::Json::object();
  base::Time CreatedAt{};
  friend bool operator==(const Event&, const Event&) = default;
};

// {"id", "type", "payload", "createdAt"}.
base::OrderedJson ToJSON(const Event& e);

// A context whose appends are queued for the background writer.
base::Context WithDeferredAppend(const base::Context& ctx);

// "evt_" and 24 lower-case hex digits of random bytes.
std::string NewEventID();

class Logger {
 public:
  // A logger over the central database; without a database it does nothing.
  explicit Logger(data::DBHandle db, const base::WallClock& clock = base::SystemClock::Get());
  // Stops the writer and writes what is still queued.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Creates the table and its index when missing.
  base::Status EnsureSchema();
  // Writes one event, or queues it when `ctx` is marked deferred. A null payload is stored as
  // "{}"; anything but an object or null fails.
  base::Status Append(const base::Context& ctx, std::string_view type,
                      const base::Json& payload = nullptr);
  // Writes every queued event now.
  void Flush();
  // Flushes, then returns the newest events first; a limit outside 1..1000 means 100.
  base::Result<std::vector<Event>> List(const base::Context& ctx, int limit);

 private:
  friend struct LoggerTestPeer;
  struct Row {
    std::string id, type, payload, createdAt;
  };
  void enqueue(Row row);
  base::Status writeBatch(const std::vector<Row>& rows);

  data::DBHandle db_;
  const base::WallClock& clock_;
  std::mutex mu_;  // guards pending_ and dropped_; never held during database work
  std::vector<Row> pending_;
  uint64_t dropped_ = 0;
  base::Channel<char> wake_{1};  // at most one pending wake-up
  std::once_flag startOnce_;
  std::mutex drainMu_;  // one flush at a time
  std::thread writer_;
};

}  // namespace tessivane::guardian::audit
