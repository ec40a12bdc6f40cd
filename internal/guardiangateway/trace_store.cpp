#include "internal/guardiangateway/trace_store.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"

namespace tessivane::guardiangateway {

base::OrderedJson TraceEventJSON(const TraceEvent& e) {
  base::OrderedJson j = base::OrderedJson::object();
  j["trace_id"] = e.TraceID;
  j["sequence"] = e.Sequence;
  j["time"] = base::FormatRFC3339Nano(e.Time);
  j["phase"] = e.Phase;
  j["status"] = e.Status;
  j["message"] = e.Message;
  if (e.Metadata.is_object() && !e.Metadata.empty()) j["metadata"] = e.Metadata;
  return j;
}

std::string NewTraceID() { return "trace-" + base::RandomHex(12); }

// ---- SQLite archive ----------------------------------------------------------------------------

namespace {

constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS gateway_trace_events (
  trace_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  time TEXT NOT NULL,
  phase TEXT NOT NULL,
  status TEXT NOT NULL,
  message TEXT NOT NULL,
  metadata_json TEXT,
  PRIMARY KEY (trace_id, sequence)
);
CREATE INDEX IF NOT EXISTS idx_gateway_trace_events_time ON gateway_trace_events(time DESC);
CREATE INDEX IF NOT EXISTS idx_gateway_trace_events_phase ON gateway_trace_events(phase);
)";

constexpr std::string_view kColumns =
    "trace_id, sequence, time, phase, status, message, metadata_json";

}  // namespace

base::Result<std::shared_ptr<SQLiteTraceArchive>> OpenSQLiteTraceArchive(const std::string& path) {
  if (path.empty()) return base::Fail("trace database path is required");
  TRY_STATUS(base::MkdirAll(base::filepath::Dir(path), 0755));
  base::DatabaseOptions opts;
  opts.busy_timeout_ms = 5000;
  opts.wal = true;
  ASSIGN_OR_RETURN(base::Database db, base::Database::Open(path, opts));
  if (auto st = db.Exec(kSchema); !st) {
    (void)db.Close();
    return base::Fail(st.error());
  }
  auto archive = std::shared_ptr<SQLiteTraceArchive>(new SQLiteTraceArchive());
  archive->db_.emplace(std::move(db));
  return archive;
}

base::Status SQLiteTraceArchive::Close() {
  std::lock_guard lk(mu_);
  if (!db_) return base::Ok();
  auto st = db_->Close();
  db_.reset();
  return st;
}

base::Status SQLiteTraceArchive::SaveTraceEvent(const base::Context&, const TraceEvent& event) {
  std::string metadata;
  if (event.Metadata.is_object() && !event.Metadata.empty()) {
    ASSIGN_OR_RETURN(metadata, base::Marshal(event.Metadata));
  }
  std::lock_guard lk(mu_);
  if (!db_) return base::Fail("trace archive is closed");
  auto changed = db_->Execute(
      "INSERT OR REPLACE INTO gateway_trace_events (" + std::string(kColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?)",
      event.TraceID, event.Sequence, base::FormatRFC3339Nano(event.Time), event.Phase,
      event.Status, event.Message, metadata);
  if (!changed) return base::Fail(changed.error());
  return base::Ok();
}

