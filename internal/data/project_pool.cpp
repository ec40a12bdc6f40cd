#include "internal/data/project_pool.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/filepath.h"
#include "internal/data/schema.h"
#include "internal/data/text.h"
#include "internal/paths/project_state.h"

namespace tessivane::data {

using base::Error;
using base::Result;
using base::Status;

const Error& ErrPoolNotConfigured() {
  static const Error err = Error::Sentinel("project pool not configured");
  return err;
}

const Error& ErrPoolClosed() {
  static const Error err = Error::Sentinel("project pool is closed");
  return err;
}

namespace {

constexpr const char* kAdoptedTables[] = {
    "contract_checks",    "code_health_rules",   "code_health_state",
    "code_health_audits", "documents",           "arch_artifacts",
    "source_summaries",   "framework_overrides", "component_fixtures",
};

}  // namespace

namespace detail {

Result<std::string> normalizeRoot(std::string_view root) {
  std::string_view trimmed = trimSpace(root);
  if (trimmed.empty()) return base::Fail("project root required");
  return base::filepath::Abs(base::filepath::Clean(trimmed));
}

Result<Store> openProjectDB(const std::string& path) {
  auto db = DB::Open(path, projectOptions());
  if (!db) return base::Fail(base::Wrap(db.error(), "open project db"));
  if (auto st = (*db)->Ping(); !st) {
    (void)(*db)->Close();
    return base::Fail(base::Wrap(st.error(), "ping project db"));
  }
  if (auto st = runMigrationSet(*db, projectMigrations(), "project base migration",
                                "project migration", applyProjectMigration);
      !st) {
    (void)(*db)->Close();
    return base::Fail(st.error());
  }
  return Store{*db, path};
}

Result<std::vector<std::string>> tableColumns(Queryer& tx, std::string_view schema,
                                              std::string_view table) {
  ASSIGN_OR_RETURN(
      Rows rows, tx.Query(fmt::format("SELECT name FROM {}.pragma_table_info(?)", schema), table));
  std::vector<std::string> names;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    names.push_back(rows.Text(0));
  }
  return names;
}

Result<std::string> sharedAdoptColumns(Queryer& tx, std::string_view table) {
  ASSIGN_OR_RETURN(auto mainCols, tableColumns(tx, "main", table));
  ASSIGN_OR_RETURN(auto centralCols, tableColumns(tx, "central", table));
  std::set<std::string> central(centralCols.begin(), centralCols.end());
  std::string list;
  for (const auto& c : mainCols) {
    if (!central.contains(c)) continue;
    if (!list.empty()) list += ", ";
    list += "\"" + c + "\"";
  }
  return list;
}

void logProjectRoutingFailure(std::string_view root, const std::optional<Error>& err) {
  static std::mutex mu;
  static std::set<std::string> logged;
  std::string text = err ? err->message() : "no project store";
  std::string key = std::string(root) + "|" + text;
  {
    std::lock_guard lock(mu);
    if (!logged.insert(key).second) return;
  }
  logLine(fmt::format(
      "[projectpool] PERSISTENCE DISABLED for {}: {} \u2014 per-project writes (verification "
      "ledger, contract checks, documents) are being discarded",
      root, text));
}

Result<DBHandle> writeDB(const ProjectPoolPtr& pool, std::string_view root) {
  if (!pool || trimSpace(root).empty()) return DBHandle();
  auto store = pool->For(root);
  if (!store) {
    logProjectRoutingFailure(root, store.error());
    return base::Fail(store.error());
  }
  return store->DB;
}

DBHandle readDB(const ProjectPoolPtr& pool, std::string_view root) {
  if (!pool) {
    logProjectRoutingFailure(root, ErrPoolNotConfigured());
    return nullptr;
  }
  return pool->DB(root);
}

}  // namespace detail

ProjectPool::ProjectPool(std::optional<Store> central, StateDirFunc stateDir)
    : central_(std::move(central)), stateDir_(std::move(stateDir)) {
  if (!stateDir_) {
    stateDir_ = [](std::string_view root) { return paths::EnsureProjectStateDir(root); };
  }
}

ProjectPool::~ProjectPool() {
  CloseAll();
}

ProjectPoolPtr NewProjectPool(std::optional<Store> central, ProjectPool::StateDirFunc stateDir) {
  return std::make_shared<ProjectPool>(std::move(central), std::move(stateDir));
}

Result<Store> ProjectStoreFor(const ProjectPoolPtr& pool, std::string_view root) {
  if (!pool) return base::Fail(ErrPoolNotConfigured());
  return pool->For(root);
}

Result<Store> ProjectPool::For(std::string_view root) {
  ASSIGN_OR_RETURN(std::string key, detail::normalizeRoot(root));
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrPoolClosed());
  if (auto it = stores_.find(key); it != stores_.end()) return it->second;
  ASSIGN_OR_RETURN(std::string dir, stateDir_(key));
  ASSIGN_OR_RETURN(Store store, detail::openProjectDB(base::filepath::Join(dir, "project.db")));
  if (auto st = adoptFromCentral(store, key); !st) {
    (void)store.Close();
    return base::Fail(base::Wrap(st.error(), "adopt project rows"));
  }
  stores_.emplace(key, store);
  return store;
}

