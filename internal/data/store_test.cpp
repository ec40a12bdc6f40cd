#include "internal/data/store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "internal/base/log.h"
#include "internal/data/schema.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

using testing::columnNames;
using testing::queryInt;
using testing::queryText;
using testing::schemaObjects;
using testing::schemaVersion;

// A central database brought to `version` by the first scripts of the real set.
DBHandle centralAt(const std::string& path, int version) {
  auto db = DB::Open(path, detail::centralOptions());
  EXPECT_TRUE(db);
  const auto& all = detail::centralMigrations();
  std::vector<std::string_view> scripts(all.begin(), all.begin() + version);
  auto st = detail::runMigrationSet(*db, scripts, "base migration", "migration",
                                    detail::applyCentralMigration);
  EXPECT_TRUE(st) << st.error().message();
  return *db;
}

TEST(CentralSchemaTest, FreshDatabaseReachesFinalSchema) {
  base::TempDir dir;
  auto store = Open(dir.path() + "/nested/tessivane.db");
  ASSERT_TRUE(store) << store.error().message();
  DB& db = *store->DB;
  EXPECT_EQ(schemaVersion(db), 25);
  EXPECT_EQ(schemaObjects(db, "table"),
            (std::set<std::string>{"schema_meta",
                                   "settings",
                                   "projects",
                                   "models",
                                   "workspaces",
                                   "queue_items",
                                   "tessivane_guardian_audit",
                                   "swarms",
                                   "swarm_logs",
                                   "contract_checks",
                                   "ui_state",
                                   "swarm_run_stats",
                                   "documents",
                                   "change_analysis",
                                   "code_health_rules",
                                   "code_health_state",
                                   "code_health_audits",
                                   "arch_artifacts",
                                   "source_summaries",
                                   "framework_overrides",
                                   "component_fixtures",
                                   "cloud_outbox",
                                   "cloud_sync_state",
                                   "plugin_installs",
                                   "plugin_runs",
                                   "plugin_marketplace_catalog_cache",
                                   "tessivane_agent_bus_keys",
                                   "tessivane_agent_bus_messages",
                                   "cloud_outbox_dead",
                                   "cloud_outbox_sent",
                                   "plugin_marketplace_storefront_cache",
                                   "agent_runtime_sessions",
                                   "agent_runtime_events"}));
  EXPECT_EQ(schemaObjects(db, "index"),
            (std::set<std::string>{"idx_workspaces_project",
                                   "idx_queue_items_project",
                                   "idx_guardian_audit_created_at",
                                   "idx_swarm_logs_swarm",
                                   "idx_contract_checks_scope",
                                   "idx_contract_checks_file",
                                   "idx_swarm_run_stats_created",
                                   "idx_swarm_run_stats_loopver",
                                   "idx_documents_root",
                                   "idx_change_analysis_created",
                                   "idx_contract_checks_root",
                                   "idx_arch_artifacts_root",
                                   "idx_cloud_outbox_coalesce",
                                   "idx_plugin_runs_plugin_updated",
                                   "idx_agent_bus_keys_run",
                                   "idx_agent_bus_messages_created",
                                   "idx_agent_bus_messages_run",
                                   "idx_cloud_outbox_key",
                                   "idx_cloud_outbox_dead_domain",
                                   "idx_agent_bus_keys_instruct_code",
                                   "idx_agent_runtime_events_session"}));
  EXPECT_EQ(columnNames(db, "contract_checks"), (std::vector<std::string>{"id",
                                                                          "scope_type",
                                                                          "scope_id",
                                                                          "file_path",
                                                                          "kind",
                                                                          "text",
                                                                          "status",
                                                                          "detail",
                                                                          "test_file_path",
                                                                          "test_name",
                                                                          "source_fingerprint",
                                                                          "position",
                                                                          "created_at",
                                                                          "updated_at",
                                                                          "last_run_at",
                                                                          "enabled",
                                                                          "project_root",
                                                                          "source",
                                                                          "rule_hash",
                                                                          "node_hash",
                                                                          "category",
                                                                          "severity",
                                                                          "blocking",
                                                                          "line_start",
                                                                          "line_end"}));
  auto projects = columnNames(db, "projects");
  ASSERT_EQ(projects.size(), 14u);
  EXPECT_EQ(projects[12], "project_uid");
  EXPECT_EQ(projects[13], "is_git");
  EXPECT_EQ(columnNames(db, "documents").back(), "tags");
  EXPECT_EQ(columnNames(db, "tessivane_agent_bus_keys").back(), "instruct_code");
  EXPECT_TRUE(OutboxCoalesceIndexOK(base::Context::Background(), db));
  EXPECT_EQ(queryText(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(queryInt(db, "PRAGMA foreign_keys"), 1);
  // Owner-only files: the database and its write-ahead log.
  EXPECT_EQ(base::Stat(store->Path)->perm(), 0600u);
  EXPECT_EQ(base::Stat(store->Path + "-wal")->perm(), 0600u);

  // Reopening runs the base script again and applies nothing.
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(db.Exec("SELECT 1"));  // a closed handle refuses work
  auto again = Open(store->Path);
  ASSERT_TRUE(again);
  EXPECT_EQ(schemaVersion(*again->DB), 25);
  ASSERT_TRUE(again->DB->Exec("UPDATE schema_meta SET version = 99"));
  ASSERT_TRUE(again->Close());
  auto newer = Open(store->Path);
  ASSERT_TRUE(newer);
  EXPECT_EQ(schemaVersion(*newer->DB), 99);
}

// A database written by a newer build (a dropped table, a reshaped index, a version this build
// does not know) keeps its schema and rows on open: nothing is re-created or repaired.
TEST(SchemaTest, NewerDatabaseOpensWithoutSchemaChanges) {
  auto rowCounts = [](Queryer& q) {
    std::map<std::string, int64_t> out;
    for (const auto& table : schemaObjects(q, "table"))
      out[table] = queryInt(q, "SELECT COUNT(*) FROM " + table);
    return out;
  };
  struct Case {
    std::string name;
    std::function<base::Result<Store>(const std::string&)> open;
    std::string changes;
  } cases[] = {
      {"central", [](const std::string& path) { return Open(path); },
       "DROP TABLE models;"
       "DROP INDEX idx_cloud_outbox_key;"
       "CREATE INDEX idx_cloud_outbox_key ON cloud_outbox(domain, key);"
       "INSERT INTO settings (id, data) VALUES (1, '{}');"
       "INSERT INTO cloud_outbox (domain, project_uid, collection, key, op) VALUES "
       "('arch','p','c','k','upsert'), ('arch','p','c','k','upsert');"},
      {"project", [](const std::string& path) { return detail::openProjectDB(path); },
       "DROP TABLE framework_overrides;"
       "DROP INDEX idx_contract_checks_file;"
       "CREATE UNIQUE INDEX idx_contract_checks_file ON contract_checks(id, file_path);"},
  };
  for (int version : {26, 999}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " v" + std::to_string(version));
      base::TempDir dir;
      const std::string path = dir.path() + "/x.db";
      {
        auto store = c.open(path);
        ASSERT_TRUE(store) << store.error().message();
        ASSERT_TRUE(store->DB->ExecScript(
            c.changes + "UPDATE schema_meta SET version = " + std::to_string(version) + ";"));
        ASSERT_TRUE(store->Close());
      }
      auto db = DB::Open(path);
      ASSERT_TRUE(db);
      const auto before = testing::schemaShape(**db);
      const auto rows = rowCounts(**db);
      ASSERT_TRUE((*db)->Close());

      base::LogCapture log;
      auto store = c.open(path);
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(schemaVersion(*store->DB), version);
      testing::expectSameSchema(testing::schemaShape(*store->DB), before);
      EXPECT_EQ(rowCounts(*store->DB), rows);
      EXPECT_NE(log.Text().find("opened without schema changes"), std::string::npos) << log.Text();
      ASSERT_TRUE(store->Close());
    }
  }
}

