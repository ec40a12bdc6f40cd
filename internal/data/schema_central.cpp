// The central database's migration scripts, version k at position k-1.
#include "internal/data/schema.h"

namespace tessivane::data::detail {
namespace {

constexpr std::string_view kCentralV1 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_meta (id, version) VALUES (1, 0);

CREATE TABLE IF NOT EXISTS settings (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    data TEXT NOT NULL DEFAULT '{}'
);

CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    repo_url TEXT,
    default_branch TEXT NOT NULL DEFAULT 'main',
    local_path TEXT NOT NULL DEFAULT '',
    recollo_project_id TEXT NOT NULL DEFAULT '',
    instructions TEXT NOT NULL DEFAULT '',
    connector_ids TEXT NOT NULL DEFAULT '[]',
    github_installation_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS models (
    id TEXT PRIMARY KEY,
    data TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS workspaces (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    goal TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'idle',
    project_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_workspaces_project ON workspaces(project_id);

CREATE TABLE IF NOT EXISTS queue_items (
    id TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    title TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'open',
    source TEXT NOT NULL DEFAULT 'manual',
    external_id TEXT,
    external_url TEXT,
    labels TEXT NOT NULL DEFAULT '[]',
    priority INTEGER NOT NULL DEFAULT 0,
    swarm_id TEXT,
    branch_name TEXT,
    pr_url TEXT,
    pr_number INTEGER,
    merge_status TEXT NOT NULL DEFAULT 'pending',
    hidden INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_queue_items_project ON queue_items(project_id);
)sql";

constexpr std::string_view kCentralV2 = R"sql(
DROP TABLE IF EXISTS models;
CREATE TABLE models (
    id TEXT PRIMARY KEY,
    data TEXT NOT NULL
);
)sql";

constexpr std::string_view kCentralV3 = R"sql(
CREATE TABLE IF NOT EXISTS tessivane_guardian_audit (
    id TEXT PRIMARY KEY,
    type TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_guardian_audit_created_at ON tessivane_guardian_audit(created_at DESC);
)sql";

constexpr std::string_view kCentralV4 = R"sql(
CREATE TABLE IF NOT EXISTS swarms (
    id TEXT PRIMARY KEY,
    data TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS swarm_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    swarm_id TEXT NOT NULL,
    level TEXT NOT NULL,
    message TEXT NOT NULL,
    task_id TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    FOREIGN KEY (swarm_id) REFERENCES swarms(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_swarm_logs_swarm ON swarm_logs(swarm_id);
)sql";

constexpr std::string_view kCentralV5 = R"sql(
CREATE TABLE IF NOT EXISTS contract_checks (
    id TEXT PRIMARY KEY,
    scope_type TEXT NOT NULL,               -- file, symbol or directory
    scope_id TEXT NOT NULL,                 -- the file path, symbol id or directory path
    file_path TEXT NOT NULL DEFAULT '',     -- the owning file, blank for directory scope
    kind TEXT NOT NULL,                     -- rule or test
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'not_run', -- not_run, running, passing, failing, error, stale
    detail TEXT NOT NULL DEFAULT '',        -- agent reasoning or failure evidence
    test_file_path TEXT NOT NULL DEFAULT '',
    test_name TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_run_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_contract_checks_scope ON contract_checks(scope_type, scope_id);
CREATE INDEX IF NOT EXISTS idx_contract_checks_file ON contract_checks(file_path);
)sql";

constexpr std::string_view kCentralV6 = R"sql(
CREATE TABLE IF NOT EXISTS ui_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kCentralV7 = R"sql(
CREATE TABLE IF NOT EXISTS swarm_run_stats (
    id TEXT PRIMARY KEY,
    goal TEXT NOT NULL DEFAULT '',
    loop_id TEXT NOT NULL DEFAULT '',
    outcome TEXT NOT NULL DEFAULT '',      -- completed or failed
    started_at TEXT NOT NULL DEFAULT '',
    ended_at TEXT NOT NULL DEFAULT '',
    duration_ms INTEGER NOT NULL DEFAULT 0,
    total_input INTEGER NOT NULL DEFAULT 0,
    total_output INTEGER NOT NULL DEFAULT 0,
    cost_usd REAL NOT NULL DEFAULT 0,
    by_model TEXT NOT NULL DEFAULT '{}',   -- JSON object: model -> input, output, costUsd
    phase_ms TEXT NOT NULL DEFAULT '{}',   -- JSON object: phase -> milliseconds
    failure_count INTEGER NOT NULL DEFAULT 0,
    failure_types TEXT NOT NULL DEFAULT '{}', -- JSON object: failure type -> count
    task_count INTEGER NOT NULL DEFAULT 0,
    loop_version INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_swarm_run_stats_created ON swarm_run_stats(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_swarm_run_stats_loopver ON swarm_run_stats(loop_version);
)sql";

constexpr std::string_view kCentralV8 = R"sql(
ALTER TABLE contract_checks ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1;
)sql";

constexpr std::string_view kCentralV9 = R"sql(
CREATE TABLE IF NOT EXISTS documents (
    id TEXT NOT NULL,
    project_root TEXT NOT NULL,
    template_id TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL,
    prompt TEXT NOT NULL DEFAULT '',
    body TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'pending',
    generated_at TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, id)
);
CREATE INDEX IF NOT EXISTS idx_documents_root ON documents(project_root);
)sql";

constexpr std::string_view kCentralV10 = R"sql(
ALTER TABLE documents ADD COLUMN source_commit TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kCentralV11 = R"sql(
CREATE TABLE IF NOT EXISTS change_analysis (
    cache_key TEXT PRIMARY KEY,
    ref TEXT NOT NULL DEFAULT '',
    model TEXT NOT NULL DEFAULT '',
    result TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_change_analysis_created ON change_analysis(created_at DESC);
)sql";

constexpr std::string_view kCentralV12 = R"sql(
ALTER TABLE contract_checks ADD COLUMN project_root TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_contract_checks_root ON contract_checks(project_root);
)sql";

constexpr std::string_view kCentralV13 = R"sql(
CREATE TABLE IF NOT EXISTS code_health_rules (
    project_root TEXT NOT NULL DEFAULT '',
    id TEXT NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    scope TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    source TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, id)
);
CREATE TABLE IF NOT EXISTS code_health_state (
    project_root TEXT PRIMARY KEY,
    guidance_path TEXT NOT NULL DEFAULT '',
    guidance_excerpt TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS code_health_audits (
    project_root TEXT NOT NULL,
    kind TEXT NOT NULL,
    audit_json TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, kind)
);
)sql";

