// A thin RAII layer over the SQLite C API: connections with the house settings (WAL, foreign
// keys, a 5000 ms busy time-out), prepared statements with typed binds, BEGIN IMMEDIATE
// transactions, and errors as values that keep SQLite's message and extended result code.
//
// Threads: a Database is opened in SQLite's serialized mode, so one connection may be used from
// several threads; a Statement and a Transaction belong to one thread at a time, and a
// transaction covers everything done on its connection while it is open, from any thread. Use
// one connection per thread for concurrent writers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tessivane::base {

namespace detail {
struct StatementCache;
}  // namespace detail

// Carried (Error::As) by every error that SQLite reported.
struct SqliteErrorDetail : ErrorDetail {
  int code = 0;           // primary result code (SQLITE_BUSY = 5, ...)
  int extended_code = 0;  // extended result code (SQLITE_CONSTRAINT_UNIQUE = 2067, ...)
  std::string message;    // sqlite3_errmsg
};

// The primary result code of an SQLite error, or nullopt for other errors.
std::optional<int> SqliteCode(const Error& err);
// SQLITE_BUSY or SQLITE_LOCKED: the database was locked past the busy time-out.
bool IsSqliteBusy(const Error& err);
// SQLITE_CONSTRAINT: a UNIQUE, NOT NULL, CHECK or foreign-key constraint failed.
bool IsSqliteConstraint(const Error& err);

// "sql: no rows in result set" (QueryRow found nothing).
const Error& ErrNoRows();

struct DatabaseOptions {
  int busy_timeout_ms = 5000;
  bool wal = true;                         // journal_mode=WAL (skipped for read-only connections)
  bool foreign_keys = true;                // foreign_keys=ON
  std::optional<std::string> synchronous;  // e.g. "NORMAL"; unset keeps SQLite's default
  bool read_only = false;
  bool create = true;  // create the file when missing (ignored for read-only)
  // A missing file is created with exactly this mode (e.g. 0600) before SQLite opens it.
  std::optional<unsigned> file_mode;
  // Prepared statements kept per connection for reuse, by SQL text (least recently used ones
  // go first); 0 prepares every statement afresh.
  size_t statement_cache = 128;
};

// A blob to bind (text is bound from string types).
struct Blob {
  std::span<const std::byte> data;
  Blob(std::span<const std::byte> d) : data(d) {}
  Blob(const void* p, size_t n) : data(static_cast<const std::byte*>(p), n) {}
  Blob(const std::vector<uint8_t>& v) : Blob(v.data(), v.size()) {}
};

