// The project database's migration scripts, version k at position k-1.
#include "internal/data/schema.h"

namespace tessivane::data::detail {

extern const std::string_view kPlaceholderOverridesSQL = R"sql(
CREATE TABLE IF NOT EXISTS verify_placeholder_overrides (
    project_root TEXT NOT NULL DEFAULT '',
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    verdict TEXT NOT NULL DEFAULT '',      -- 'placeholder' or 'implemented'
    note TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_verify_placeholder_overrides_file
    ON verify_placeholder_overrides(project_root, file_path);
)sql";

namespace {

constexpr std::string_view kProjectV1 = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL
);
INSERT OR IGNORE INTO schema_meta (id, version) VALUES (1, 0);

CREATE TABLE IF NOT EXISTS contract_checks (
    id TEXT PRIMARY KEY,
    scope_type TEXT NOT NULL,
    scope_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    kind TEXT NOT NULL,
    text TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'not_run',
    detail TEXT NOT NULL DEFAULT '',
    test_file_path TEXT NOT NULL DEFAULT '',
    test_name TEXT NOT NULL DEFAULT '',
    source_fingerprint TEXT NOT NULL DEFAULT '',
    position INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_run_at TEXT NOT NULL DEFAULT '',
    enabled INTEGER NOT NULL DEFAULT 1,
    project_root TEXT NOT NULL DEFAULT '',
    source TEXT NOT NULL DEFAULT 'authored',
    rule_hash TEXT NOT NULL DEFAULT '',
    node_hash TEXT NOT NULL DEFAULT '',
    category TEXT NOT NULL DEFAULT '',
    severity INTEGER NOT NULL DEFAULT 0,
    blocking INTEGER NOT NULL DEFAULT 0,
    line_start INTEGER NOT NULL DEFAULT 0,
    line_end INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT NOT NULL DEFAULT '',
    dismissal TEXT NOT NULL DEFAULT '',
    dismissed_at TEXT NOT NULL DEFAULT '',
    dismissed_by TEXT NOT NULL DEFAULT '',
    dismissal_run_id TEXT NOT NULL DEFAULT '',
    dismissal_reason TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_contract_checks_scope ON contract_checks(scope_type, scope_id);
CREATE INDEX IF NOT EXISTS idx_contract_checks_file ON contract_checks(file_path);
CREATE INDEX IF NOT EXISTS idx_contract_checks_root ON contract_checks(project_root);

-- One row per analysed function: its derived state (pending_extraction, pending_eval, clean,
-- failed, unknown), complexity, node hash and rule tallies. The per-function summary, distinct
-- from contract_checks, which holds the individual rules; written while indexing runs and
-- aggregated by the statistics.
CREATE TABLE IF NOT EXISTS verify_functions (
    project_root TEXT NOT NULL DEFAULT '',
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    line_start INTEGER NOT NULL DEFAULT 0,
    line_end INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending_extraction',
    complexity TEXT NOT NULL DEFAULT '',
    node_hash TEXT NOT NULL DEFAULT '',
    rules_total INTEGER NOT NULL DEFAULT 0,
    rules_failing INTEGER NOT NULL DEFAULT 0,
    rules_blocking INTEGER NOT NULL DEFAULT 0,
    rules_warnings INTEGER NOT NULL DEFAULT 0,
    severity INTEGER NOT NULL DEFAULT 0,
    risk_score INTEGER NOT NULL DEFAULT 0,
    primary_category TEXT NOT NULL DEFAULT '',
    placeholder_class TEXT NOT NULL DEFAULT '',
    placeholder_signal TEXT NOT NULL DEFAULT '',
    placeholder_evidence TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    signature TEXT NOT NULL DEFAULT '',
    signer TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_verify_functions_file ON verify_functions(project_root, file_path);
CREATE INDEX IF NOT EXISTS idx_verify_functions_state ON verify_functions(project_root, state);

-- The durable execution ledger of verification: one row per project naming the run and
-- revision that produced the live progress figures; read with verify_functions as one snapshot.
CREATE TABLE IF NOT EXISTS verify_run_state (
    project_root TEXT PRIMARY KEY,
    run_id INTEGER NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 0,
    input_fingerprint TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'idle',
    phase TEXT NOT NULL DEFAULT 'idle',
    running INTEGER NOT NULL DEFAULT 0,
    completed_files INTEGER NOT NULL DEFAULT 0,
    total_files INTEGER NOT NULL DEFAULT 0,
    batch INTEGER NOT NULL DEFAULT 0,
    batches INTEGER NOT NULL DEFAULT 0,
    in_flight INTEGER NOT NULL DEFAULT 0,
    worker_limit INTEGER NOT NULL DEFAULT 0,
    judgment_total INTEGER NOT NULL DEFAULT 0,
    judgment_completed INTEGER NOT NULL DEFAULT 0,
    run_judgment_total INTEGER NOT NULL DEFAULT 0,
    run_judgment_completed INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    completed_at TEXT NOT NULL DEFAULT ''
);

-- The user's answer where the placeholder classification is wrong; kept apart from
-- verify_functions because every indexing pass rewrites that table whole.
CREATE TABLE IF NOT EXISTS verify_placeholder_overrides (
    project_root TEXT NOT NULL DEFAULT '',
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    verdict TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_verify_placeholder_overrides_file
    ON verify_placeholder_overrides(project_root, file_path);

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
    source_commit TEXT NOT NULL DEFAULT '',
    inputs_fingerprint TEXT NOT NULL DEFAULT '',
    citations_verified INTEGER NOT NULL DEFAULT 0,
    citations_repaired INTEGER NOT NULL DEFAULT 0,
    citations_removed INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_root, id)
);
CREATE INDEX IF NOT EXISTS idx_documents_root ON documents(project_root);

CREATE TABLE IF NOT EXISTS arch_artifacts (
    project_root TEXT NOT NULL,
    name TEXT NOT NULL,
    payload TEXT NOT NULL DEFAULT '',
    schema_version INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, name)
);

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

-- The record of the one-time copy of this project's rows out of the central database.
CREATE TABLE IF NOT EXISTS adoption_meta (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    adopted_from TEXT NOT NULL DEFAULT '',
    adopted_at TEXT NOT NULL DEFAULT ''
);
)sql";