base::Result<std::vector<TraceEvent>> SQLiteTraceArchive::readRows(base::Statement& st) {
  std::vector<TraceEvent> out;
  while (true) {
    ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    TraceEvent e;
    e.TraceID = st.Text(0);
    e.Sequence = st.Int64(1);
    auto t = base::ParseRFC3339(st.Text(2));
    e.Time = t ? *t : std::chrono::system_clock::now();
    e.Phase = st.Text(3);
    e.Status = st.Text(4);
    e.Message = st.Text(5);
    std::string metadata = st.OptionalText(6).value_or("");
    if (!metadata.empty()) {
      auto decoded = base::DecodeStrict(metadata);
      if (decoded && decoded->is_object()) e.Metadata = std::move(*decoded);
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::vector<TraceEvent>> SQLiteTraceArchive::ListTraceEvents(
    const base::Context&, const std::string& trace_id) {
  std::lock_guard lk(mu_);
  if (!db_) return base::Fail("trace archive is closed");
  ASSIGN_OR_RETURN(base::Statement st,
                   db_->Query("SELECT " + std::string(kColumns) +
                                  " FROM gateway_trace_events WHERE trace_id = ? ORDER BY "
                                  "sequence ASC",
                              trace_id));
  return readRows(st);
}

base::Result<std::vector<TraceEvent>> SQLiteTraceArchive::ListRecentTraceEvents(
    const base::Context&, int limit) {
  if (limit <= 0 || limit > 1000) limit = 100;
  std::lock_guard lk(mu_);
  if (!db_) return base::Fail("trace archive is closed");
  ASSIGN_OR_RETURN(base::Statement st,
                   db_->Query("SELECT " + std::string(kColumns) +
                                  " FROM gateway_trace_events ORDER BY time DESC, trace_id DESC, "
                                  "sequence DESC LIMIT ?",
                              limit));
  ASSIGN_OR_RETURN(std::vector<TraceEvent> rows, readRows(st));
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// ---- store -------------------------------------------------------------------------------------

TraceStore::TraceStore(size_t max_cached_events)
    : max_events_(std::max<size_t>(1, max_cached_events)) {}

void TraceStore::SetArchive(std::shared_ptr<TraceArchive> archive) {
  std::lock_guard lk(mu_);
  archive_ = std::move(archive);
}

std::shared_ptr<TraceArchive> TraceStore::Archive() const {
  std::lock_guard lk(mu_);
  return archive_;
}

TraceEvent TraceStore::Add(std::string trace_id, std::string phase, std::string status,
                           std::string message, base::Json metadata) {
  bool fresh = trace_id.empty();
  if (fresh) trace_id = NewTraceID();

  // A trace that is not in memory (added before a restart, or dropped from the cache) goes on
  // after the last sequence the archive holds, so no archived event is replaced.
  int64_t archived_last = 0;
  if (!fresh) {
    std::shared_ptr<TraceArchive> archive;
    {
      std::lock_guard lk(mu_);
      if (!traces_.contains(trace_id)) archive = archive_;
    }
    if (archive) {
      auto prior = archive->ListTraceEvents(base::Context::Background(), trace_id);
      if (prior)
        for (const auto& e : *prior) archived_last = std::max(archived_last, e.Sequence);
    }
  }

  TraceEvent event;
  event.TraceID = trace_id;
  event.Phase = std::move(phase);
  event.Status = std::move(status);
  event.Message = std::move(message);
  if (metadata.is_object() && !metadata.empty()) event.Metadata = std::move(metadata);

  std::shared_ptr<TraceArchive> archive;
  std::vector<std::shared_ptr<TraceChannel>> subscribers;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = traces_.try_emplace(trace_id);
    Trace& t = it->second;
    if (inserted) {
      t.lru = lru_.insert(lru_.end(), trace_id);
    } else {
      lru_.splice(lru_.end(), lru_, t.lru);
    }
    t.last_sequence = std::max(t.last_sequence, archived_last);
    event.Sequence = ++t.last_sequence;
    event.Time = std::chrono::system_clock::now();
    t.events.push_back(event);
    ++cached_;
    evictLocked(trace_id);
    archive = archive_;
    subscribers.reserve(subscribers_.size());
    for (const auto& [id, ch] : subscribers_) subscribers.push_back(ch);
  }
  if (archive) (void)archive->SaveTraceEvent(base::Context::Background(), event);
  for (const auto& ch : subscribers) (void)ch->TrySend(event);
  return event;
}

void TraceStore::evictLocked(const std::string& keep) {
  while (cached_ > max_events_ && !lru_.empty()) {
    const std::string& oldest = lru_.front();
    auto it = traces_.find(oldest);
    if (oldest == keep) {
      // The only trace left is the one being written: drop its oldest events, keep its counter.
      it->second.events.pop_front();
      --cached_;
      continue;
    }
    cached_ -= it->second.events.size();
    traces_.erase(it);
    lru_.pop_front();
  }
}

std::vector<TraceEvent> TraceStore::List(const std::string& trace_id) const {
  std::vector<TraceEvent> copy;
  std::shared_ptr<TraceArchive> archive;
  {
    std::lock_guard lk(mu_);
    if (auto it = traces_.find(trace_id); it != traces_.end())
      copy.assign(it->second.events.begin(), it->second.events.end());
    archive = archive_;
  }
  if (archive) {
    auto archived = archive->ListTraceEvents(base::Context::Background(), trace_id);
    if (archived && !archived->empty()) return std::move(*archived);
  }
  return copy;
}

std::vector<TraceEvent> TraceStore::Recent(int limit) const {
  if (limit <= 0) limit = 100;
  std::vector<TraceEvent> all;
  std::shared_ptr<TraceArchive> archive;
  {
    std::lock_guard lk(mu_);
    archive = archive_;
    if (!archive) {
      all.reserve(cached_);
      for (const auto& [id, t] : traces_) all.insert(all.end(), t.events.begin(), t.events.end());
    }
  }
  if (archive) {
    auto recent = archive->ListRecentTraceEvents(base::Context::Background(), limit);
    if (!recent) return {};
    return std::move(*recent);
  }
  std::sort(all.begin(), all.end(), [](const TraceEvent& a, const TraceEvent& b) {
    if (a.Time != b.Time) return a.Time < b.Time;
    if (a.TraceID != b.TraceID) return a.TraceID < b.TraceID;
    return a.Sequence < b.Sequence;
  });
  if (all.size() > static_cast<size_t>(limit))
    all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(limit));
  return all;
}

TraceSubscription TraceStore::Subscribe(int buffer) {
  if (buffer <= 0) buffer = 64;
  auto ch = std::make_shared<TraceChannel>(static_cast<size_t>(buffer));
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++next_subscriber_;
    subscribers_[id] = ch;
  }
  TraceSubscription sub;
  sub.Events = ch;
  sub.Cancel = [this, id, ch] {
    {
      std::lock_guard lk(mu_);
      subscribers_.erase(id);
    }
    ch->Close();
  };
  return sub;
}

}  // namespace tessivane::guardiangateway
