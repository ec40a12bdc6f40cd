// The local store: database handles (a pool of SQLite connections to one file), the migration
// runner shared by the central and the project databases, and the central store itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/sqlite.h"

namespace tessivane::data {

// Bytes bound as a BLOB (a plain string binds as TEXT).
struct SqlBlob {
  std::string Bytes;
};

// One bound statement argument.
using SqlArg = std::variant<std::nullptr_t, int64_t, double, std::string, SqlBlob>;
using SqlArgs = std::vector<SqlArg>;

namespace detail {
template <typename T>
SqlArg toSqlArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t>) {
    return nullptr;
  } else if constexpr (std::is_same_v<U, bool>) {
    return int64_t{v ? 1 : 0};
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else if constexpr (std::is_same_v<U, SqlArg> || std::is_same_v<U, SqlBlob>) {
    return v;
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    return v ? toSqlArg(*v) : SqlArg(nullptr);
  } else {
    return std::string(std::string_view(v));
  }
}
}  // namespace detail

class DB;
class Conn;

// The rows of a query. Keeps its connection pinned while it lives.
class Rows {
 public:
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  // Advances to the next row: true on a row, false at the end.
  base::Result<bool> Next() { return stmt_.Step(); }

  bool IsNull(int i) const { return stmt_.IsNull(i); }
  int64_t Int64(int i) const { return stmt_.Int64(i); }
  double Double(int i) const { return stmt_.Double(i); }
  std::string Text(int i) const { return stmt_.Text(i); }
  std::optional<std::string> OptionalText(int i) const { return stmt_.OptionalText(i); }
  std::optional<int64_t> OptionalInt64(int i) const { return stmt_.OptionalInt64(i); }
  // The column's bytes (a BLOB or TEXT value).
  std::string Bytes(int i) const {
    auto b = stmt_.BlobValue(i);
    return std::string(b.begin(), b.end());
  }
  int ColumnCount() const { return stmt_.ColumnCount(); }
  base::Statement& statement() { return stmt_; }

 private:
  friend class Conn;
  friend class DB;
  Rows(std::unique_ptr<Conn> owned, base::Statement stmt);
  std::unique_ptr<Conn> owned_;  // declared first: destroyed after the statement
  base::Statement stmt_;
};

// Anything that runs statements: a handle, a pinned connection or a transaction. A QueryRow
// result is positioned on its first row and fails with base::ErrNoRows() when there is none.
class Queryer {
 public:
  virtual ~Queryer() = default;

  virtual base::Result<Rows> QueryArgs(std::string_view sql, const SqlArgs& args) = 0;
  virtual base::Result<Rows> QueryRowArgs(std::string_view sql, const SqlArgs& args);
  // Runs one statement; returns the number of changed rows.
  virtual base::Result<int64_t> ExecArgs(std::string_view sql, const SqlArgs& args) = 0;

  template <typename... A>
  base::Result<Rows> Query(std::string_view sql, const A&... a) {
    return QueryArgs(sql, SqlArgs{detail::toSqlArg(a)...});
  }
  template <typename... A>
  base::Result<Rows> QueryRow(std::string_view sql, const A&... a) {
    return QueryRowArgs(sql, SqlArgs{detail::toSqlArg(a)...});
  }
  template <typename... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... a) {
    return ExecArgs(sql, SqlArgs{detail::toSqlArg(a)...});
  }
};

// A transaction on one pinned connection; rolled back unless committed.
class Tx : public Queryer {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  base::Result<Rows> QueryArgs(std::string_view sql, const SqlArgs& args) override;
  base::Result<int64_t> ExecArgs(std::string_view sql, const SqlArgs& args) override;
  base::Result<int64_t> LastInsertRowid() const;

  base::Status Commit();
  base::Status Rollback();

 private:
  friend class Conn;
  friend class DB;
  Tx(std::unique_ptr<Conn> owned, Conn* conn, base::Transaction tx);
  std::unique_ptr<Conn> owned_;  // set when the transaction pinned its own connection
  Conn* conn_ = nullptr;
  std::optional<base::Transaction> tx_;
};

// One connection of a handle, pinned for the caller until destroyed.
class Conn : public Queryer {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Result<Rows> QueryArgs(std::string_view sql, const SqlArgs& args) override;
  base::Result<int64_t> ExecArgs(std::string_view sql, const SqlArgs& args) override;
  // Runs a script of several statements.
  base::Status ExecScript(std::string_view sql);
  // Begins a transaction with the handle's lock rule (immediate for project databases).
  base::Result<Tx> Begin();

