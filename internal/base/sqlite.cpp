#include "internal/base/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tessivane::base {

namespace {

Error SqliteError(int code, int extended, std::string msg) {
  auto detail = std::make_shared<SqliteErrorDetail>();
  detail->code = code;
  detail->extended_code = extended;
  detail->message = msg;
  std::string text = msg + " (" + std::to_string(extended) + ")";
  return Error::WithDetail(std::move(text), std::move(detail));
}

// The connection's current error; the caller holds the connection's mutex so that the message
// belongs to its own call.
Error DbError(sqlite3* db, int rc) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  if ((extended & 0xff) != (rc & 0xff)) extended = rc;  // the connection's error moved on
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SqliteError(rc & 0xff, extended, std::move(msg));
}

class DbLock {
 public:
  explicit DbLock(sqlite3* db) : m_(db ? sqlite3_db_mutex(db) : nullptr) {
    if (m_) sqlite3_mutex_enter(m_);
  }
  ~DbLock() {
    if (m_) sqlite3_mutex_leave(m_);
  }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;

 private:
  sqlite3_mutex* m_;
};

// SQLite here is built to read names starting with "file:" as URIs: keep plain paths plain.
std::string PlainFileName(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

bool ValidSchemaName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Idle prepared statements of one connection, one per SQL text, keyed by the text without the
// white space and semicolons after it (SQLite keeps a statement's text up to its end). Statements
// in use stay listed with no statement, so their text keeps its place.
struct StatementCache {
  struct Entry {
    sqlite3_stmt* stmt = nullptr;  // null while in use
    uint64_t used = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  explicit StatementCache(size_t capacity) : capacity(capacity) {}

  static std::string_view Key(std::string_view sql) {
    while (!sql.empty() && (sql.back() == ' ' || sql.back() == '\n' || sql.back() == '\t' ||
                            sql.back() == '\r' || sql.back() == ';'))
      sql.remove_suffix(1);
    return sql;
  }

  // An idle statement for `sql`, or null.
  sqlite3_stmt* Take(std::string_view sql) {
    std::lock_guard lock(mu);
    auto it = entries.find(Key(sql));
    if (it == entries.end() || !it->second.stmt) return nullptr;
    it->second.used = ++tick;
    return std::exchange(it->second.stmt, nullptr);
  }

  // Keeps a reset statement for reuse; finalizes it when the cache is closed or has no room.
  void Give(sqlite3_stmt* stmt) {
    sqlite3_stmt* drop = stmt;
    sqlite3_stmt* evicted = nullptr;
    {
      std::lock_guard lock(mu);
      const char* text = sqlite3_sql(stmt);
      std::string_view key = Key(text ? text : "");
      if (!closed && !key.empty()) {
        auto it = entries.find(key);
        if (it == entries.end() && entries.size() >= capacity) {
          // Room for a new text: the least recently used idle statement goes.
          auto lru = entries.end();
          for (auto e = entries.begin(); e != entries.end(); ++e)
            if (e->second.stmt && (lru == entries.end() || e->second.used < lru->second.used))
              lru = e;
          if (lru != entries.end()) {
            evicted = lru->second.stmt;
            entries.erase(lru);
          }
        }
        if (it == entries.end() && entries.size() < capacity)
          it = entries.emplace(std::string(key), Entry{}).first;
        if (it != entries.end() && !it->second.stmt) {
          it->second.stmt = stmt;
          it->second.used = ++tick;
          drop = nullptr;
        }
      }
    }
    if (drop) sqlite3_finalize(drop);
    if (evicted) sqlite3_finalize(evicted);
  }

  // Refuses statements from now on and finalizes the idle ones.
  void Close() {
    std::vector<sqlite3_stmt*> idle;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [key, e] : entries)
        if (e.stmt) idle.push_back(e.stmt);
      entries.clear();
    }
    for (auto* stmt : idle) sqlite3_finalize(stmt);
  }

  const size_t capacity;
  std::mutex mu;
  bool closed = false;
  uint64_t tick = 0;
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries;
};

}  // namespace detail

std::optional<int> SqliteCode(const Error& err) {
  if (const auto* d = err.As<SqliteErrorDetail>()) return d->code;
  return std::nullopt;
}