constexpr std::string_view kCentralV14 = R"sql(
CREATE TABLE IF NOT EXISTS arch_artifacts (
    project_root TEXT NOT NULL,
    name TEXT NOT NULL,                    -- system-diagram, node-links or nodes
    payload TEXT NOT NULL DEFAULT '',
    schema_version INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, name)
);
CREATE INDEX IF NOT EXISTS idx_arch_artifacts_root ON arch_artifacts(project_root);
CREATE TABLE IF NOT EXISTS source_summaries (
    project_root TEXT NOT NULL,
    file_path TEXT NOT NULL,
    source_fingerprint TEXT NOT NULL DEFAULT '',
    summary TEXT NOT NULL DEFAULT '',
    symbols_json TEXT NOT NULL DEFAULT '[]',
    generated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, file_path)
);
CREATE TABLE IF NOT EXISTS framework_overrides (
    project_root TEXT PRIMARY KEY,
    overrides TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS component_fixtures (
    project_root TEXT NOT NULL,
    symbol_id TEXT NOT NULL,
    data TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
)sql";

}  // namespace

// The outbox and sync-state tables of version 15, also run by its replacement step.
extern const std::string_view kCentralV15Tables = R"sql(
CREATE TABLE IF NOT EXISTS cloud_outbox (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,                  -- syncitems, arch, loops, swarms, swarm_logs, projects
    project_uid TEXT NOT NULL DEFAULT '',
    collection TEXT NOT NULL DEFAULT '',
    key TEXT NOT NULL DEFAULT '',
    op TEXT NOT NULL DEFAULT 'upsert',     -- upsert, delete or append
    payload TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL DEFAULT '', -- skips an enqueue when the content is unchanged
    created_at TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_cloud_outbox_coalesce ON cloud_outbox(domain, project_uid, collection, key, op);
CREATE TABLE IF NOT EXISTS cloud_sync_state (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT ''
);
)sql";

// Version 22's outbox de-duplication: only the newest non-append entry of a key stays.
extern const std::string_view kCentralV22Dedupe = R"sql(
DELETE FROM cloud_outbox
 WHERE op <> 'append'
   AND id NOT IN (
       SELECT MAX(id) FROM cloud_outbox
        WHERE op <> 'append'
        GROUP BY domain, project_uid, collection, key
   );
)sql";

extern const std::string_view kOutboxCoalesceIndexSQL = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_cloud_outbox_key
    ON cloud_outbox(domain, project_uid, collection, key)
    WHERE op <> 'append';
)sql";

extern const std::string_view kCentralV22Tables = R"sql(
CREATE TABLE IF NOT EXISTS cloud_outbox_dead (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    domain TEXT NOT NULL,
    project_uid TEXT NOT NULL DEFAULT '',
    collection TEXT NOT NULL DEFAULT '',
    key TEXT NOT NULL DEFAULT '',
    op TEXT NOT NULL DEFAULT 'upsert',
    payload TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT '',
    attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    died_at TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_cloud_outbox_dead_domain ON cloud_outbox_dead(domain, project_uid);
CREATE TABLE IF NOT EXISTS cloud_outbox_sent (
    domain TEXT NOT NULL,
    project_uid TEXT NOT NULL DEFAULT '',
    collection TEXT NOT NULL DEFAULT '',
    key TEXT NOT NULL DEFAULT '',
    content_hash TEXT NOT NULL DEFAULT '',
    sent_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (domain, project_uid, collection, key)
);
)sql";

extern const std::string_view kCentralV23Index = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_bus_keys_instruct_code
    ON tessivane_agent_bus_keys(instruct_code)
    WHERE instruct_code <> '';
)sql";

