#include "internal/data/verify_stats.h"

#include <fmt/format.h>

#include "internal/base/json.h"

namespace tessivane::data {

using base::Context;
using base::Result;
using base::Status;

base::OrderedJson VerifyStatsCounts::ToJSON() const {
  return base::Obj()
      .Field("pendingExtraction", PendingExtraction)
      .Field("pendingEval", PendingEval)
      .Field("clean", Clean)
      .Field("warning", Warning)
      .Field("failed", Failed)
      .Field("unknown", Unknown)
      .Field("total", Total)
      .Field("security", Security)
      .Field("rulesTotal", RulesTotal)
      .Field("rulesFailing", RulesFailing)
      .Field("rulesWarnings", RulesWarnings)
      .Field("rulesPassing", RulesPassing)
      .Field("rulesPending", RulesPending)
      .Field("rulesUnavailable", RulesUnavailable)
      .Build();
}

namespace detail {
namespace {

const std::vector<std::string_view> kFunctionStates = {"pending_extraction", "pending_eval",
                                                       "clean", "warning", "failed"};
const std::vector<std::string_view> kPendingRuleStatuses = {"asserted", "not_run", "stale",
                                                            "running", "error"};
const std::vector<std::string_view> kFunctionWatched = {"state", "primary_category", "rules_total",
                                                        "rules_failing", "rules_warnings"};
const std::vector<std::string_view> kCheckWatched = {"status", "kind", "source", "category",
                                                     "dismissal"};

std::vector<std::string_view> securityCategories() {
  return {kVerifySecurityCategories.begin(), kVerifySecurityCategories.end()};
}

// The fifteen ledger columns in table order.
constexpr const char* kLedgerColumns[] = {
    "project_root",    "fn_total",      "fn_pending_extraction",
    "fn_pending_eval", "fn_clean",      "fn_warning",
    "fn_failed",       "fn_unknown",    "fn_security",
    "rules_total",     "rules_failing", "rules_warnings",
    "rules_passing",   "rules_pending", "rules_unavailable",
};

constexpr std::string_view kCreateLedgerSQL = R"sql(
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

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string currentPrefix() {
  return fmt::format("{}v{}_", kVerifyStatsLedgerTriggerPrefix, kVerifyStatsLedgerVersion);
}

// Creates the alias's ledger row when missing. Written without a conflict clause so that an
// outer INSERT OR REPLACE cannot turn it into a replacement of the row.
std::string ensureRow(std::string_view alias) {
  return fmt::format(
      "INSERT INTO verify_stats_ledger (project_root) SELECT {0}.project_root WHERE NOT EXISTS "
      "(SELECT 1 FROM verify_stats_ledger WHERE project_root = {0}.project_root);\n",
      alias);
}

std::string applyTerms(const std::vector<ledgerTerm>& terms, std::string_view op,
                       std::string_view alias) {
  return fmt::format(
      "UPDATE verify_stats_ledger SET\n    {}\nWHERE project_root = {}.project_root;\n",
      ledgerSetClause(terms, op), alias);
}

std::string netChange(const std::vector<ledgerTerm>& oldTerms,
                      const std::vector<ledgerTerm>& newTerms) {
  return fmt::format(
      "UPDATE verify_stats_ledger SET\n    {}\nWHERE project_root = NEW.project_root;\n",
      ledgerNetClause(oldTerms, newTerms));
}

std::string trigger(std::string_view suffix, std::string_view event, std::string_view table,
                    std::string_view when, std::string_view body) {
  return fmt::format("CREATE TRIGGER IF NOT EXISTS {}v{}_{} AFTER {} ON {}{} BEGIN\n{}END;\n",
                     kVerifyStatsLedgerTriggerPrefix, kVerifyStatsLedgerVersion, suffix, event,
                     table, when.empty() ? std::string() : " WHEN " + std::string(when), body);
}

std::string updateOf(const std::vector<std::string_view>& watched) {
  std::string cols;
  for (auto c : watched) {
    cols += std::string(c) + ", ";
  }
  return "UPDATE OF " + cols + "project_root";
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string sqlQuotedList(const std::vector<std::string_view>& words) {
  std::vector<std::string> quoted;
  for (auto w : words) {
    std::string q = "'";
    for (char c : w) {
      if (c == '\'') q += '\'';
      q += c;
    }
    quoted.push_back(q + "'");
  }
  return join(quoted, ",");
}

std::vector<ledgerTerm> verifyFunctionLedgerTerms(std::string_view alias) {
  std::string state = fmt::format("{}.state", alias);
  std::vector<ledgerTerm> terms = {{"fn_total", "1"}};
  const char* columns[] = {"fn_pending_extraction", "fn_pending_eval", "fn_clean", "fn_warning",
                           "fn_failed"};
  for (std::size_t i = 0; i < kFunctionStates.size(); ++i) {
    terms.push_back({columns[i], fmt::format("IFNULL({} = '{}', 0)", state, kFunctionStates[i])});
  }
  terms.push_back({"fn_unknown", fmt::format("IFNULL({} NOT IN ({}), 0)", state,
                                             sqlQuotedList(kFunctionStates))});
  terms.push_back(
      {"fn_security",
       fmt::format("IFNULL({} IN ('{}','{}') AND {}.primary_category IN ({}), 0)", state, "failed",
                   "warning", alias, sqlQuotedList(securityCategories()))});
  terms.push_back({"rules_total", fmt::format("IFNULL({}.rules_total, 0)", alias)});
  terms.push_back({"rules_failing", fmt::format("IFNULL({}.rules_failing, 0)", alias)});
  terms.push_back({"rules_warnings", fmt::format("IFNULL({}.rules_warnings, 0)", alias)});
  return terms;
}

std::vector<ledgerTerm> contractCheckLedgerTerms(std::string_view alias) {
  std::string rule = fmt::format(
      "({0}.kind = '{1}' AND NOT (IFNULL({0}.source, '') = '{2}' AND "
      "lower(trim(IFNULL({0}.category, ''))) = 'intent') AND IFNULL({0}.dismissal, '') = '')",
      alias, "rule", "extracted");
  return {
      {"rules_passing", fmt::format("IFNULL({} AND {}.status = '{}', 0)", rule, alias, "passing")},
      {"rules_unavailable",
       fmt::format("IFNULL({} AND {}.status = '{}', 0)", rule, alias, "error")},
      {"rules_pending", fmt::format("IFNULL({} AND {}.status IN ({}), 0)", rule, alias,
                                    sqlQuotedList(kPendingRuleStatuses))},
  };
}

std::string ledgerSetClause(const std::vector<ledgerTerm>& terms, std::string_view op) {
  std::vector<std::string> parts;
  for (const auto& t : terms) {
    parts.push_back(fmt::format("{} = {} {} ({})", t.Column, t.Column, op, t.Expr));
  }
  return join(parts, ",\n    ");
}

std::string ledgerNetClause(const std::vector<ledgerTerm>& oldTerms,
                            const std::vector<ledgerTerm>& newTerms) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < newTerms.size() && i < oldTerms.size(); ++i) {
    parts.push_back(fmt::format("{} = {} - ({}) + ({})", newTerms[i].Column, newTerms[i].Column,
                                oldTerms[i].Expr, newTerms[i].Expr));
  }
  return join(parts, ",\n    ");
}

std::string ledgerChangedClause(const std::vector<std::string_view>& columns) {
  std::vector<std::string> parts;
  for (auto c : columns) parts.push_back(fmt::format("OLD.{} IS NOT NEW.{}", c, c));
  return join(parts, " OR ");
}

std::string verifyStatsLedgerTriggerSQL() {
  auto fnOld = verifyFunctionLedgerTerms("OLD");
  auto fnNew = verifyFunctionLedgerTerms("NEW");
  auto ccOld = contractCheckLedgerTerms("OLD");
  auto ccNew = contractCheckLedgerTerms("NEW");
  std::string fnEvent = updateOf(kFunctionWatched);
  std::string ccEvent = updateOf(kCheckWatched);
  std::string fnSame =
      "OLD.project_root = NEW.project_root AND (" + ledgerChangedClause(kFunctionWatched) + ")";
  std::string ccSame =
      "OLD.project_root = NEW.project_root AND (" + ledgerChangedClause(kCheckWatched) + ")";
  std::string moved = "OLD.project_root IS NOT NEW.project_root";

  std::string sql;
  sql += trigger("fn_ins", "INSERT", "verify_functions", "",
                 ensureRow("NEW") + applyTerms(fnNew, "+", "NEW"));
  sql += trigger("fn_del", "DELETE", "verify_functions", "", applyTerms(fnOld, "-", "OLD"));
  sql += trigger("fn_upd", fnEvent, "verify_functions", fnSame, netChange(fnOld, fnNew));
  sql += trigger("fn_mov", fnEvent, "verify_functions", moved,
                 applyTerms(fnOld, "-", "OLD") + ensureRow("NEW") + applyTerms(fnNew, "+", "NEW"));
  sql += trigger("cc_ins", "INSERT", "contract_checks", "",
                 ensureRow("NEW") + applyTerms(ccNew, "+", "NEW"));
  sql += trigger("cc_del", "DELETE", "contract_checks", "", applyTerms(ccOld, "-", "OLD"));
  sql += trigger("cc_upd", ccEvent, "contract_checks", ccSame, netChange(ccOld, ccNew));
  sql += trigger("cc_mov", ccEvent, "contract_checks", moved,
                 applyTerms(ccOld, "-", "OLD") + ensureRow("NEW") + applyTerms(ccNew, "+", "NEW"));
  return sql;
}

Status installVerifyStatsLedger(const Context& ctx, Conn& conn) {
  if (auto st = conn.ExecScript(kCreateLedgerSQL); !st) {
    return base::Fail(base::Wrap(st.error(), "create verify_stats_ledger"));
  }
  TRY_STATUS(ensureColumns(
      ctx, conn,
      {{"verify_stats_ledger", "rules_unavailable", "rules_unavailable INTEGER NOT NULL DEFAULT 0"},
       {"contract_checks", "dismissal", "dismissal TEXT NOT NULL DEFAULT ''"},
       {"contract_checks", "dismissed_at", "dismissed_at TEXT NOT NULL DEFAULT ''"},
       {"contract_checks", "dismissed_by", "dismissed_by TEXT NOT NULL DEFAULT ''"},
       {"contract_checks", "dismissal_run_id", "dismissal_run_id TEXT NOT NULL DEFAULT ''"},
       {"contract_checks", "dismissal_reason", "dismissal_reason TEXT NOT NULL DEFAULT ''"}}));

  std::string prefix = currentPrefix();
  std::vector<std::string> retire;
  {
    ASSIGN_OR_RETURN(Rows rows, conn.Query("SELECT name FROM sqlite_master WHERE type = 'trigger' "
                                           "AND name LIKE ?",
                                           std::string(kVerifyStatsLedgerTriggerPrefix) + "%"));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      std::string name = rows.Text(0);
      if (!name.starts_with(prefix)) retire.push_back(std::move(name));
    }
  }
  for (const auto& name : retire) {
    if (auto st = conn.ExecScript("DROP TRIGGER IF EXISTS " + quoteIdent(name)); !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("retire {}", name)));
    }
  }
  if (auto st = conn.ExecScript(verifyStatsLedgerTriggerSQL()); !st) {
    return base::Fail(base::Wrap(st.error(), "create verify_stats_ledger triggers"));
  }

  std::vector<std::string> roots;
  {
    ASSIGN_OR_RETURN(Rows rows, conn.Query("SELECT project_root FROM verify_functions UNION "
                                           "SELECT project_root FROM contract_checks"));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      roots.push_back(rows.Text(0));
    }
  }
  for (const auto& root : roots) TRY_STATUS(reseedVerifyStatsLedger(conn, root));
  return base::Ok();
}

