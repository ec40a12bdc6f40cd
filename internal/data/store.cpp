// Opening databases, the migration runner, column steps, snapshots and the outbox index check.
#include "internal/data/store.h"

#include <fmt/format.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/time.h"
#include "internal/data/schema.h"

namespace tessivane::data {

using base::Context;
using base::Result;
using base::Status;

Status Store::Close() const {
  if (!DB) return base::Ok();
  return DB->Close();
}

Result<Store> Open(std::string_view path) {
  if (path.empty()) return base::Fail("db path required");
  std::string p(path);
  if (auto st = base::MkdirAll(base::filepath::Dir(p), 0755); !st) {
    return base::Fail(base::Wrap(st.error(), "ensure db parent dir"));
  }
  auto db = DB::Open(p, detail::centralOptions());
  if (!db) return base::Fail(base::Wrap(db.error(), "open database"));
  if (auto st = (*db)->Ping(); !st) {
    (void)(*db)->Close();
    return base::Fail(base::Wrap(st.error(), "ping database"));
  }
  if (auto st = detail::runMigrationSet(*db, detail::centralMigrations(), "base migration",
                                        "migration", detail::applyCentralMigration);
      !st) {
    (void)(*db)->Close();
    return base::Fail(base::Wrap(st.error(), "migrations"));
  }
  // A database of a newer build keeps that build's schema untouched, the outbox index included.
  if (!detail::newerSchemaVersion(**db, detail::centralMigrations().size()))
    EnsureOutboxCoalesceIndex(Context::Background(), *db);
  return Store{*db, p};
}

namespace detail {

DBOptions centralOptions() {
  return DBOptions{false, std::nullopt};
}
DBOptions projectOptions() {
  return DBOptions{true, std::string("NORMAL")};
}

std::string nowRFC3339() {
  return base::FormatRFC3339(base::SystemClock::Get().Now());
}

std::optional<int64_t> newerSchemaVersion(Queryer& q, size_t newest) {
  auto row = q.QueryRow("SELECT version FROM schema_meta WHERE id = 1");
  if (!row) return std::nullopt;  // a new file, or no version to go by
  const int64_t version = row->Int64(0);
  if (version <= static_cast<int64_t>(newest)) return std::nullopt;
  return version;
}

Status runMigrationSet(const DBHandle& db, const std::vector<std::string_view>& scripts,
                       std::string_view baseName, std::string_view label, const ApplyFunc& apply) {
  if (scripts.empty()) return base::Ok();
  Context ctx = Context::Background();
  // A database written by a newer build has a schema this one does not know: the base script
  // would re-create tables that build dropped and indexes it reshaped. Open it as it is.
  if (auto newer = newerSchemaVersion(*db, scripts.size())) {
    base::Log("").Warn(
        "data: database schema is newer than this build knows; opened without schema changes",
        {{"path", db->path()}, {"version", *newer}, {"known", scripts.size()}});
    return base::Ok();
  }
  if (auto st = db->ExecScript(scripts[0]); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("apply {}", baseName)));
  }
  auto conn = db->Acquire();
  if (!conn) {
    return base::Fail(base::Wrap(conn.error(), fmt::format("acquire {} connection", label)));
  }
  Conn& c = **conn;
  if (auto st = c.ExecScript("BEGIN IMMEDIATE"); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("lock {}", label)));
  }
  bool committed = false;
  struct Rollback {
    Conn& c;
    bool& committed;
    ~Rollback() {
      if (!committed) (void)c.ExecScript("ROLLBACK");
    }
  } rollback{c, committed};

  int64_t current = 0;
  {
    auto row = c.QueryRow("SELECT version FROM schema_meta WHERE id = 1");
    if (!row) return base::Fail(base::Wrap(row.error(), "read schema_meta"));
    current = row->Int64(0);
  }
  for (int v = 1; v <= static_cast<int>(scripts.size()); ++v) {
    if (current >= v) continue;
    if (v > 1) {
      if (auto st = apply(ctx, c, v, scripts[v - 1]); !st) {
        return base::Fail(base::Wrap(st.error(), fmt::format("apply {} v{}", label, v)));
      }
    }
    if (auto st = c.Exec("UPDATE schema_meta SET version = ? WHERE id = 1", v); !st) {
      return base::Fail(base::Wrap(st.error(), "write schema_meta"));
    }
    current = v;
  }
  if (auto st = c.ExecScript("COMMIT"); !st) {
    return base::Fail(base::Wrap(st.error(), fmt::format("commit {}", label)));
  }
  committed = true;
  return base::Ok();
}