constexpr std::string_view kProjectV2 = R"sql(
ALTER TABLE documents ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE documents ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr std::string_view kProjectV3 = R"sql(
ALTER TABLE contract_checks ADD COLUMN source TEXT NOT NULL DEFAULT 'authored';
ALTER TABLE contract_checks ADD COLUMN rule_hash TEXT NOT NULL DEFAULT '';
ALTER TABLE contract_checks ADD COLUMN node_hash TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kProjectV4 = R"sql(
CREATE TABLE IF NOT EXISTS verify_functions (
    project_root TEXT NOT NULL DEFAULT '',
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    name TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    line_start INTEGER NOT NULL DEFAULT 0,
    line_end INTEGER NOT NULL DEFAULT 0,
    state TEXT NOT NULL DEFAULT 'pending_extraction',
    complexity TEXT NOT NULL DEFAULT '',
    node_hash TEXT NOT NULL DEFAULT '',
    rules_total INTEGER NOT NULL DEFAULT 0,
    rules_failing INTEGER NOT NULL DEFAULT 0,
    reason TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_verify_functions_file ON verify_functions(project_root, file_path);
CREATE INDEX IF NOT EXISTS idx_verify_functions_state ON verify_functions(project_root, state);
)sql";

constexpr std::string_view kProjectV5 = R"sql(
ALTER TABLE verify_functions ADD COLUMN signature TEXT NOT NULL DEFAULT '';
ALTER TABLE verify_functions ADD COLUMN signer TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kProjectV6 = R"sql(
ALTER TABLE contract_checks ADD COLUMN category TEXT NOT NULL DEFAULT '';
ALTER TABLE contract_checks ADD COLUMN severity INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN blocking INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN line_start INTEGER NOT NULL DEFAULT 0;
ALTER TABLE contract_checks ADD COLUMN line_end INTEGER NOT NULL DEFAULT 0;
ALTER TABLE verify_functions ADD COLUMN rules_blocking INTEGER NOT NULL DEFAULT 0;
ALTER TABLE verify_functions ADD COLUMN rules_warnings INTEGER NOT NULL DEFAULT 0;
ALTER TABLE verify_functions ADD COLUMN severity INTEGER NOT NULL DEFAULT 0;
ALTER TABLE verify_functions ADD COLUMN risk_score INTEGER NOT NULL DEFAULT 0;
ALTER TABLE verify_functions ADD COLUMN primary_category TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kProjectV7 = R"sql(
CREATE TABLE IF NOT EXISTS verify_run_state (
    project_root TEXT PRIMARY KEY,
    run_id INTEGER NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 0,
    input_fingerprint TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'idle',
    phase TEXT NOT NULL DEFAULT 'idle',
    running INTEGER NOT NULL DEFAULT 0,
    completed_files INTEGER NOT NULL DEFAULT 0,
    total_files INTEGER NOT NULL DEFAULT 0,
    batch INTEGER NOT NULL DEFAULT 0,
    batches INTEGER NOT NULL DEFAULT 0,
    in_flight INTEGER NOT NULL DEFAULT 0,
    worker_limit INTEGER NOT NULL DEFAULT 0,
    judgment_total INTEGER NOT NULL DEFAULT 0,
    judgment_completed INTEGER NOT NULL DEFAULT 0,
    run_judgment_total INTEGER NOT NULL DEFAULT 0,
    run_judgment_completed INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    completed_at TEXT NOT NULL DEFAULT ''
);
)sql";

