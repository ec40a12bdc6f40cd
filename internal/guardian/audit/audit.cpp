#include "internal/guardian/audit/audit.h"

#include "internal/base/hash.h"
#include "internal/base/log.h"

namespace tessivane::guardian::audit {

namespace {

// The deferred-append marker's key.
const char kDeferredKey = 0;

constexpr std::string_view kInsert =
    "INSERT INTO tessivane_guardian_audit (id, type, payload, created_at) VALUES (?, ?, ?, ?)";

base::Error notWired() {
  return base::Error("guardian/audit: db not wired");
}

}  // namespace

base::OrderedJson ToJSON(const Event& e) {
  return base::Obj()
      .Field("id", e.ID)
      .Field("type", e.Type)
      .Field("payload", e.Payload)
      .Field("createdAt", e.CreatedAt == base::Time{} ? std::string("0001-01-01T00:00:00Z")
                                                      : base::FormatRFC3339Nano(e.CreatedAt))
      .Build();
}

base::Context WithDeferredAppend(const base::Context& ctx) {
  return base::Context::WithValue(ctx, &kDeferredKey, std::make_shared<const bool>(true));
}

std::string NewEventID() {
  return "evt_" + base::RandomHex(12);
}

Logger::Logger(data::DBHandle db, const base::WallClock& clock)
    : db_(std::move(db)), clock_(clock) {}

Logger::~Logger() {
  wake_.Close();
  if (writer_.joinable()) writer_.join();
  Flush();
}

base::Status Logger::EnsureSchema() {
  if (!db_) return base::Fail(notWired());
  return db_->ExecScript(
      "CREATE TABLE IF NOT EXISTS tessivane_guardian_audit ("
      " id TEXT PRIMARY KEY,"
      " type TEXT NOT NULL,"
      " payload TEXT NOT NULL DEFAULT '{}',"
      " created_at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_guardian_audit_created_at"
      " ON tessivane_guardian_audit(created_at DESC);");
}

base::Status Logger::Append(const base::Context& ctx, std::string_view type,
                            const base::Json& payload) {
  if (!db_) return {};
  std::string text = "{}";
  if (!payload.is_null()) {
    if (!payload.is_object()) {
      return base::Fail("guardian/audit: marshal payload: json: payload is not an object");
    }
    auto encoded = base::Marshal(payload);
    if (!encoded) return base::Fail(base::Wrap(encoded.error(), "guardian/audit: marshal payload"));
    text = std::move(*encoded);
  }
  // Fixed-width fractions, so the text order of created_at is the time order.
  Row row{NewEventID(), std::string(type), std::move(text),
          base::FormatRFC3339NanoFixed(clock_.Now())};
  auto marker = ctx.Value(&kDeferredKey);
  if (marker && *std::static_pointer_cast<const bool>(marker)) {
    enqueue(std::move(row));
    return {};
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto done = db_->Exec(kInsert, row.id, row.type, row.payload, row.createdAt);
  if (!done) return base::Fail(done.error());
  return {};
}

void Logger::enqueue(Row row) {
  std::call_once(startOnce_, [this] {
    writer_ = std::thread([this] {
      while (wake_.Recv(base::Context::Background())) Flush();
    });
  });
  {
    std::lock_guard lk(mu_);
    if (pending_.size() >= kMaxPending) {
      ++dropped_;
      return;
    }
    pending_.push_back(std::move(row));
  }
  wake_.TrySend(1);
}

void Logger::Flush() {
  if (!db_) return;
  std::lock_guard drain(drainMu_);
  std::vector<Row> rows;
  uint64_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    rows.swap(pending_);
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped > 0) {
    base::Logf("guardian", "audit: dropped {} deferred events while the writer was behind",
               dropped);
  }
  if (rows.empty()) return;
  if (auto st = writeBatch(rows); !st) {
    base::Logf("guardian", "audit: {} deferred events not recorded: {}", rows.size(),
               st.error().message());
  }
}

base::Status Logger::writeBatch(const std::vector<Row>& rows) {
  ASSIGN_OR_RETURN(auto conn, db_->Acquire());
  ASSIGN_OR_RETURN(data::Tx tx, conn->Begin());
  {
    ASSIGN_OR_RETURN(base::Statement stmt, conn->database().Prepare(kInsert));
    for (const Row& r : rows) {
      TRY_STATUS(stmt.Reset());
      TRY_STATUS(stmt.BindAll(r.id, r.type, r.payload, r.createdAt));
      TRY_STATUS(stmt.Run());
    }
  }
  return tx.Commit();
}

base::Result<std::vector<Event>> Logger::List(const base::Context&, int limit) {
  std::vector<Event> out;
  if (!db_) return out;
  Flush();
  if (limit < 1 || limit > 1000) limit = 100;
  ASSIGN_OR_RETURN(data::Rows rows,
                   db_->Query("SELECT id, type, payload, created_at FROM "
                              "tessivane_guardian_audit ORDER BY created_at DESC LIMIT ?",
                              int64_t(limit)));
  for (;;) {
    ASSIGN_OR_RETURN(bool more, rows.Next());
    if (!more) break;
    Event e;
    e.ID = rows.Text(0);
    e.Type = rows.Text(1);
    auto payload = base::DecodeStrict(rows.Text(2));
    if (payload && payload->is_object()) e.Payload = std::move(*payload);
    if (auto t = base::ParseRFC3339(rows.Text(3))) e.CreatedAt = *t;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace tessivane::guardian::audit