Status reseedVerifyStatsLedger(verifyStatsStore& store, std::string_view root) {
  ASSIGN_OR_RETURN(VerifyStatsCounts c, scanVerifyStatsCounts(store, root));
  std::vector<std::string> cols(std::begin(kLedgerColumns), std::end(kLedgerColumns));
  std::string sql = fmt::format(
      "INSERT OR REPLACE INTO verify_stats_ledger ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?, "
      "?, ?)",
      join(cols, ", "));
  TRY_STATUS(store.Exec(sql, root, c.Total, c.PendingExtraction, c.PendingEval, c.Clean, c.Warning,
                        c.Failed, c.Unknown, c.Security, c.RulesTotal, c.RulesFailing,
                        c.RulesWarnings, c.RulesPassing, c.RulesPending, c.RulesUnavailable));
  return base::Ok();
}

Result<VerifyStatsCounts> loadVerifyStatsCounts(verifyStatsQuerier& q, std::string_view root) {
  VerifyStatsCounts c;
  auto row = q.QueryRow(
      "SELECT fn_total, fn_pending_extraction, fn_pending_eval, fn_clean, fn_warning, fn_failed, "
      "fn_unknown, fn_security, rules_total, rules_failing, rules_warnings, rules_passing, "
      "rules_pending, rules_unavailable FROM verify_stats_ledger WHERE project_root = ?",
      root);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return scanVerifyStatsCounts(q, root);
    return base::Fail(row.error());
  }
  int64_t* fields[] = {
      &c.Total,         &c.PendingExtraction, &c.PendingEval,  &c.Clean,           &c.Warning,
      &c.Failed,        &c.Unknown,           &c.Security,     &c.RulesTotal,      &c.RulesFailing,
      &c.RulesWarnings, &c.RulesPassing,      &c.RulesPending, &c.RulesUnavailable};
  for (int i = 0; i < 14; ++i) *fields[i] = row->Int64(i);
  return c;
}