constexpr std::string_view kProjectV8 = R"sql(
CREATE TABLE IF NOT EXISTS verify_workspaces (
    project_root TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL,
    agent_run_id TEXT NOT NULL DEFAULT '',
    worktree_path TEXT NOT NULL DEFAULT '',
    base_revision TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL DEFAULT 'idle',
    phase TEXT NOT NULL DEFAULT 'idle',
    running INTEGER NOT NULL DEFAULT 0,
    exact INTEGER NOT NULL DEFAULT 0,
    inventory_hash TEXT NOT NULL DEFAULT '',
    patch_hash TEXT NOT NULL DEFAULT '',
    local_generation INTEGER NOT NULL DEFAULT 0,
    server_revision INTEGER NOT NULL DEFAULT 0,
    sync_state TEXT NOT NULL DEFAULT 'local_only',
    files_total INTEGER NOT NULL DEFAULT 0,
    files_changed INTEGER NOT NULL DEFAULT 0,
    functions_total INTEGER NOT NULL DEFAULT 0,
    functions_affected INTEGER NOT NULL DEFAULT 0,
    contract_hits INTEGER NOT NULL DEFAULT 0,
    verdict_hits INTEGER NOT NULL DEFAULT 0,
    pending_contracts INTEGER NOT NULL DEFAULT 0,
    issues INTEGER NOT NULL DEFAULT 0,
    error TEXT NOT NULL DEFAULT '',
    started_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    completed_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, workspace_id)
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_verify_workspaces_agent_run
    ON verify_workspaces(project_root, agent_run_id) WHERE agent_run_id <> '';
CREATE INDEX IF NOT EXISTS idx_verify_workspaces_state ON verify_workspaces(project_root, state);