namespace {

constexpr std::string_view kCentralV15 = R"sql(
ALTER TABLE projects ADD COLUMN project_uid TEXT NOT NULL DEFAULT '';
ALTER TABLE projects ADD COLUMN is_git INTEGER NOT NULL DEFAULT 0;
-- followed by the outbox and sync-state tables
)sql";

constexpr std::string_view kCentralV16 = R"sql(
ALTER TABLE documents ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE documents ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr std::string_view kCentralV17 = R"sql(
ALTER TABLE contract_checks ADD COLUMN source TEXT NOT NULL DEFAULT 'authored';
ALTER TABLE contract_checks ADD COLUMN rule_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE contract_checks ADD COLUMN node_hash TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kCentralV18 = R"sql(
ALTER TABLE contract_checks ADD COLUMN category TEXT NOT NULL DEFAULT '';
ALTER TABLE contract_checks ADD COLUMN severity INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN blocking INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN line_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN line_end INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kCentralV19 = R"sql(
CREATE TABLE IF NOT EXISTS plugin_installs (
    id TEXT PRIMARY KEY,
    manifest TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    permissions TEXT NOT NULL DEFAULT '[]',
    installed_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS plugin_runs (
    id TEXT PRIMARY KEY,
    plugin_id TEXT NOT NULL,
    data TEXT NOT NULL,
    started_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_plugin_runs_plugin_updated ON plugin_runs(plugin_id, updated_at DESC);
)sql";

constexpr std::string_view kCentralV20 = R"sql(
CREATE TABLE IF NOT EXISTS plugin_marketplace_catalog_cache (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    catalog TEXT NOT NULL,
    source_url TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kCentralV21 = R"sql(
CREATE TABLE IF NOT EXISTS tessivane_agent_bus_keys (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    plugin_id TEXT NOT NULL,
    agent_ref TEXT NOT NULL,
    key_hash TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL,
    revoked_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_agent_bus_keys_run ON tessivane_agent_bus_keys(run_id);
CREATE TABLE IF NOT EXISTS tessivane_agent_bus_messages (
    id TEXT PRIMARY KEY,
    run_id TEXT NOT NULL,
    plugin_id TEXT NOT NULL,
    agent_ref TEXT NOT NULL,
    direction TEXT NOT NULL,
    kind TEXT NOT NULL,
    method TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '{}',
    created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_agent_bus_messages_created ON tessivane_agent_bus_messages(created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_bus_messages_run ON tessivane_agent_bus_messages(run_id, created_at);
)sql";

constexpr std::string_view kCentralV22 = R"sql(
-- outbox de-duplication, the unique coalescing index, cloud_outbox_dead and cloud_outbox_sent
SELECT 1;
)sql";

constexpr std::string_view kCentralV23 = R"sql(
ALTER TABLE tessivane_agent_bus_keys ADD COLUMN instruct_code TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_bus_keys_instruct_code
    ON tessivane_agent_bus_keys(instruct_code) WHERE instruct_code <> '';
)sql";

constexpr std::string_view kCentralV24 = R"sql(
CREATE TABLE IF NOT EXISTS plugin_marketplace_storefront_cache (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    storefront TEXT NOT NULL,
    source_url TEXT NOT NULL,
    fetched_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kCentralV25 = R"sql(
CREATE TABLE IF NOT EXISTS agent_runtime_sessions (
    run_id TEXT PRIMARY KEY,
    adapter_id TEXT NOT NULL,
    adapter_version TEXT NOT NULL DEFAULT '',
    protocol_version INTEGER NOT NULL DEFAULT 0,
    tier TEXT NOT NULL,
    agent_session_id TEXT NOT NULL DEFAULT '',
    capabilities_json TEXT NOT NULL DEFAULT '{}',
    permission_policy TEXT NOT NULL DEFAULT '',
    runtime_state TEXT NOT NULL DEFAULT 'starting',
    last_event_sequence INTEGER NOT NULL DEFAULT 0,
    last_confirmed_at TEXT,
    resume_attempts INTEGER NOT NULL DEFAULT 0,
    last_error TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS agent_runtime_events (
    run_id TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    session_id TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    summary TEXT NOT NULL DEFAULT '',
    payload TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL,
    PRIMARY KEY (run_id, sequence)
);
CREATE INDEX IF NOT EXISTS idx_agent_runtime_events_session ON agent_runtime_events(session_id);
)sql";

}  // namespace

const std::vector<std::string_view>& centralMigrations() {
  static const std::vector<std::string_view> scripts = {
      kCentralV1,  kCentralV2,  kCentralV3,  kCentralV4,  kCentralV5,  kCentralV6,  kCentralV7,
      kCentralV8,  kCentralV9,  kCentralV10, kCentralV11, kCentralV12, kCentralV13, kCentralV14,
      kCentralV15, kCentralV16, kCentralV17, kCentralV18, kCentralV19, kCentralV20, kCentralV21,
      kCentralV22, kCentralV23, kCentralV24, kCentralV25,
  };
  return scripts;
}

}  // namespace tessivane::data::detail