Result<VerifyStatsCounts> scanVerifyStatsCounts(verifyStatsQuerier& q, std::string_view root) {
  VerifyStatsCounts c;
  {
    ASSIGN_OR_RETURN(Rows rows, q.Query("SELECT state, COUNT(*) FROM verify_functions WHERE "
                                        "project_root = ? GROUP BY state",
                                        root));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      std::string state = rows.Text(0);
      int64_t n = rows.Int64(1);
      c.Total += n;
      if (state == "clean") {
        c.Clean += n;
      } else if (state == "failed") {
        c.Failed += n;
      } else if (state == "warning") {
        c.Warning += n;
      } else if (state == "pending_eval") {
        c.PendingEval += n;
      } else if (state == "pending_extraction") {
        c.PendingExtraction += n;
      } else {
        c.Unknown += n;
      }
    }
  }
  ASSIGN_OR_RETURN(c.Security, countSecurityFindings(q, root));
  TRY_STATUS(scanRuleSums(q, root, c));
  TRY_STATUS(scanRuleStatusCounts(q, root, c));
  return c;
}

Result<int64_t> countSecurityFindings(verifyStatsQuerier& q, std::string_view root) {
  std::string marks;
  SqlArgs args{std::string(root)};
  for (auto cat : kVerifySecurityCategories) {
    if (!marks.empty()) marks += ",";
    marks += "?";
    args.emplace_back(std::string(cat));
  }
  ASSIGN_OR_RETURN(Rows row,
                   q.QueryRowArgs("SELECT COUNT(*) FROM verify_functions WHERE project_root = ? "
                                  "AND state IN ('failed','warning') AND primary_category IN (" +
                                      marks + ")",
                                  args));
  return row.Int64(0);
}