CREATE TABLE IF NOT EXISTS verify_workspace_files (
    project_root TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL,
    file_path TEXT NOT NULL,
    content_hash TEXT NOT NULL DEFAULT '',
    deleted INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, workspace_id, file_path),
    FOREIGN KEY (project_root, workspace_id)
        REFERENCES verify_workspaces(project_root, workspace_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_verify_workspace_files_hash
    ON verify_workspace_files(project_root, content_hash);

CREATE TABLE IF NOT EXISTS verify_workspace_symbols (
    project_root TEXT NOT NULL DEFAULT '',
    workspace_id TEXT NOT NULL,
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    code_hash TEXT NOT NULL DEFAULT '',
    contract_input_hash TEXT NOT NULL DEFAULT '',
    contract_hash TEXT NOT NULL DEFAULT '',
    node_hash TEXT NOT NULL DEFAULT '',
    state TEXT NOT NULL DEFAULT 'pending_extraction',
    name TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    line_start INTEGER NOT NULL DEFAULT 0,
    line_end INTEGER NOT NULL DEFAULT 0,
    complexity TEXT NOT NULL DEFAULT '',
    rules_total INTEGER NOT NULL DEFAULT 0,
    rules_failing INTEGER NOT NULL DEFAULT 0,
    rules_blocking INTEGER NOT NULL DEFAULT 0,
    rules_warnings INTEGER NOT NULL DEFAULT 0,
    severity INTEGER NOT NULL DEFAULT 0,
    risk_score INTEGER NOT NULL DEFAULT 0,
    primary_category TEXT NOT NULL DEFAULT '',
    reason TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, workspace_id, symbol_id),
    FOREIGN KEY (project_root, workspace_id)
        REFERENCES verify_workspaces(project_root, workspace_id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_verify_workspace_symbols_file
    ON verify_workspace_symbols(project_root, workspace_id, file_path);
CREATE INDEX IF NOT EXISTS idx_verify_workspace_symbols_node
    ON verify_workspace_symbols(project_root, node_hash);

-- One immutable cache shared by the main checkout and every agent workspace of the project.
-- payload_hash detects local corruption or conflicting server results; the raw source and
-- prompt are never stored here.
CREATE TABLE IF NOT EXISTS verify_cache_records (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    engine_version TEXT NOT NULL DEFAULT '',
    payload BLOB NOT NULL,
    payload_hash TEXT NOT NULL,
    trust_state TEXT NOT NULL DEFAULT 'local',
    signature TEXT NOT NULL DEFAULT '',
    signer TEXT NOT NULL DEFAULT '',
    sync_state TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (kind, content_hash, engine_version)
);
CREATE INDEX IF NOT EXISTS idx_verify_cache_records_sync ON verify_cache_records(sync_state, updated_at);
)sql";

constexpr std::string_view kPlaceholderScript = "SELECT 1;";

constexpr std::string_view kProjectV12 = R"sql(
UPDATE contract_checks
   SET status = 'asserted'
 WHERE source = 'extracted'
   AND status = 'passing'
   AND (test_name IS NULL OR trim(test_name) = '');
)sql";

constexpr std::string_view kProjectV13 = R"sql(
ALTER TABLE verify_functions ADD COLUMN placeholder_class TEXT NOT NULL DEFAULT '';
ALTER TABLE verify_functions ADD COLUMN placeholder_signal TEXT NOT NULL DEFAULT '';
ALTER TABLE verify_functions ADD COLUMN placeholder_evidence TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS verify_placeholder_overrides (
    project_root TEXT NOT NULL DEFAULT '',
    symbol_id TEXT NOT NULL,
    file_path TEXT NOT NULL DEFAULT '',
    qualified_name TEXT NOT NULL DEFAULT '',
    verdict TEXT NOT NULL DEFAULT '',
    note TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (project_root, symbol_id)
);
CREATE INDEX IF NOT EXISTS idx_verify_placeholder_overrides_file
    ON verify_placeholder_overrides(project_root, file_path);
)sql";

constexpr std::string_view kProjectV14 = R"sql(
ALTER TABLE contract_checks ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
)sql";

constexpr std::string_view kProjectV15 = R"sql(
ALTER TABLE documents ADD COLUMN inputs_fingerprint TEXT NOT NULL DEFAULT '';
ALTER TABLE documents ADD COLUMN citations_verified INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN citations_repaired INTEGER NOT NULL DEFAULT 0;
ALTER TABLE documents ADD COLUMN citations_removed INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr std::string_view kProjectV16 = R"sql(
CREATE TABLE IF NOT EXISTS verify_stats_ledger (
    project_root TEXT PRIMARY KEY,
    fn_total INTEGER NOT NULL DEFAULT 0,
    fn_pending_extraction INTEGER NOT NULL DEFAULT 0,
    fn_pending_eval INTEGER NOT NULL DEFAULT 0,
    fn_clean INTEGER NOT NULL DEFAULT 0,
    fn_warning INTEGER NOT NULL DEFAULT 0,
    fn_failed INTEGER NOT NULL DEFAULT 0,
    fn_unknown INTEGER NOT NULL DEFAULT 0,
    fn_security INTEGER NOT NULL DEFAULT 0,
    rules_total INTEGER NOT NULL DEFAULT 0,
    rules_failing INTEGER NOT NULL DEFAULT 0,
    rules_warnings INTEGER NOT NULL DEFAULT 0,
    rules_passing INTEGER NOT NULL DEFAULT 0,
    rules_pending INTEGER NOT NULL DEFAULT 0,
    rules_unavailable INTEGER NOT NULL DEFAULT 0
);
)sql";