DBHandle ProjectPool::DB(std::string_view root) {
  auto store = For(root);
  if (store && store->DB) return store->DB;
  detail::logProjectRoutingFailure(root,
                                   store ? std::nullopt : std::optional<Error>(store.error()));
  return nullptr;
}

bool ProjectPool::Open(std::string_view root) {
  auto key = detail::normalizeRoot(root);
  if (!key) return false;
  std::lock_guard lock(mu_);
  return stores_.contains(*key);
}

Status ProjectPool::Close(std::string_view root) {
  ASSIGN_OR_RETURN(std::string key, detail::normalizeRoot(root));
  std::optional<Store> store;
  {
    std::lock_guard lock(mu_);
    if (auto it = stores_.find(key); it != stores_.end()) {
      store = std::move(it->second);
      stores_.erase(it);
    }
  }
  if (store && store->DB) return store->DB->Close();
  return base::Ok();
}

void ProjectPool::CloseAll() {
  std::map<std::string, Store> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(stores_);
    closed_ = true;
  }
  for (auto& [key, store] : taken) (void)store.Close();
}

Status ProjectPool::adoptFromCentral(const Store& project, const std::string& key) {
  if (!central_ || !central_->DB || central_->Path.empty()) return base::Ok();
  {
    auto row = project.DB->QueryRow("SELECT adopted_at FROM adoption_meta WHERE id = 1");
    if (row) {
      if (!detail::trimSpace(row->Text(0)).empty()) return base::Ok();
    } else if (!base::Is(row.error(), base::ErrNoRows())) {
      return base::Fail(row.error());
    }
  }
  ASSIGN_OR_RETURN(auto conn, project.DB->Acquire());
  if (auto st = conn->database().Attach(central_->Path, "central"); !st) {
    return base::Fail(base::Wrap(st.error(), "attach central"));
  }
  Status result = [&]() -> Status {
    ASSIGN_OR_RETURN(Tx tx, conn->Begin());
    for (const char* table : kAdoptedTables) {
      auto cols = detail::sharedAdoptColumns(tx, table);
      if (!cols) return base::Fail(base::Wrap(cols.error(), fmt::format("columns for {}", table)));
      if (cols->empty()) continue;
      if (auto st =
              tx.Exec(fmt::format("INSERT OR IGNORE INTO {0} ({1}) SELECT {1} FROM central.{0} "
                                  "WHERE project_root = ?",
                                  table, *cols),
                      key);
          !st) {
        return base::Fail(base::Wrap(st.error(), fmt::format("copy {}", table)));
      }
      if (auto st =
              tx.Exec(fmt::format("DELETE FROM central.{} WHERE project_root = ?", table), key);
          !st) {
        return base::Fail(base::Wrap(st.error(), fmt::format("prune central {}", table)));
      }
    }
    auto cols = detail::sharedAdoptColumns(tx, "swarms");
    if (!cols) return base::Fail(base::Wrap(cols.error(), "columns for swarms"));
    if (auto st = tx.Exec(fmt::format("INSERT OR IGNORE INTO swarms ({0}) SELECT {0} FROM "
                                      "central.swarms WHERE json_extract(data,'$.srcRoot') = ?",
                                      *cols),
                          key);
        !st) {
      return base::Fail(base::Wrap(st.error(), "copy swarms"));
    }
    if (auto st =
            tx.Exec("INSERT INTO swarm_logs (swarm_id, level, message, task_id, created_at) "
                    "SELECT swarm_id, level, message, task_id, created_at FROM central.swarm_logs "
                    "WHERE swarm_id IN (SELECT id FROM swarms) ORDER BY id ASC");
        !st) {
      return base::Fail(base::Wrap(st.error(), "copy swarm logs"));
    }
    if (auto st =
            tx.Exec("DELETE FROM central.swarm_logs WHERE swarm_id IN (SELECT id FROM swarms)");
        !st) {
      return base::Fail(base::Wrap(st.error(), "prune central swarm logs"));
    }
    if (auto st =
            tx.Exec("DELETE FROM central.swarms WHERE json_extract(data,'$.srcRoot') = ?", key);
        !st) {
      return base::Fail(base::Wrap(st.error(), "prune central swarms"));
    }
    TRY_STATUS(
        tx.Exec("INSERT OR REPLACE INTO adoption_meta (id, adopted_from, adopted_at) "
                "VALUES (1, ?, strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))",
                central_->Path));
    return tx.Commit();
  }();
  if (!conn->database().Detach("central")) {
    // A connection that still sees the central database must not serve anyone else.
    conn->Discard();
  }
  return result;
}

}  // namespace tessivane::data
