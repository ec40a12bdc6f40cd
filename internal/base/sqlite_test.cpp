#include "internal/base/sqlite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <thread>

#include "internal/base/temp_dir.h"

namespace tessivane::base {
namespace {

using ::testing::HasSubstr;

Database MustOpen(const std::string& path, const DatabaseOptions& o = {}) {
  auto db = Database::Open(path, o);
  EXPECT_TRUE(db) << db.error().message();
  return std::move(*db);
}

int64_t CountRows(Database& db, const std::string& table) {
  auto st = db.QueryRow("SELECT count(*) FROM " + table);
  EXPECT_TRUE(st) << st.error().message();
  return st->Int64(0);
}

TEST(Sqlite, OpensPlainPathsWithHouseSettings) {
  TempDir tmp;
  // "?" and "#" would start a query or fragment in a URI; the file must land exactly here.
  ASSERT_EQ(mkdir(tmp.Join("a?mode=ro#x").c_str(), 0755), 0);
  std::string path = tmp.Join("a?mode=ro#x/data.db");
  Database db = MustOpen(path);
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_NE(access(tmp.Join("a").c_str(), F_OK), 0);

  struct Case {
    std::string pragma, want;
  } cases[] = {{"journal_mode", "wal"}, {"foreign_keys", "1"}, {"busy_timeout", "5000"}};
  for (const auto& c : cases) {
    auto st = db.QueryRow("PRAGMA " + c.pragma);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->Text(0), c.want) << c.pragma;
  }

  Database custom = MustOpen(tmp.Join("b.db"), {.busy_timeout_ms = 250, .synchronous = "NORMAL"});
  EXPECT_EQ(custom.QueryRow("PRAGMA busy_timeout")->Int64(0), 250);
  EXPECT_EQ(custom.QueryRow("PRAGMA synchronous")->Int64(0), 1);