Status scanRuleSums(verifyStatsQuerier& q, std::string_view root, VerifyStatsCounts& c) {
  ASSIGN_OR_RETURN(Rows row, q.QueryRow("SELECT COALESCE(SUM(rules_total),0), "
                                        "COALESCE(SUM(rules_failing),0), "
                                        "COALESCE(SUM(rules_warnings),0) FROM verify_functions "
                                        "WHERE project_root = ?",
                                        root));
  c.RulesTotal = row.Int64(0);
  c.RulesFailing = row.Int64(1);
  c.RulesWarnings = row.Int64(2);
  return base::Ok();
}

Status scanRuleStatusCounts(verifyStatsQuerier& q, std::string_view root, VerifyStatsCounts& c) {
  std::string sql = fmt::format(
      "SELECT COALESCE(SUM(CASE WHEN status = 'passing' THEN 1 ELSE 0 END),0), "
      "COALESCE(SUM(CASE WHEN status IN ({}) THEN 1 ELSE 0 END),0), "
      "COALESCE(SUM(CASE WHEN status = 'error' THEN 1 ELSE 0 END),0) "
      "FROM contract_checks WHERE project_root = ? AND kind = ? "
      "AND NOT (IFNULL(source, '') = 'extracted' AND lower(trim(IFNULL(category, ''))) = 'intent') "
      "AND IFNULL(dismissal, '') = ''",
      sqlQuotedList(kPendingRuleStatuses));
  ASSIGN_OR_RETURN(Rows row, q.QueryRow(sql, root, "rule"));
  c.RulesPassing = row.Int64(0);
  c.RulesPending = row.Int64(1);
  c.RulesUnavailable = row.Int64(2);
  return base::Ok();
}

}  // namespace detail
}  // namespace tessivane::data
