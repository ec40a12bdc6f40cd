// The database handle: a small pool of SQLite connections to one file.
#include <mutex>
#include <utility>

#include "internal/data/store.h"

namespace tessivane::data {

using base::Result;
using base::Status;

struct Conn::Pool {
  std::string path;
  DBOptions options;
  std::mutex mu;
  std::vector<std::unique_ptr<base::Database>> idle;
  bool closed = false;

  // Idle connections kept for reuse; more than this are closed when given back.
  static constexpr std::size_t kMaxIdle = 4;

  Result<std::unique_ptr<base::Database>> open() {
    base::DatabaseOptions o;
    o.busy_timeout_ms = 5000;
    o.wal = true;
    o.foreign_keys = true;
    o.synchronous = options.synchronous;
    o.file_mode = 0600;
    ASSIGN_OR_RETURN(base::Database db, base::Database::Open(path, o));
    return std::make_unique<base::Database>(std::move(db));
  }

  void giveBack(std::unique_ptr<base::Database> db) {
    if (!db) return;
    if (db->InTransaction()) (void)db->Exec("ROLLBACK");
    std::unique_ptr<base::Database> drop;
    {
      std::lock_guard lock(mu);
      if (closed || idle.size() >= kMaxIdle || db->InTransaction()) {
        drop = std::move(db);
      } else {
        idle.push_back(std::move(db));
      }
    }
    // `drop` closes here, outside the lock.
  }
};

namespace {

Status bindArgs(base::Statement& st, const SqlArgs& args) {
  int i = 0;
  for (const auto& a : args) {
    ++i;
    Status s = std::visit(
        [&](const auto& v) -> Status {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
            return st.BindNull(i);
          } else if constexpr (std::is_same_v<V, int64_t>) {
            return st.BindInt64(i, v);
          } else if constexpr (std::is_same_v<V, double>) {
            return st.BindDouble(i, v);
          } else if constexpr (std::is_same_v<V, SqlBlob>) {
            return st.BindBlob(i, base::Blob(v.Bytes.data(), v.Bytes.size()));
          } else {
            return st.BindText(i, v);
          }
        },
        a);
    if (!s) return s;
  }
  return base::Ok();
}

Result<base::Statement> prepare(base::Database& db, std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(base::Statement st, db.Prepare(sql));
  TRY_STATUS(bindArgs(st, args));
  return st;
}

Result<int64_t> execOn(base::Database& db, std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(base::Statement st, prepare(db, sql, args));
  TRY_STATUS(st.Run());
  return db.Changes();
}

const base::Error& errClosed() {
  static const base::Error err = base::Error::Sentinel("sql: database is closed");
  return err;
}

}  // namespace

// ---- Rows ----

Rows::Rows(std::unique_ptr<Conn> owned, base::Statement stmt)
    : owned_(std::move(owned)), stmt_(std::move(stmt)) {}

Rows::~Rows() = default;

// ---- Queryer ----

Result<Rows> Queryer::QueryRowArgs(std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(Rows rows, QueryArgs(sql, args));
  ASSIGN_OR_RETURN(bool has, rows.Next());
  if (!has) return base::Fail(base::ErrNoRows());
  return rows;
}

// ---- Conn ----

Conn::~Conn() {
  if (pool_) pool_->giveBack(std::move(db_));
}

Result<Rows> Conn::QueryArgs(std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(base::Statement st, prepare(*db_, sql, args));
  return Rows(nullptr, std::move(st));
}

Result<int64_t> Conn::ExecArgs(std::string_view sql, const SqlArgs& args) {
  return execOn(*db_, sql, args);
}

Status Conn::ExecScript(std::string_view sql) {
  return db_->Exec(sql);
}

Result<Tx> Conn::Begin() {
  auto kind = pool_->options.immediate_transactions ? base::TransactionKind::kImmediate
                                                    : base::TransactionKind::kDeferred;
  ASSIGN_OR_RETURN(base::Transaction tx, db_->Begin(kind));
  return Tx(nullptr, this, std::move(tx));
}

// ---- Tx ----

Tx::Tx(std::unique_ptr<Conn> owned, Conn* conn, base::Transaction tx)
    : owned_(std::move(owned)), conn_(conn), tx_(std::move(tx)) {}
Tx::Tx(Tx&&) noexcept = default;
// The old transaction ends on its own connection before that connection is given back.
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    tx_.reset();
    owned_ = std::move(o.owned_);
    conn_ = std::exchange(o.conn_, nullptr);
    tx_ = std::move(o.tx_);
  }
  return *this;
}
Tx::~Tx() {
  tx_.reset();
}

Result<Rows> Tx::QueryArgs(std::string_view sql, const SqlArgs& args) {
  return conn_->QueryArgs(sql, args);
}

Result<int64_t> Tx::ExecArgs(std::string_view sql, const SqlArgs& args) {
  return conn_->ExecArgs(sql, args);
}

Result<int64_t> Tx::LastInsertRowid() const {
  return conn_->database().LastInsertRowid();
}

Status Tx::Commit() {
  return tx_->Commit();
}
Status Tx::Rollback() {
  return tx_->Rollback();
}

// ---- DB ----

Result<std::shared_ptr<DB>> DB::Open(std::string path, DBOptions options) {
  if (path.empty()) return base::Fail("sql: empty database path");
  auto pool = std::make_shared<Conn::Pool>();
  pool->path = std::move(path);
  pool->options = std::move(options);
  return std::shared_ptr<DB>(new DB(std::move(pool)));
}

DB::~DB() {
  (void)Close();
}

Result<std::unique_ptr<Conn>> DB::Acquire() {
  std::unique_ptr<base::Database> db;
  {
    std::lock_guard lock(pool_->mu);
    if (pool_->closed) return base::Fail(errClosed());
    if (!pool_->idle.empty()) {
      db = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!db) {
    ASSIGN_OR_RETURN(db, pool_->open());
  }
  return std::unique_ptr<Conn>(new Conn(pool_, std::move(db)));
}

Status DB::Ping() {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  return base::Ok();
}

Result<Rows> DB::QueryArgs(std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  ASSIGN_OR_RETURN(base::Statement st, prepare(conn->database(), sql, args));
  return Rows(std::move(conn), std::move(st));
}

Result<int64_t> DB::ExecArgs(std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  return conn->ExecArgs(sql, args);
}

Result<int64_t> DB::Insert(std::string_view sql, const SqlArgs& args) {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  TRY_STATUS(conn->ExecArgs(sql, args));
  return conn->database().LastInsertRowid();
}

Status DB::ExecScript(std::string_view sql) {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  return conn->ExecScript(sql);
}

Result<Tx> DB::Begin() {
  ASSIGN_OR_RETURN(auto conn, Acquire());
  Conn* raw = conn.get();
  auto kind = pool_->options.immediate_transactions ? base::TransactionKind::kImmediate
                                                    : base::TransactionKind::kDeferred;
  ASSIGN_OR_RETURN(base::Transaction tx, raw->database().Begin(kind));
  return Tx(std::move(conn), raw, std::move(tx));
}

const std::string& DB::path() const {
  return pool_->path;
}

Status DB::Close() {
  std::vector<std::unique_ptr<base::Database>> idle;
  {
    std::lock_guard lock(pool_->mu);
    pool_->closed = true;
    idle.swap(pool_->idle);
  }
  Status first = base::Ok();
  for (auto& db : idle) {
    auto st = db->Close();
    if (!st && first) first = st;
  }
  return first;
}

}  // namespace tessivane::data