bool IsSqliteBusy(const Error& err) {
  auto code = SqliteCode(err);
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool IsSqliteConstraint(const Error& err) {
  return SqliteCode(err) == SQLITE_CONSTRAINT;
}

const Error& ErrNoRows() {
  static const Error e = Error::Sentinel("sql: no rows in result set");
  return e;
}

// --- Statement -------------------------------------------------------------------------------

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      cache_(std::move(o.cache_)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    Release();
    db_ = std::exchange(o.db_, nullptr);
    stmt_ = std::exchange(o.stmt_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Statement::~Statement() {
  Release();
}

void Statement::Release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (!stmt) return;
  if (!cache_) {
    sqlite3_finalize(stmt);
    return;
  }
  {
    DbLock lock(db_);
    sqlite3_reset(stmt);  // ends the read it may hold
    sqlite3_clear_bindings(stmt);
  }
  cache_->Give(stmt);
  cache_.reset();
}

namespace {
Status BindResult([[maybe_unused]] sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return Ok();
  if (rc == SQLITE_RANGE) return Fail(SqliteError(rc, rc, "bind: parameter index out of range"));
  return Fail(SqliteError(rc & 0xff, rc, sqlite3_errstr(rc)));
}
}  // namespace

Status Statement::BindNull(int index) {
  return BindResult(db_, sqlite3_bind_null(stmt_, index));
}
Status Statement::BindInt64(int index, int64_t v) {
  return BindResult(db_, sqlite3_bind_int64(stmt_, index, v));
}
Status Statement::BindDouble(int index, double v) {
  return BindResult(db_, sqlite3_bind_double(stmt_, index, v));
}
Status Statement::BindText(int index, std::string_view v) {
  return BindResult(
      db_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Statement::BindBlob(int index, Blob v) {
  // A non-null pointer, so an empty blob is an empty blob and not NULL.
  static const char kEmpty = 0;
  const void* p = v.data.empty() ? static_cast<const void*>(&kEmpty) : v.data.data();
  return BindResult(db_, sqlite3_bind_blob64(stmt_, index, p, v.data.size(), SQLITE_TRANSIENT));
}

Result<int> Statement::ParameterIndex(std::string_view name) const {
  std::string n(name);
  if (!n.empty() && n[0] != ':' && n[0] != '@' && n[0] != '$' && n[0] != '?') n = ":" + n;
  int index = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (index == 0) return Fail("sqlite: no parameter named " + n);
  return index;
}

Result<bool> Statement::Step() {
  DbLock lock(db_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error err = DbError(db_, rc);
  // Leave the statement reusable after a failure.
  sqlite3_reset(stmt_);
  return Fail(std::move(err));
}

Status Statement::Run() {
  while (true) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return Ok();
  }
}

Status Statement::Reset() {
  DbLock lock(db_);
  int rc = sqlite3_reset(stmt_);
  // sqlite3_reset repeats the last step's error; that was reported already.
  (void)rc;
  return Ok();
}

void Statement::ClearBindings() {
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const {
  return sqlite3_column_count(stmt_);
}

std::string Statement::ColumnName(int index) const {
  const char* n = sqlite3_column_name(stmt_, index);
  return n ? n : "";
}

Result<int> Statement::ColumnIndex(std::string_view name) const {
  int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt_, i);
    if (c && std::string_view(c).size() == name.size() &&
        sqlite3_strnicmp(c, name.data(), static_cast<int>(name.size())) == 0)
      return i;
  }
  return Fail("sqlite: no column named " + std::string(name));
}

bool Statement::IsNull(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}
int64_t Statement::Int64(int index) const {
  return sqlite3_column_int64(stmt_, index);
}
double Statement::Double(int index) const {
  return sqlite3_column_double(stmt_, index);
}
std::string Statement::Text(int index) const {
  const auto* p = sqlite3_column_text(stmt_, index);
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}
std::vector<uint8_t> Statement::BlobValue(int index) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}
std::optional<int64_t> Statement::OptionalInt64(int index) const {
  if (IsNull(index)) return std::nullopt;
  return Int64(index);
}
std::optional<double> Statement::OptionalDouble(int index) const {
  if (IsNull(index)) return std::nullopt;
  return Double(index);
}
std::optional<std::string> Statement::OptionalText(int index) const {
  if (IsNull(index)) return std::nullopt;
  return Text(index);
}

#define TESSIVANE_BY_NAME(Type, Getter)                         \
  Result<Type> Statement::Getter(std::string_view name) const { \
    auto i = ColumnIndex(name);                                 \
    if (!i) return std::unexpected(i.error());                  \
    return Getter(*i);                                          \
  }
TESSIVANE_BY_NAME(bool, IsNull)
TESSIVANE_BY_NAME(int64_t, Int64)
TESSIVANE_BY_NAME(double, Double)
TESSIVANE_BY_NAME(std::string, Text)
TESSIVANE_BY_NAME(std::vector<uint8_t>, BlobValue)
TESSIVANE_BY_NAME(std::optional<int64_t>, OptionalInt64)
TESSIVANE_BY_NAME(std::optional<std::string>, OptionalText)
#undef TESSIVANE_BY_NAME

std::string Statement::Sql() const {
  const char* s = sqlite3_sql(stmt_);
  return s ? s : "";
}

// --- Database --------------------------------------------------------------------------------

Result<Database> Database::Open(const std::string& path, const DatabaseOptions& options) {
  if (path.empty()) return Fail("sqlite: empty database path");
  std::string file = PlainFileName(path);
  bool create = options.create && !options.read_only;
  if (create && options.file_mode && path != ":memory:") {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, *options.file_mode);
    if (fd >= 0) {
      // Exactly the requested mode, whatever the umask.
      int rc = ::fchmod(fd, static_cast<mode_t>(*options.file_mode));
      int saved = errno;
      ::close(fd);
      if (rc != 0) return Fail("sqlite: open " + path + ": chmod: " + std::strerror(saved));
    } else if (errno != EEXIST) {
      return Fail("sqlite: open " + path + ": " + std::strerror(errno));
    }
  }

  int flags = SQLITE_OPEN_FULLMUTEX;
  flags |= options.read_only ? SQLITE_OPEN_READONLY
                             : (SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  Database db(raw, path);
  if (rc != SQLITE_OK) {
    Error err = raw ? DbError(raw, rc) : SqliteError(rc, rc, sqlite3_errstr(rc));
    return Fail(Wrap(err, "sqlite: open " + path));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  if (options.statement_cache > 0)
    db.cache_ = std::make_shared<detail::StatementCache>(options.statement_cache);

  auto pragma = [&](const std::string& sql) -> Status {
    if (auto st = db.Exec(sql); !st) return Fail(Wrap(st.error(), "sqlite: open " + path));
    return Ok();
  };
  if (options.foreign_keys) TRY_STATUS(pragma("PRAGMA foreign_keys=ON"));
  if (options.wal && !options.read_only) {
    // Switching a new file to WAL needs an exclusive lock. When another connection or process
    // opens the same file at that moment, SQLite may answer "database is locked" at once rather
    // than call the busy handler (to avoid a deadlock), so retry within the busy time-out.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(std::max(options.busy_timeout_ms, 0));
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      auto st = db.Exec("PRAGMA journal_mode=WAL");
      if (st) break;
      if (!IsSqliteBusy(st.error()) || std::chrono::steady_clock::now() >= deadline)
        return Fail(Wrap(st.error(), "sqlite: open " + path));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  if (options.synchronous) {
    const std::string& s = *options.synchronous;
    if (!ValidSchemaName(s)) return Fail("sqlite: invalid synchronous mode " + s);
    TRY_STATUS(pragma("PRAGMA synchronous=" + s));
  }
  return db;
}

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), path_(std::move(o.path_)), cache_(std::move(o.cache_)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
    path_ = std::move(o.path_);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

Database::~Database() {
  (void)Close();
}

Status Database::Close() {
  if (!db_) return Ok();
  if (cache_) {
    cache_->Close();
    cache_.reset();
  }
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    Error err = DbError(db_, rc);
    // Statements still open: let SQLite close once they are finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return Fail(err);
  }
  db_ = nullptr;
  return Ok();
}

Status Database::Exec(std::string_view sql) {
  if (!db_) return Fail("sqlite: database is closed");
  std::string text(sql);
  DbLock lock(db_);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(DbError(db_, rc));
  return Ok();
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (!db_) return Fail("sqlite: database is closed");
  if (cache_) {
    if (sqlite3_stmt* cached = cache_->Take(sql)) return Statement(db_, cached, cache_);
  }
  DbLock lock(db_);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(DbError(db_, rc));
  if (!stmt) return Fail("sqlite: no statement in SQL");
  // Only a statement that the whole text names is cached (and so found again by that text).
  Statement st(db_, stmt, nullptr);
  std::string_view rest(tail, static_cast<size_t>(sql.data() + sql.size() - tail));
  for (char c : rest) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';')
      return Fail("sqlite: more than one statement in SQL; use Exec for scripts");
  }
  st.cache_ = cache_;
  return st;
}

Result<Transaction> Database::Begin(TransactionKind kind) {
  const char* sql = kind == TransactionKind::kImmediate   ? "BEGIN IMMEDIATE"
                    : kind == TransactionKind::kExclusive ? "BEGIN EXCLUSIVE"
                                                          : "BEGIN";
  TRY_STATUS(Exec(sql));
  return Transaction(this);
}

bool Database::InTransaction() const {
  return db_ && sqlite3_get_autocommit(db_) == 0;
}

Status Database::Attach(const std::string& path, std::string_view schema) {
  if (!ValidSchemaName(schema)) return Fail("sqlite: invalid schema name " + std::string(schema));
  ASSIGN_OR_RETURN(auto st, Prepare("ATTACH DATABASE ? AS \"" + std::string(schema) + "\""));
  TRY_STATUS(st.Bind(1, PlainFileName(path)));
  return st.Run();
}

Status Database::Detach(std::string_view schema) {
  if (!ValidSchemaName(schema)) return Fail("sqlite: invalid schema name " + std::string(schema));
  return Exec("DETACH DATABASE \"" + std::string(schema) + "\"");
}

int64_t Database::LastInsertRowid() const {
  return sqlite3_last_insert_rowid(db_);
}
int64_t Database::Changes() const {
  return sqlite3_changes64(db_);
}

// --- Transaction -----------------------------------------------------------------------------

Transaction::Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    (void)Rollback();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() {
  (void)Rollback();
}

Status Transaction::Commit() {
  if (!db_) return Fail("sqlite: transaction has already been committed or rolled back");
  auto st = db_->Exec("COMMIT");
  // A failed COMMIT (busy) leaves the transaction open: it stays ours to retry or roll back.
  if (st || !db_->InTransaction()) db_ = nullptr;
  return st;
}

Status Transaction::Rollback() {
  if (!db_) return Ok();
  Database* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own (after some errors).
  if (!db->InTransaction()) return Ok();
  return db->Exec("ROLLBACK");
}

}  // namespace tessivane::base
