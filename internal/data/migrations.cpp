// The apply steps of the central and the project migration sets.
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/data/schema.h"
#include "internal/data/store.h"
#include "internal/data/verify_stats.h"

namespace tessivane::data::detail {

using base::Context;
using base::Status;

namespace {

std::vector<ColumnSpec> columns(std::string_view table,
                                std::initializer_list<std::pair<const char*, const char*>> defs) {
  std::vector<ColumnSpec> out;
  for (const auto& [name, decl] : defs) {
    out.push_back({std::string(table), name, std::string(name) + " " + decl});
  }
  return out;
}

constexpr const char* kText = "TEXT NOT NULL DEFAULT ''";
constexpr const char* kInt = "INTEGER NOT NULL DEFAULT 0";

}  // namespace

Status applyCentralMigration(const Context& ctx, Conn& conn, int version, std::string_view script) {
  switch (version) {
    case 8:
      return ensureColumns(ctx, conn,
                           columns("contract_checks", {{"enabled", "INTEGER NOT NULL DEFAULT 1"}}));
    case 10:
      return ensureColumns(ctx, conn, columns("documents", {{"source_commit", kText}}));
    case 12:
      TRY_STATUS(ensureColumns(ctx, conn, columns("contract_checks", {{"project_root", kText}})));
      return conn.ExecScript(
          "CREATE INDEX IF NOT EXISTS idx_contract_checks_root ON contract_checks(project_root);");
    case 15:
      TRY_STATUS(ensureColumns(ctx, conn,
                               columns("projects", {{"project_uid", kText}, {"is_git", kInt}})));
      return conn.ExecScript(kCentralV15Tables);
    case 16:
      return ensureColumns(ctx, conn,
                           columns("documents", {{"version", "INTEGER NOT NULL DEFAULT 1"},
                                                 {"tags", "TEXT NOT NULL DEFAULT '[]'"}}));
    case 17:
      return ensureColumns(
          ctx, conn,
          columns("contract_checks", {{"source", "TEXT NOT NULL DEFAULT 'authored'"},
                                      {"rule_hash", kText},
                                      {"node_hash", kText}}));
    case 18:
      return ensureColumns(ctx, conn,
                           columns("contract_checks", {{"category", kText},
                                                       {"severity", kInt},
                                                       {"blocking", kInt},
                                                       {"line_start", kInt},
                                                       {"line_end", kInt}}));
    case 22: {
      TRY_STATUS(conn.ExecScript(kCentralV22Dedupe));
      if (auto st = conn.ExecScript(kOutboxCoalesceIndexSQL); !st) {
        base::Log("").Warn(
            "data: cloud_outbox coalesce index not created; outbox falls back to the legacy "
            "enqueue",
            {{"err", st.error()}});
      }
      return conn.ExecScript(kCentralV22Tables);
    }
    case 23:
      TRY_STATUS(ensureColumns(ctx, conn,
                               columns("tessivane_agent_bus_keys", {{"instruct_code", kText}})));
      return conn.ExecScript(kCentralV23Index);
    default:
      return conn.ExecScript(script);
  }
}

Status applyProjectMigration(const Context& ctx, Conn& conn, int version, std::string_view script) {
  switch (version) {
    case 2:
      return ensureColumns(ctx, conn,
                           columns("documents", {{"version", "INTEGER NOT NULL DEFAULT 1"},
                                                 {"tags", "TEXT NOT NULL DEFAULT '[]'"}}));
    case 3:
      return ensureColumns(
          ctx, conn,
          columns("contract_checks", {{"source", "TEXT NOT NULL DEFAULT 'authored'"},
                                      {"rule_hash", kText},
                                      {"node_hash", kText}}));
    case 5:
      return ensureColumns(ctx, conn,
                           columns("verify_functions", {{"signature", kText}, {"signer", kText}}));
    case 6: {
      TRY_STATUS(ensureColumns(ctx, conn,
                               columns("contract_checks", {{"category", kText},
                                                           {"severity", kInt},
                                                           {"blocking", kInt},
                                                           {"line_start", kInt},
                                                           {"line_end", kInt}})));
      return ensureColumns(ctx, conn,
                           columns("verify_functions", {{"rules_blocking", kInt},
                                                        {"rules_warnings", kInt},
                                                        {"severity", kInt},
                                                        {"risk_score", kInt},
                                                        {"primary_category", kText}}));
    }
    case 9:
      return ensureColumns(ctx, conn,
                           columns("verify_workspaces", {{"passing", kInt},
                                                         {"warnings", kInt},
                                                         {"failed", kInt},
                                                         {"pending", kInt},
                                                         {"needs_review", kInt},
                                                         {"base_passing", kInt},
                                                         {"base_warnings", kInt},
                                                         {"base_failed", kInt},
                                                         {"base_pending", kInt},
                                                         {"base_needs_review", kInt}}));
    case 10:
      return ensureColumns(
          ctx, conn,
          columns("verify_workspace_symbols", {{"signature", kText}, {"signer", kText}}));
    case 11:
      return ensureColumns(ctx, conn,
                           columns("verify_workspace_symbols", {{"name", kText},
                                                                {"qualified_name", kText},
                                                                {"line_start", kInt},
                                                                {"line_end", kInt},
                                                                {"complexity", kText},
                                                                {"rules_total", kInt},
                                                                {"rules_failing", kInt},
                                                                {"rules_blocking", kInt},
                                                                {"rules_warnings", kInt},
                                                                {"severity", kInt},
                                                                {"risk_score", kInt},
                                                                {"primary_category", kText},
                                                                {"reason", kText}}));
    case 13:
      TRY_STATUS(ensureColumns(ctx, conn,
                               columns("verify_functions", {{"placeholder_class", kText},
                                                            {"placeholder_signal", kText},
                                                            {"placeholder_evidence", kText}})));
      return conn.ExecScript(kPlaceholderOverridesSQL);
    case 14:
      return ensureColumns(ctx, conn, columns("contract_checks", {{"content_hash", kText}}));
    case 15:
      return ensureColumns(ctx, conn,
                           columns("documents", {{"inputs_fingerprint", kText},
                                                 {"citations_verified", kInt},
                                                 {"citations_repaired", kInt},
                                                 {"citations_removed", kInt}}));
    case 16:
    case 17:
      return installVerifyStatsLedger(ctx, conn);
    case 21:
      TRY_STATUS(ensureColumns(ctx, conn,
                               columns("contract_checks", {{"dismissal", kText},
                                                           {"dismissed_at", kText},
                                                           {"dismissed_by", kText},
                                                           {"dismissal_run_id", kText},
                                                           {"dismissal_reason", kText}})));
      return installVerifyStatsLedger(ctx, conn);
    case 24:
      return ensureColumns(
          ctx, conn,
          columns("arch_artifacts_meta",
                  {{"origin", kText}, {"generated_at", kText}, {"architecture_source", kText}}));
    default:
      return conn.ExecScript(script);
  }
}

}  // namespace tessivane::data::detail