  base::Database& database() { return *db_; }
  // Closes the connection instead of giving it back to the pool.
  void Discard() { db_.reset(); }

 private:
  friend class DB;
  friend class Tx;
  struct Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<base::Database> db)
      : pool_(std::move(pool)), db_(std::move(db)) {}
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<base::Database> db_;
};

// Connection settings of a handle.
struct DBOptions {
  bool immediate_transactions = false;     // BEGIN IMMEDIATE for every Begin
  std::optional<std::string> synchronous;  // e.g. "NORMAL"
};

// A database handle: a pool of connections to one SQLite file, safe for use from any thread.
// Connections are opened on demand (foreign keys on, busy time-out 5000 ms, WAL) and kept idle
// for reuse; the file and its companions are created owner-only.
class DB : public Queryer, public std::enable_shared_from_this<DB> {
 public:
  static base::Result<std::shared_ptr<DB>> Open(std::string path, DBOptions options = {});
  ~DB() override;

  // A connection for the caller alone; it goes back to the pool when the Conn is destroyed.
  base::Result<std::unique_ptr<Conn>> Acquire();
  // Opens one connection (so the file) and gives it back.
  base::Status Ping();

  base::Result<Rows> QueryArgs(std::string_view sql, const SqlArgs& args) override;
  base::Result<int64_t> ExecArgs(std::string_view sql, const SqlArgs& args) override;
  // Runs a script of several statements on any connection.
  base::Status ExecScript(std::string_view sql);
  // A transaction on a connection of its own (immediate when the handle says so).
  base::Result<Tx> Begin();
  // Runs one insert and reports the new row's id.
  base::Result<int64_t> Insert(std::string_view sql, const SqlArgs& args);

  const std::string& path() const;
  // Closes the idle connections and refuses new ones; pinned ones close when given back.
  base::Status Close();

 private:
  explicit DB(std::shared_ptr<Conn::Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Conn::Pool> pool_;
};

using DBHandle = std::shared_ptr<DB>;

// One open database: its handle and the path it was opened with.
struct Store {
  DBHandle DB;
  std::string Path;

  // Closes the handle; a store without a handle gives no error.
  base::Status Close() const;
};

// Opens and migrates the central database `tessivane.db` in the data folder.
base::Result<Store> OpenDefault();
// Opens and migrates a central database at `path`.
base::Result<Store> Open(std::string_view path);

// Reports whether the cloud outbox's coalescing index has the expected shape.
bool OutboxCoalesceIndexOK(const base::Context& ctx, Queryer& q);
// Drops and recreates the coalescing index when its shape is wrong; only logs problems.
void EnsureOutboxCoalesceIndex(const base::Context& ctx, const DBHandle& db);

// A table, a column and the column definition as it follows ADD COLUMN.
struct ColumnSpec {
  std::string Table;
  std::string Column;
  std::string Definition;
};

// The reads of one snapshot (a read transaction on one pinned connection).
using verifyStatsQuerier = Queryer;
// Reads and writes on one connection (a transaction or a migration's pinned connection).
using verifyStatsStore = Queryer;

namespace detail {

// The apply step of a migration set: the connection, the version and its script.
using ApplyFunc = std::function<base::Status(const base::Context&, Conn&, int, std::string_view)>;

// The stored schema version when it is above `newest` (a database of a newer build).
std::optional<int64_t> newerSchemaVersion(Queryer& q, size_t newest);
// Brings the database to the newest version of the set; a database of a newer build is left
// exactly as it is (logged).
base::Status runMigrationSet(const DBHandle& db, const std::vector<std::string_view>& scripts,
                             std::string_view baseName, std::string_view label,
                             const ApplyFunc& apply);
base::Status applyCentralMigration(const base::Context& ctx, Conn& conn, int version,
                                   std::string_view script);
base::Status applyProjectMigration(const base::Context& ctx, Conn& conn, int version,
                                   std::string_view script);
base::Status ensureColumns(const base::Context& ctx, Queryer& conn,
                           const std::vector<ColumnSpec>& specs);
base::Result<bool> columnExists(const base::Context& ctx, Queryer& conn, std::string_view table,
                                std::string_view column);
// Runs `read` inside one read transaction on one pinned connection.
base::Status readSnapshot(const DBHandle& db,
                          const std::function<base::Status(verifyStatsQuerier&)>& read);

// The connection settings of the two kinds of database.
DBOptions centralOptions();
DBOptions projectOptions();

// The current time in UTC as RFC 3339 with whole seconds.
std::string nowRFC3339();

// One plain line on the standard log.
void logLine(std::string_view line);

}  // namespace detail

}  // namespace tessivane::data