constexpr std::string_view kProjectV17 = R"sql(
-- the verification statistics ledger, installed again
SELECT 1;
)sql";

constexpr std::string_view kProjectV18 = R"sql(
CREATE TABLE IF NOT EXISTS verification_diagnostics (
    id TEXT PRIMARY KEY,
    symbol_id TEXT NOT NULL,
    captured_at TEXT NOT NULL,
    payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_verification_diagnostics_symbol_time
    ON verification_diagnostics(symbol_id, captured_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_verification_diagnostics_time
    ON verification_diagnostics(captured_at DESC, id DESC);
)sql";

constexpr std::string_view kProjectV19 = R"sql(
CREATE TABLE IF NOT EXISTS contract_check_eval_holds (
    project_root TEXT NOT NULL,
    check_id TEXT NOT NULL,
    input_fingerprint TEXT NOT NULL DEFAULT '',
    judge_identity TEXT NOT NULL DEFAULT '',
    failure_class TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 1,
    retry_after TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_root, check_id)
);
)sql";

constexpr std::string_view kProjectV20 = R"sql(
CREATE TABLE IF NOT EXISTS verify_file_ledger (
    project_root TEXT NOT NULL,
    file_path TEXT NOT NULL,
    leaf TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    PRIMARY KEY (project_root, file_path)
);
)sql";

constexpr std::string_view kProjectV22 = R"sql(
CREATE TABLE IF NOT EXISTS arch_artifacts_meta (
    project_root TEXT NOT NULL,
    name TEXT NOT NULL,
    schema_version INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT '',
    payload_bytes INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (project_root, name)
);

CREATE TRIGGER IF NOT EXISTS arch_artifacts_meta_insert AFTER INSERT ON arch_artifacts BEGIN
    INSERT OR REPLACE INTO arch_artifacts_meta (project_root, name, schema_version, updated_at, payload_bytes)
    VALUES (NEW.project_root, NEW.name, NEW.schema_version, NEW.updated_at, length(CAST(NEW.payload AS BLOB)));
END;

CREATE TRIGGER IF NOT EXISTS arch_artifacts_meta_update AFTER UPDATE ON arch_artifacts BEGIN
    DELETE FROM arch_artifacts_meta WHERE project_root = OLD.project_root AND name = OLD.name;
    INSERT OR REPLACE INTO arch_artifacts_meta (project_root, name, schema_version, updated_at, payload_bytes)
    VALUES (NEW.project_root, NEW.name, NEW.schema_version, NEW.updated_at, length(CAST(NEW.payload AS BLOB)));
END;

CREATE TRIGGER IF NOT EXISTS arch_artifacts_meta_delete AFTER DELETE ON arch_artifacts BEGIN
    DELETE FROM arch_artifacts_meta WHERE project_root = OLD.project_root AND name = OLD.name;
END;

INSERT OR REPLACE INTO arch_artifacts_meta (project_root, name, schema_version, updated_at, payload_bytes)
SELECT project_root, name, schema_version, updated_at, length(CAST(payload AS BLOB)) FROM arch_artifacts;
)sql";

constexpr std::string_view kProjectV23 = R"sql(
CREATE INDEX IF NOT EXISTS idx_contract_checks_status ON contract_checks(project_root, status);
)sql";

}  // namespace

const std::vector<std::string_view>& projectMigrations() {
  static const std::vector<std::string_view> scripts = {
      kProjectV1,         kProjectV2,  kProjectV3,  kProjectV4,         kProjectV5,
      kProjectV6,         kProjectV7,  kProjectV8,  kPlaceholderScript, kPlaceholderScript,
      kPlaceholderScript, kProjectV12, kProjectV13, kProjectV14,        kProjectV15,
      kProjectV16,        kProjectV17, kProjectV18, kProjectV19,        kProjectV20,
      kPlaceholderScript, kProjectV22, kProjectV23, kPlaceholderScript,
  };
  return scripts;
}

}  // namespace tessivane::data::detail