// Whatever version an older database stopped at, opening it ends with exactly the schema of a new
// database: the same columns with the same declarations and order, keys, indexes (unique and
// partial ones included) and checks.
TEST(CentralSchemaTest, EveryOlderVersionMigratesToTheNewSchema) {
  base::TempDir dir;
  auto fresh = Open(dir.path() + "/fresh.db");
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto want = testing::schemaShape(*fresh->DB);
  const int newest = static_cast<int>(detail::centralMigrations().size());
  for (int version = 1; version < newest; ++version) {
    SCOPED_TRACE(version);
    std::string path = dir.path() + "/v" + std::to_string(version) + ".db";
    ASSERT_TRUE(centralAt(path, version)->Close());
    auto store = Open(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(schemaVersion(*store->DB), newest);
    testing::expectSameSchema(testing::schemaShape(*store->DB), want);
    ASSERT_TRUE(store->Close());
  }
}

TEST(CentralSchemaTest, EmptyPathAndUnusableFolder) {
  EXPECT_EQ(Open("").error().message(), "db path required");
  base::TempDir dir;
  dir.Write("file", "x");
  auto r = Open(dir.path() + "/file/sub/tessivane.db");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ensure db parent dir: ")) << r.error().message();
}

// Version 9 fails; every version the same run applied before it is rolled back with it.
TEST(CentralSchemaTest, FailedMigrationKeepsOldVersionAndData) {
  struct Case {
    int from;
    std::set<std::string> absent;  // tables of the versions after `from`
  } cases[] = {
      {8, {"change_analysis"}},
      {5, {"ui_state", "swarm_run_stats", "change_analysis"}},  // 6 to 8 applied, then undone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    base::TempDir dir;
    std::string path = dir.path() + "/tessivane.db";
    {
      DBHandle db = centralAt(path, c.from);
      // A view in place of the documents table makes version 9 fail (its index cannot be built).
      ASSERT_TRUE(
          db->ExecScript("CREATE VIEW documents AS SELECT 1 AS id;"
                         "INSERT INTO settings (id, data) VALUES (1, '{\"theme\":\"dark\"}');"));
      ASSERT_TRUE(db->Close());
    }
    auto r = Open(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("migrations: apply migration v9: "))
        << r.error().message();

    auto db = DB::Open(path, detail::centralOptions());
    ASSERT_TRUE(db);
    EXPECT_EQ(schemaVersion(**db), c.from);
    EXPECT_EQ(queryText(**db, "SELECT data FROM settings WHERE id = 1"), "{\"theme\":\"dark\"}");
    const auto tables = schemaObjects(**db, "table");
    for (const auto& t : c.absent) EXPECT_FALSE(tables.contains(t)) << t;
    if (c.from < 8) {
      auto cols = columnNames(**db, "contract_checks");
      EXPECT_EQ(std::count(cols.begin(), cols.end(), "enabled"), 0);  // version 8's column
    }
  }
}

TEST(CentralSchemaTest, ColumnStepsToleratePresentColumns) {
  base::TempDir dir;
  std::string path = dir.path() + "/tessivane.db";
  DBHandle db = centralAt(path, 14);
  ASSERT_TRUE(
      db->ExecScript("ALTER TABLE projects ADD COLUMN project_uid TEXT NOT NULL DEFAULT '';"));
  ASSERT_TRUE(db->Close());
  auto store = Open(path);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(schemaVersion(*store->DB), 25);

  auto conn = store->DB->Acquire();
  ASSERT_TRUE(conn);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(*detail::columnExists(ctx, **conn, "projects", "is_git"));
  EXPECT_FALSE(*detail::columnExists(ctx, **conn, "projects", "IS_GIT"));
  EXPECT_FALSE(*detail::columnExists(ctx, **conn, "no_such_table", "x"));
  ASSERT_TRUE(detail::ensureColumns(ctx, **conn, {{"projects", "is_git", "is_git INTEGER"}}));
  auto bad = detail::ensureColumns(ctx, **conn, {{"projects", "extra", "extra TEXT PRIMARY KEY"}});
  ASSERT_FALSE(bad);  // a primary-key column cannot be added
  EXPECT_TRUE(bad.error().message().starts_with("add projects.extra: ")) << bad.error().message();
}

TEST(CentralSchemaTest, OutboxDeduplicationAndIndexRepair) {
  base::TempDir dir;
  std::string path = dir.path() + "/tessivane.db";
  {
    DBHandle db = centralAt(path, 21);
    ASSERT_TRUE(
        db->ExecScript("INSERT INTO cloud_outbox (domain, project_uid, collection, key, op) VALUES "
                       "('arch','p','c','k','upsert'), ('arch','p','c','k','append'), "
                       "('arch','p','c','k','upsert'),"
                       "('arch','p','c','k','append'), ('arch','p','c','k','upsert'), "
                       "('arch','p','c','other','delete');"));
    ASSERT_TRUE(db->Close());
  }
  {
    auto store = Open(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(queryText(*store->DB,
                        "SELECT group_concat(id || op, ',') FROM (SELECT id, op FROM "
                        "cloud_outbox ORDER BY id)"),
              "2append,4append,5upsert,6delete");
    ASSERT_TRUE(store->Close());
  }
  // A coalescing index of the wrong shape is replaced on the next open.
  for (const char* wrong : {
           "CREATE INDEX idx_cloud_outbox_key ON cloud_outbox(domain, project_uid, key, "
           "collection);",
           "DELETE FROM cloud_outbox WHERE op = 'append';"
           "CREATE UNIQUE INDEX idx_cloud_outbox_key ON cloud_outbox(domain, project_uid, "
           "collection, key);",  // unique but not partial
           "CREATE UNIQUE INDEX idx_cloud_outbox_key ON cloud_outbox(domain, project_uid, key, "
           "collection) WHERE op <> 'append';",
       }) {
    SCOPED_TRACE(wrong);
    {
      auto store = Open(path);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->DB->ExecScript(std::string("DROP INDEX idx_cloud_outbox_key;") + wrong));
      EXPECT_FALSE(OutboxCoalesceIndexOK(base::Context::Background(), *store->DB));
      ASSERT_TRUE(store->Close());
    }
    auto store = Open(path);
    ASSERT_TRUE(store);
    EXPECT_TRUE(OutboxCoalesceIndexOK(base::Context::Background(), *store->DB));
    ASSERT_TRUE(store->Close());
  }
}

TEST(SnapshotTest, ReturnsReadErrorAndLeavesNoTransaction) {
  base::TempDir dir;
  auto store = Open(dir.path() + "/tessivane.db");
  ASSERT_TRUE(store);
  base::Error boom("boom");
  auto st = detail::readSnapshot(store->DB, [&](verifyStatsQuerier& q) -> base::Status {
    EXPECT_EQ(queryInt(q, "SELECT version FROM schema_meta"), 25);
    return base::Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  int64_t seen = 0;
  ASSERT_TRUE(detail::readSnapshot(store->DB, [&](verifyStatsQuerier& q) -> base::Status {
    seen = queryInt(q, "SELECT COUNT(*) FROM projects");
    return base::Ok();
  }));
  EXPECT_EQ(seen, 0);
  // No connection was left inside a transaction: a write through every idle one succeeds.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store->DB->Exec("DELETE FROM projects"));
}

// Assigning a transaction over an open one ends the old one on its own connection before that
// connection goes back (or, on a closed handle, is closed), and the new one stays usable.
TEST(TxTest, MoveAssignmentEndsTheOldTransactionFirst) {
  base::TempDir dir;
  auto db = DB::Open(dir.path() + "/t.db");
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->ExecScript("CREATE TABLE t (x INTEGER)"));
  auto first = (*db)->Begin();
  auto second = (*db)->Begin();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE((*db)->Close());
  *first = std::move(*second);
  ASSERT_TRUE(first->Exec("INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(first->Commit());

  auto rows = (*db)->Query("SELECT x FROM t");
  EXPECT_FALSE(rows);  // the handle is closed
  auto again = DB::Open(dir.path() + "/t.db");
  ASSERT_TRUE(again);
  EXPECT_EQ(queryInt(**again, "SELECT group_concat(x) FROM t"), 2);
}

TEST(ProjectSchemaTest, FreshDatabaseReachesFinalSchema) {
  base::TempDir dir;
  auto store = detail::openProjectDB(dir.path() + "/project.db");
  ASSERT_TRUE(store) << store.error().message();
  DB& db = *store->DB;
  EXPECT_EQ(schemaVersion(db), 24);
  EXPECT_EQ(schemaObjects(db, "table"), (std::set<std::string>{"schema_meta",
                                                               "contract_checks",
                                                               "verify_functions",
                                                               "verify_run_state",
                                                               "verify_placeholder_overrides",
                                                               "code_health_rules",
                                                               "code_health_state",
                                                               "code_health_audits",
                                                               "documents",
                                                               "arch_artifacts",
                                                               "source_summaries",
                                                               "framework_overrides",
                                                               "component_fixtures",
                                                               "swarms",
                                                               "swarm_logs",
                                                               "adoption_meta",
                                                               "verify_workspaces",
                                                               "verify_workspace_files",
                                                               "verify_workspace_symbols",
                                                               "verify_cache_records",
                                                               "verify_stats_ledger",
                                                               "verification_diagnostics",
                                                               "contract_check_eval_holds",
                                                               "verify_file_ledger",
                                                               "arch_artifacts_meta"}));
  EXPECT_EQ(schemaObjects(db, "index"),
            (std::set<std::string>{
                "idx_contract_checks_scope", "idx_contract_checks_file", "idx_contract_checks_root",
                "idx_verify_functions_file", "idx_verify_functions_state",
                "idx_verify_placeholder_overrides_file", "idx_documents_root",
                "idx_swarm_logs_swarm", "idx_verify_workspaces_agent_run",
                "idx_verify_workspaces_state", "idx_verify_workspace_files_hash",
                "idx_verify_workspace_symbols_file", "idx_verify_workspace_symbols_node",
                "idx_verify_cache_records_sync", "idx_verification_diagnostics_symbol_time",
                "idx_verification_diagnostics_time", "idx_contract_checks_status"}));
  EXPECT_EQ(
      schemaObjects(db, "trigger"),
      (std::set<std::string>{
          "arch_artifacts_meta_insert", "arch_artifacts_meta_update", "arch_artifacts_meta_delete",
          "trg_verify_stats_ledger_v3_fn_ins", "trg_verify_stats_ledger_v3_fn_del",
          "trg_verify_stats_ledger_v3_fn_upd", "trg_verify_stats_ledger_v3_fn_mov",
          "trg_verify_stats_ledger_v3_cc_ins", "trg_verify_stats_ledger_v3_cc_del",
          "trg_verify_stats_ledger_v3_cc_upd", "trg_verify_stats_ledger_v3_cc_mov"}));
  auto docs = columnNames(db, "documents");
  ASSERT_EQ(docs.size(), 19u);
  EXPECT_EQ(docs[17], "version");
  EXPECT_EQ(docs[18], "tags");
  auto meta = columnNames(db, "arch_artifacts_meta");
  EXPECT_EQ(std::vector<std::string>(meta.end() - 3, meta.end()),
            (std::vector<std::string>{"origin", "generated_at", "architecture_source"}));
  EXPECT_EQ(columnNames(db, "contract_checks").size(), 31u);
  EXPECT_EQ(columnNames(db, "verify_workspaces").size(), 36u);
  EXPECT_EQ(columnNames(db, "verify_workspace_symbols").size(), 25u);
  EXPECT_EQ(columnNames(db, "verify_stats_ledger").size(), 15u);
  EXPECT_EQ(queryText(db, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(base::Stat(store->Path)->perm(), 0600u);
}

// A project database left at any older version, or created by an older release whose base tables
// lacked the columns that later versions add, ends with the schema of a new database. Columns
// added by a later step come after the older ones, so only their declarations are compared there.
TEST(ProjectSchemaTest, EveryOlderVersionMigratesToTheNewSchema) {
  base::TempDir dir;
  auto fresh = detail::openProjectDB(dir.path() + "/fresh.db");
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto want = testing::schemaShape(*fresh->DB);
  const auto wantUnordered = testing::schemaShape(*fresh->DB, false);
  const auto& all = detail::projectMigrations();
  auto projectAt = [&](const std::string& path, int version, std::string_view legacy) {
    auto db = DB::Open(path, detail::projectOptions());
    ASSERT_TRUE(db);
    std::vector<std::string_view> scripts(all.begin(), all.begin() + version);
    ASSERT_TRUE(detail::runMigrationSet(*db, scripts, "project base migration", "project migration",
                                        detail::applyProjectMigration));
    auto st = (*db)->ExecScript(legacy);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE((*db)->Close());
  };
  for (int version = 1; version < static_cast<int>(all.size()); ++version) {
    SCOPED_TRACE(version);
    std::string path = dir.path() + "/v" + std::to_string(version) + ".db";
    projectAt(path, version, "");
    auto store = detail::openProjectDB(path);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(schemaVersion(*store->DB), static_cast<int64_t>(all.size()));
    testing::expectSameSchema(testing::schemaShape(*store->DB), want);
    ASSERT_TRUE(store->Close());
  }

  // The base tables of a first-release database, without every column and table that a later
  // version adds.
  std::string path = dir.path() + "/legacy.db";
  std::string legacy = "DROP TABLE verify_run_state; DROP TABLE verify_placeholder_overrides;";
  for (const char* column : {"source", "rule_hash", "node_hash", "category", "severity", "blocking",
                             "line_start", "line_end", "content_hash", "dismissal", "dismissed_at",
                             "dismissed_by", "dismissal_run_id", "dismissal_reason"}) {
    legacy += std::string("ALTER TABLE contract_checks DROP COLUMN ") + column + ";";
  }
  for (const char* column :
       {"signature", "signer", "rules_blocking", "rules_warnings", "severity", "risk_score",
        "primary_category", "placeholder_class", "placeholder_signal", "placeholder_evidence"}) {
    legacy += std::string("ALTER TABLE verify_functions DROP COLUMN ") + column + ";";
  }
  for (const char* column :
       {"inputs_fingerprint", "citations_verified", "citations_repaired", "citations_removed"}) {
    legacy += std::string("ALTER TABLE documents DROP COLUMN ") + column + ";";
  }
  projectAt(path, 1, legacy);
  {
    auto db = DB::Open(path, detail::projectOptions());
    ASSERT_TRUE(db);
    ASSERT_EQ(columnNames(**db, "contract_checks").size(), 17u);
    ASSERT_TRUE((*db)->Close());
  }
  {
    auto store = detail::openProjectDB(path);
    ASSERT_TRUE(store) << store.error().message();
    testing::expectSameSchema(testing::schemaShape(*store->DB, false), wantUnordered);
  }

  // A ledger of an older release: no rules_unavailable column and triggers of an older version.
  path = dir.path() + "/ledger.db";
  legacy.clear();
  for (const char* suffix :
       {"fn_ins", "fn_del", "fn_upd", "fn_mov", "cc_ins", "cc_del", "cc_upd", "cc_mov"}) {
    legacy += std::string("DROP TRIGGER trg_verify_stats_ledger_v3_") + suffix + ";";
  }
  legacy +=
      "ALTER TABLE verify_stats_ledger DROP COLUMN rules_unavailable;"
      "CREATE TRIGGER trg_verify_stats_ledger_v2_fn_ins AFTER INSERT ON verify_functions BEGIN "
      "SELECT 1; END;";
  projectAt(path, 16, legacy);
  auto store = detail::openProjectDB(path);
  ASSERT_TRUE(store) << store.error().message();
  testing::expectSameSchema(testing::schemaShape(*store->DB), want);
}

// The tables that a project adopts from the central database keep the central declarations.
TEST(ProjectSchemaTest, AdoptedTablesMatchTheirCentralCopies) {
  base::TempDir dir;
  auto central = Open(dir.path() + "/tessivane.db");
  ASSERT_TRUE(central) << central.error().message();
  auto project = detail::openProjectDB(dir.path() + "/project.db");
  ASSERT_TRUE(project) << project.error().message();
  auto centralShape = testing::schemaShape(*central->DB);
  auto projectShape = testing::schemaShape(*project->DB);
  for (const char* table :
       {"code_health_rules", "code_health_state", "code_health_audits", "arch_artifacts",
        "source_summaries", "framework_overrides", "component_fixtures", "swarms", "swarm_logs"}) {
    for (const char* kind : {"table ", "fk "}) {
      std::string key = std::string(kind) + table;
      EXPECT_EQ(projectShape[key], centralShape[key]) << key;
    }
  }
  EXPECT_EQ(projectShape["index idx_swarm_logs_swarm"], centralShape["index idx_swarm_logs_swarm"]);
  EXPECT_FALSE(projectShape.contains("index idx_arch_artifacts_root"));
  // The project's copies of contract_checks and documents hold every central column as declared
  // there, plus their own.
  for (const char* table : {"table contract_checks", "table documents"}) {
    const std::string& local = projectShape[table];
    std::istringstream centralColumns(centralShape[table]);
    std::string line;
    int columns = 0;
    while (std::getline(centralColumns, line) && !line.starts_with("check ")) {
      ++columns;
      EXPECT_NE(local.find(line + "\n"), std::string::npos) << table << ": " << line;
    }
    EXPECT_GT(columns, 10) << table;
  }
}

TEST(ProjectSchemaTest, OlderDatabaseMigratesWithRemarkAndArtifactTriggers) {
  base::TempDir dir;
  std::string path = dir.path() + "/project.db";
  {
    auto db = DB::Open(path, detail::projectOptions());
    ASSERT_TRUE(db);
    const auto& all = detail::projectMigrations();
    std::vector<std::string_view> scripts(all.begin(), all.begin() + 11);
    ASSERT_TRUE(detail::runMigrationSet(*db, scripts, "project base migration", "project migration",
                                        detail::applyProjectMigration));
    ASSERT_TRUE(
        (*db)->ExecScript("INSERT INTO contract_checks (id, scope_type, scope_id, kind, text, "
                          "status, source, test_name, "
                          "created_at, updated_at) VALUES "
                          "('a','file','f','rule','t','passing','extracted','  ','x','x'),"
                          "('b','file','f','rule','t','passing','authored','','x','x'),"
                          "('c','file','f','rule','t','passing','extracted','TestC','x','x');"
                          "INSERT INTO arch_artifacts (project_root, name, payload) VALUES ('/r', "
                          "'nodes', 'héllo');"));
    ASSERT_TRUE((*db)->Close());
  }
  auto store = detail::openProjectDB(path);
  ASSERT_TRUE(store) << store.error().message();
  DB& db = *store->DB;
  EXPECT_EQ(queryText(db,
                      "SELECT group_concat(id || '=' || status, ',') FROM (SELECT * FROM "
                      "contract_checks ORDER BY id)"),
            "a=asserted,b=passing,c=passing");
  // The backfill counted the existing artefact's bytes.
  EXPECT_EQ(queryInt(db, "SELECT payload_bytes FROM arch_artifacts_meta WHERE name = 'nodes'"), 6);
  ASSERT_TRUE(db.Exec("UPDATE arch_artifacts_meta SET origin = 'file'"));
  ASSERT_TRUE(db.Exec("UPDATE arch_artifacts SET payload = 'abc' WHERE name = 'nodes'"));
  EXPECT_EQ(queryText(db, "SELECT payload_bytes || ':' || origin FROM arch_artifacts_meta"), "3:");
  ASSERT_TRUE(db.Exec("DELETE FROM arch_artifacts"));
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM arch_artifacts_meta"), 0);
  // The ledger was installed and seeded for the project that had rules.
  EXPECT_EQ(queryInt(db, "SELECT rules_passing FROM verify_stats_ledger WHERE project_root = ''"),
            2);
}

// Both a child process and this one open (create and migrate) the same new project database at
// the same moment; both must succeed.
TEST(ProjectSchemaTest, TwoProcessesOpenOneDatabaseAtOnce) {
  base::TempDir dir;
  std::string path = dir.path() + "/project.db";
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    close(go[1]);
    if (read(go[0], &c, 1) != 1) _exit(3);
    auto store = detail::openProjectDB(path);
    if (!store) _exit(1);
    auto ok = store->DB->Exec(
        "INSERT INTO swarms (id, data, created_at, updated_at) VALUES "
        "('child', '{}', 'x', 'x')");
    (void)store->Close();
    _exit(ok ? 0 : 2);
  }
  close(go[0]);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  close(go[1]);
  auto store = detail::openProjectDB(path);
  ASSERT_TRUE(store) << store.error().message();
  ASSERT_TRUE(
      store->DB->Exec("INSERT INTO swarms (id, data, created_at, updated_at) VALUES "
                      "('parent', '{}', 'x', 'x')"));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(schemaVersion(*store->DB), 24);
  EXPECT_EQ(queryInt(*store->DB, "SELECT COUNT(*) FROM swarms"), 2);
}

}  // namespace
}  // namespace tessivane::data