  auto bad = Database::Open(tmp.Join("missing/dir/x.db"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(SqliteCode(bad.error()), 14);  // SQLITE_CANTOPEN
}

TEST(Sqlite, NewFileModeAndReadOnly) {
  TempDir tmp;
  std::string path = tmp.Join("secret.db");
  {
    Database db = MustOpen(path, {.file_mode = 0600});
    ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER)"));
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file keeps its mode.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  { Database again = MustOpen(path, {.file_mode = 0600}); }
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  Database ro = MustOpen(path, {.read_only = true});
  auto w = ro.Execute("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w);
  EXPECT_EQ(SqliteCode(w.error()), 8);  // SQLITE_READONLY
  EXPECT_FALSE(Database::Open(tmp.Join("none.db"), {.read_only = true}));
}

TEST(Sqlite, BindsAndColumnsRoundTrip) {
  Database db = MustOpen(":memory:");
  ASSERT_TRUE(db.Exec("CREATE TABLE v(id INTEGER PRIMARY KEY, i INTEGER, d REAL, s TEXT, b BLOB)"));
  const std::string text("nul\0inside \xc3\xa9", 13);
  const std::vector<uint8_t> blob = {0, 1, 255};
  const std::vector<uint8_t> empty;
  auto ins = db.Prepare("INSERT INTO v(id, i, d, s, b) VALUES (:id, :i, :d, :s, :b)");
  ASSERT_TRUE(ins) << ins.error().message();
  ASSERT_TRUE(ins->Bind(":id", 1));
  ASSERT_TRUE(ins->Bind("i", std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(ins->Bind("d", 0.1));
  ASSERT_TRUE(ins->Bind("s", text));
  ASSERT_TRUE(ins->Bind("b", Blob(blob)));
  ASSERT_TRUE(ins->Run());
  // Reuse with new bindings: optional nulls, an empty blob that is not NULL.
  ASSERT_TRUE(ins->Reset());
  ASSERT_TRUE(
      ins->BindAll(2, std::optional<int64_t>(), std::optional<double>(), "plain", Blob(empty)));
  ASSERT_TRUE(ins->Run());
  EXPECT_FALSE(ins->Bind("nope", 1));
  EXPECT_FALSE(ins->Bind(9, 1));

  auto q = db.Query("SELECT id, i, d, s, b FROM v ORDER BY id");
  ASSERT_TRUE(q);
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->Int64(1), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(q->Double(2), 0.1);
  EXPECT_EQ(q->Text(3), text);
  EXPECT_EQ(q->BlobValue(4), blob);
  EXPECT_EQ(*q->Text("S"), text);  // names match case-insensitively
  EXPECT_FALSE(q->Int64("missing"));
  ASSERT_TRUE(*q->Step());
  EXPECT_EQ(q->OptionalInt64(1), std::nullopt);
  EXPECT_EQ(q->OptionalDouble(2), std::nullopt);
  EXPECT_EQ(*q->OptionalText("s"), std::optional<std::string>("plain"));
  EXPECT_FALSE(q->IsNull(4));
  EXPECT_TRUE(q->BlobValue(4).empty());
  EXPECT_FALSE(*q->Step());

  auto none = db.QueryRow("SELECT id FROM v WHERE id = ?", 42);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoRows()));

  // Bound text is data, never SQL.
  ASSERT_TRUE(db.Execute("INSERT INTO v(id, s) VALUES (?, ?)", 3, "x'); DROP TABLE v; --"));
  EXPECT_EQ(CountRows(db, "v"), 3);
}

TEST(Sqlite, ErrorsAreValues) {
  Database db = MustOpen(":memory:");
  ASSERT_TRUE(db.Exec(R"(
    CREATE TABLE p(id INTEGER PRIMARY KEY);
    CREATE TABLE c(id INTEGER PRIMARY KEY, p INTEGER NOT NULL REFERENCES p(id), u TEXT UNIQUE);
    INSERT INTO p VALUES (1);
    INSERT INTO c VALUES (1, 1, 'a');
  )"));
  struct Case {
    std::string sql;
    int extended;
    std::string text;
  } cases[] = {
      {"INSERT INTO c VALUES (2, 1, 'a')", 2067, "UNIQUE constraint failed: c.u"},
      {"INSERT INTO c VALUES (1, 1, 'b')", 1555, "UNIQUE constraint failed: c.id"},
      {"INSERT INTO c VALUES (3, NULL, 'c')", 1299, "NOT NULL constraint failed: c.p"},
      {"INSERT INTO c VALUES (4, 99, 'd')", 787, "FOREIGN KEY constraint failed"},
      {"DELETE FROM p", 787, "FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto r = db.Execute(c.sql);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_TRUE(IsSqliteConstraint(r.error()));
    EXPECT_FALSE(IsSqliteBusy(r.error()));
    const auto* d = r.error().As<SqliteErrorDetail>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->extended_code, c.extended);
    EXPECT_EQ(d->message, c.text);
    EXPECT_EQ(r.error().message(), c.text + " (" + std::to_string(c.extended) + ")");
  }
  // Nothing of the failed statements stuck; the connection goes on working.
  EXPECT_EQ(CountRows(db, "c"), 1);

  auto syntax = db.Prepare("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_THAT(syntax.error().message(), HasSubstr("syntax error"));
  EXPECT_FALSE(db.Prepare("SELECT 1; SELECT 2"));
  EXPECT_TRUE(db.Prepare("SELECT 1;  \n"));
  EXPECT_FALSE(db.Exec("INSERT INTO nowhere VALUES (1)"));
}

TEST(Sqlite, TransactionsCommitAndRollBack) {
  TempDir tmp;
  Database db = MustOpen(tmp.Join("t.db"));
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x INTEGER UNIQUE); INSERT INTO t VALUES (1), (2);"));
  {
    auto tx = db.Begin();
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.InTransaction());
    ASSERT_TRUE(db.Execute("DELETE FROM t"));
    ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (9)"));
    // A failing statement inside does not end the transaction by itself.
    EXPECT_FALSE(db.Execute("INSERT INTO t VALUES (9)"));
  }  // dropped without Commit
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(CountRows(db, "t"), 2);
  EXPECT_EQ(db.QueryRow("SELECT sum(x) FROM t")->Int64(0), 3);

  auto tx = db.Begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(db.Execute("INSERT INTO t VALUES (?)", 3));
  ASSERT_TRUE(tx->Commit());
  EXPECT_FALSE(tx->Commit());
  EXPECT_TRUE(tx->Rollback());  // nothing left to roll back
  Database other = MustOpen(tmp.Join("t.db"));
  EXPECT_EQ(CountRows(other, "t"), 3);
}

TEST(Sqlite, BusyDatabaseWaitsInsteadOfFailing) {
  TempDir tmp;
  std::string path = tmp.Join("busy.db");
  Database a = MustOpen(path);
  ASSERT_TRUE(a.Exec("CREATE TABLE t(who TEXT)"));
  Database b = MustOpen(path);
  Database impatient = MustOpen(path, {.busy_timeout_ms = 0});

  std::promise<void> locked, checked;
  std::thread holder([&] {
    auto tx = a.Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(a.Execute("INSERT INTO t VALUES ('a')"));
    locked.set_value();
    checked.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(tx->Commit());
  });
  locked.get_future().wait();
  auto refused = impatient.Execute("INSERT INTO t VALUES ('x')");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsSqliteBusy(refused.error()));
  EXPECT_THAT(refused.error().message(), HasSubstr("database is locked"));
  checked.set_value();
  // Blocks on the lock until the holder commits, then succeeds.
  auto tx = b.Begin();
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(b.Execute("INSERT INTO t VALUES ('b')"));
  ASSERT_TRUE(tx->Commit());
  holder.join();
  EXPECT_EQ(CountRows(a, "t"), 2);
}

TEST(Sqlite, AttachAndDetach) {
  TempDir tmp;
  ASSERT_EQ(mkdir(tmp.Join("x?y").c_str(), 0755), 0);
  Database db = MustOpen(tmp.Join("main.db"));
  std::string other = tmp.Join("x?y/other.db");
  ASSERT_TRUE(db.Attach(other, "aux1"));
  ASSERT_TRUE(db.Exec("CREATE TABLE aux1.t(x); INSERT INTO aux1.t VALUES (7);"));
  ASSERT_TRUE(db.Detach("aux1"));
  EXPECT_FALSE(db.Exec("SELECT * FROM aux1.t"));
  Database direct = MustOpen(other);
  EXPECT_EQ(direct.QueryRow("SELECT x FROM t")->Int64(0), 7);
  EXPECT_FALSE(db.Attach(other, "x\"; DROP TABLE t; --"));
  EXPECT_FALSE(db.Detach("a b"));
}

// A statement given back is reused by the next Prepare of the same text (trailing blanks and
// semicolons aside), reset and without its old bindings; one in use is never handed out twice;
// the least recently used one makes room; a changed schema and a close are handled.
TEST(Sqlite, StatementsAreKeptPerConnection) {
  TempDir tmp;
  Database db = MustOpen(tmp.Join("c.db"), {.statement_cache = 2});
  ASSERT_TRUE(db.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (3);"));
  // How often the statement Prepare hands out had run before (0: freshly prepared); then runs it.
  auto runsBefore = [&](std::string_view sql) {
    auto st = db.Prepare(sql);
    EXPECT_TRUE(st) << st.error().message();
    if (!st) return -1;
    int runs = sqlite3_stmt_status(st->handle(), SQLITE_STMTSTATUS_RUN, 0);
    EXPECT_TRUE(st->Run());
    return runs;
  };

  {
    auto q = db.Query("SELECT x FROM t WHERE x >= ? ORDER BY x", 2);
    ASSERT_TRUE(q);
    ASSERT_TRUE(*q->Step());  // left mid-way: giving it back resets it
    auto twin = db.Query("SELECT x FROM t WHERE x >= ? ORDER BY x", 3);
    ASSERT_TRUE(twin);
    EXPECT_NE(twin->handle(), q->handle());  // in use: the same text gets its own statement
    ASSERT_TRUE(*twin->Step());
  }
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s;
       s = sqlite3_next_stmt(db.handle(), s))
    EXPECT_EQ(sqlite3_stmt_busy(s), 0) << sqlite3_sql(s);
  {
    auto again = db.Prepare("SELECT x FROM t WHERE x >= ? ORDER BY x ;\n");
    ASSERT_TRUE(again);
    EXPECT_GT(sqlite3_stmt_status(again->handle(), SQLITE_STMTSTATUS_RUN, 0), 0);
    EXPECT_FALSE(*again->Step());  // bindings cleared: x >= NULL holds for no row
  }

  // Capacity 2 (the text above is one): each new text pushes out the least recently used.
  EXPECT_EQ(runsBefore("SELECT 1"), 0);
  EXPECT_EQ(runsBefore("SELECT 1"), 1);
  EXPECT_EQ(runsBefore("SELECT 2"), 0);
  EXPECT_EQ(runsBefore("SELECT 1"), 2);  // now used after "SELECT 2"
  EXPECT_EQ(runsBefore("SELECT 3"), 0);  // pushes out "SELECT 2"
  EXPECT_EQ(runsBefore("SELECT 2"), 0);  // pushes out "SELECT 1"
  EXPECT_EQ(runsBefore("SELECT 3"), 1);
  EXPECT_EQ(runsBefore("SELECT 1"), 0);

  // A kept statement follows a changed schema.
  EXPECT_EQ(db.QueryRow("SELECT count(*) FROM t")->Int64(0), 3);
  ASSERT_TRUE(db.Exec("DROP TABLE t; CREATE TABLE t(x, y); INSERT INTO t VALUES (1, 2);"));
  EXPECT_EQ(db.QueryRow("SELECT count(*) FROM t")->Int64(0), 1);
  EXPECT_FALSE(db.Prepare("SELECT 1; SELECT 2"));  // more than one statement

  // Closing with a statement still out: it is finalized when it goes, the connection with it.
  auto out = db.Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(out);
  EXPECT_FALSE(db.Close());
  EXPECT_FALSE(db.Prepare("SELECT 1"));
  ASSERT_TRUE(*out->Step());
  EXPECT_EQ(out->Int64(0), 1);
  out = db.Prepare("SELECT 1");  // the old statement goes here

  // Without a cache every Prepare is fresh.
  Database plain = MustOpen(tmp.Join("d.db"), {.statement_cache = 0});
  for (int i = 0; i < 2; ++i) {
    auto st = plain.Prepare("SELECT 1");
    ASSERT_TRUE(st);
    EXPECT_EQ(sqlite3_stmt_status(st->handle(), SQLITE_STMTSTATUS_RUN, 0), 0);
    ASSERT_TRUE(st->Run());
  }
}

}  // namespace
}  // namespace tessivane::base