Result<bool> columnExists(const Context&, Queryer& conn, std::string_view table,
                          std::string_view column) {
  auto inspectErr = [&](const base::Error& e) {
    return base::Fail(base::Wrap(e, fmt::format("inspect {}.{}", table, column)));
  };
  auto rows = conn.Query(fmt::format("PRAGMA table_info({})", table));
  if (!rows) return inspectErr(rows.error());
  for (;;) {
    auto has = rows->Next();
    if (!has) return inspectErr(has.error());
    if (!*has) return false;
    if (rows->Text(1) == column) return true;
  }
}

Status ensureColumns(const Context& ctx, Queryer& conn, const std::vector<ColumnSpec>& specs) {
  for (const auto& spec : specs) {
    ASSIGN_OR_RETURN(bool exists, columnExists(ctx, conn, spec.Table, spec.Column));
    if (exists) continue;
    if (auto st =
            conn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", spec.Table, spec.Definition));
        !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("add {}.{}", spec.Table, spec.Column)));
    }
  }
  return base::Ok();
}

Status readSnapshot(const DBHandle& db, const std::function<Status(verifyStatsQuerier&)>& read) {
  ASSIGN_OR_RETURN(auto conn, db->Acquire());
  TRY_STATUS(conn->ExecScript("BEGIN DEFERRED"));
  if (auto st = read(*conn); !st) {
    (void)conn->ExecScript("ROLLBACK");
    return st;
  }
  if (auto st = conn->ExecScript("COMMIT"); !st) {
    (void)conn->ExecScript("ROLLBACK");
    return st;
  }
  return base::Ok();
}

}  // namespace detail

bool OutboxCoalesceIndexOK(const Context&, Queryer& q) {
  bool found = false;
  {
    auto rows = q.Query("PRAGMA index_list(cloud_outbox)");
    if (!rows) return false;
    for (;;) {
      auto has = rows->Next();
      if (!has) return false;
      if (!*has) break;
      if (rows->Text(1) == "idx_cloud_outbox_key") {
        found = rows->Int64(2) == 1 && rows->Int64(4) == 1;
      }
    }
  }
  if (!found) return false;
  std::vector<std::string> cols;
  auto rows = q.Query("PRAGMA index_info(idx_cloud_outbox_key)");
  if (!rows) return false;
  for (;;) {
    auto has = rows->Next();
    if (!has) return false;
    if (!*has) break;
    cols.push_back(rows->Text(2));
  }
  return cols == std::vector<std::string>{"domain", "project_uid", "collection", "key"};
}

void EnsureOutboxCoalesceIndex(const Context& ctx, const DBHandle& db) {
  if (!db || OutboxCoalesceIndexOK(ctx, *db)) return;
  if (auto st = db->Exec("DROP INDEX IF EXISTS idx_cloud_outbox_key"); !st) {
    base::Log("").Warn("data: could not drop a conflicting cloud_outbox index",
                       {{"index", "idx_cloud_outbox_key"}, {"err", st.error()}});
    return;
  }
  if (auto st = db->ExecScript(detail::kOutboxCoalesceIndexSQL); !st) {
    base::Log("").Warn(
        "data: cloud_outbox coalesce index not created; outbox falls back to the legacy enqueue",
        {{"err", st.error()}});
    return;
  }
  if (!OutboxCoalesceIndexOK(ctx, *db)) {
    base::Log("").Warn(
        "data: cloud_outbox coalesce index still not in the expected shape after repair");
  }
}

}  // namespace tessivane::data