// A prepared statement. Destroying it resets it and, when it came from a connection's cache,
// gives it back there for the next Prepare of the same SQL.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds by 1-based index or by name (":name", "@name", "$name"; a bare name means ":name").
  Status BindNull(int index);
  Status BindInt64(int index, int64_t v);
  Status BindDouble(int index, double v);
  Status BindText(int index, std::string_view v);
  Status BindBlob(int index, Blob v);

  Status Bind(int index, std::nullptr_t) { return BindNull(index); }
  template <std::integral T>
  Status Bind(int index, T v) {
    return BindInt64(index, static_cast<int64_t>(v));
  }
  template <std::floating_point T>
  Status Bind(int index, T v) {
    return BindDouble(index, static_cast<double>(v));
  }
  Status Bind(int index, std::string_view v) { return BindText(index, v); }
  Status Bind(int index, const std::string& v) { return BindText(index, v); }
  Status Bind(int index, const char* v) { return BindText(index, v); }
  Status Bind(int index, Blob v) { return BindBlob(index, v); }
  template <typename T>
  Status Bind(int index, const std::optional<T>& v) {
    return v ? Bind(index, *v) : BindNull(index);
  }
  template <typename T>
  Status Bind(std::string_view name, const T& v) {
    auto index = ParameterIndex(name);
    if (!index) return std::unexpected(index.error());
    return Bind(*index, v);
  }

  // Binds the arguments to parameters 1..n.
  template <typename... Args>
  Status BindAll(const Args&... args) {
    [[maybe_unused]] int i = 0;
    Status st;
    ((st = st ? Bind(++i, args) : st), ...);
    return st;
  }

  Result<int> ParameterIndex(std::string_view name) const;

  // Advances to the next row: true on a row, false when done.
  Result<bool> Step();
  // Runs to completion, ignoring rows.
  Status Run();
  // Back to the start; bindings stay unless ClearBindings.
  Status Reset();
  void ClearBindings();

  int ColumnCount() const;
  std::string ColumnName(int index) const;
  // The 0-based index of a result column, case-insensitively as SQLite names them.
  Result<int> ColumnIndex(std::string_view name) const;

  bool IsNull(int index) const;
  int64_t Int64(int index) const;
  double Double(int index) const;
  std::string Text(int index) const;
  std::vector<uint8_t> BlobValue(int index) const;
  std::optional<int64_t> OptionalInt64(int index) const;
  std::optional<double> OptionalDouble(int index) const;
  std::optional<std::string> OptionalText(int index) const;

  // By column name; an error when no column has that name.
  Result<bool> IsNull(std::string_view name) const;
  Result<int64_t> Int64(std::string_view name) const;
  Result<double> Double(std::string_view name) const;
  Result<std::string> Text(std::string_view name) const;
  Result<std::vector<uint8_t>> BlobValue(std::string_view name) const;
  Result<std::optional<int64_t>> OptionalInt64(std::string_view name) const;
  Result<std::optional<std::string>> OptionalText(std::string_view name) const;

  // The SQL text as prepared.
  std::string Sql() const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Database;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::StatementCache> cache)
      : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
  // Back to the cache (reset, bindings cleared) or finalized.
  void Release() noexcept;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::StatementCache> cache_;
};

class Transaction;

enum class TransactionKind { kDeferred, kImmediate, kExclusive };

class Database {
 public:
  // Opens `path` as a plain file name (never as a URI; ":memory:" is an in-memory database).
  static Result<Database> Open(const std::string& path, const DatabaseOptions& options = {});

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a script of zero or more statements.
  Status Exec(std::string_view sql);
  // Prepares one statement (or takes it from the connection's cache); text after it is an error.
  Result<Statement> Prepare(std::string_view sql);

  // Prepares, binds the arguments to 1..n and runs one statement; returns the changed rows.
  template <typename... Args>
  Result<int64_t> Execute(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->BindAll(args...); !b) return std::unexpected(b.error());
    if (auto r = st->Run(); !r) return std::unexpected(r.error());
    return Changes();
  }
  // Prepares and binds a query; step through it with Statement::Step.
  template <typename... Args>
  Result<Statement> Query(std::string_view sql, const Args&... args) {
    auto st = Prepare(sql);
    if (!st) return st;
    if (auto b = st->BindAll(args...); !b) return std::unexpected(b.error());
    return st;
  }
  // A query positioned on its first row; ErrNoRows when it has none.
  template <typename... Args>
  Result<Statement> QueryRow(std::string_view sql, const Args&... args) {
    auto st = Query(sql, args...);
    if (!st) return st;
    auto row = st->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(ErrNoRows());
    return st;
  }

  // BEGIN IMMEDIATE (by default); the transaction rolls back unless committed. The Database must
  // stay where it is (not moved or destroyed) while the Transaction lives.
  Result<Transaction> Begin(TransactionKind kind = TransactionKind::kImmediate);
  bool InTransaction() const;

  // ATTACH DATABASE the file at `path` (a plain file name) as `schema` (letters, digits, "_").
  Status Attach(const std::string& path, std::string_view schema);
  Status Detach(std::string_view schema);

  int64_t LastInsertRowid() const;
  int64_t Changes() const;
  const std::string& path() const { return path_; }
  sqlite3* handle() const { return db_; }

  // Closes now (the destructor does it otherwise); cached statements are finalized, others must
  // be gone first (else the connection closes once the last of them is destroyed).
  Status Close();

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  std::shared_ptr<detail::StatementCache> cache_;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back when neither committed nor rolled back.
  ~Transaction();

  Status Commit();
  Status Rollback();
  bool active() const { return db_ != nullptr; }

 private:
  friend class Database;
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

}  // namespace tessivane::base
