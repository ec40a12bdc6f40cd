// The fixed questions that the issues view, the evaluation queue, cloud synchronisation and the
// verification passes ask of `contract_checks`.
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

const RE2& extractedIDPattern() {
  static const RE2 re("(?i)^ext_[0-9a-f]{16,}$");
  return re;
}

// Checks that are shown in the issues view: not hidden and not extracted intent rules.
constexpr std::string_view kShownRuleCondition =
    "dismissal = '' AND NOT (lower(trim(COALESCE(category, ''))) = 'intent' AND "
    "(COALESCE(source, '') = 'extracted' OR (lower(substr(id, 1, 4)) = 'ext_' AND "
    "length(id) >= 20 AND lower(substr(id, 5)) NOT GLOB '*[^0-9a-f]*')))";

// Rules that need a verification judgement.
constexpr std::string_view kEvalCondition =
    "project_root = ? AND kind = 'rule' AND enabled = 1 AND "
    "(status IN ('asserted', 'not_run', 'stale', 'running', 'error') OR "
    "(status IN ('failing', 'warning') AND (test_name IS NULL OR trim(test_name) = ''))) AND "
    "(test_name IS NULL OR test_name NOT LIKE 'discharge:%') AND "
    "NOT (COALESCE(source, '') = 'extracted' AND "
    "lower(trim(COALESCE(category, ''))) = 'intent')";

constexpr std::string_view kRootOrder =
    " ORDER BY file_path ASC, scope_type ASC, kind ASC, position ASC, created_at ASC";

std::string fullSelect() {
  return "SELECT " + std::string(detail::kContractCheckColumns) + " FROM contract_checks ";
}

// One "?" per status, and the arguments: the root first, then the statuses.
std::string statusIn(std::string_view root, const std::vector<std::string>& statuses,
                     SqlArgs& args) {
  args.emplace_back(std::string(root));
  std::string marks;
  for (size_t i = 0; i < statuses.size(); ++i) {
    marks += i ? ",?" : "?";
    args.emplace_back(statuses[i]);
  }
  return marks;
}

Result<std::vector<std::string>> queryStrings(Queryer& q, std::string_view sql,
                                              const SqlArgs& args) {
  ASSIGN_OR_RETURN(Rows rows, q.QueryArgs(sql, args));
  std::vector<std::string> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back(rows.Text(0));
  }
  return out;
}

}  // namespace

bool IsExtractedIntentSpec(std::string_view id, std::string_view source,
                           std::string_view category) {
  bool extracted = source == "extracted" || RE2::FullMatch(id, extractedIDPattern());
  return extracted && base::ToLower(base::TrimSpace(category)) == "intent";
}

IssuesTotals IssuesTotalsFromTallies(const std::vector<IssuesFileTally>& tallies) {
  IssuesTotals out;
  std::set<std::string> locked;
  for (const auto& t : tallies) {
    out.Asserted += t.Asserted;
    out.Proven += t.Proven;
    if (!t.LockedScope.empty()) locked.insert(t.LockedScope);
  }
  out.LockedScopes.assign(locked.begin(), locked.end());
  return out;
}

Result<int64_t> ContractChecksRepo::CountNeedingVerifyEval(std::string_view root) const {
  if (root.empty()) return int64_t{0};
  DBHandle db = DB(root);
  if (!db) return int64_t{0};
  ASSIGN_OR_RETURN(Rows row, db->QueryRow("SELECT COUNT(*) FROM contract_checks WHERE " +
                                              std::string(kEvalCondition),
                                          root));
  return row.Int64(0);
}

Result<int64_t> ContractChecksRepo::CountNeedingVerifyEvalHeld(std::string_view root,
                                                               std::string_view judgeIdentity,
                                                               base::Time now) const {
  if (root.empty()) return int64_t{0};
  DBHandle db = DB(root);
  if (!db) return int64_t{0};
  ASSIGN_OR_RETURN(
      Rows row,
      db->QueryRow("SELECT COUNT(*) FROM contract_checks WHERE " + std::string(kEvalCondition) +
                       " AND NOT (status = 'error' AND EXISTS (SELECT 1 FROM "
                       "contract_check_eval_holds h WHERE h.project_root = "
                       "contract_checks.project_root AND h.check_id = contract_checks.id AND "
                       "h.judge_identity = ? AND h.retry_after > ?))",
                   root, judgeIdentity, base::FormatRFC3339(now)));
  return row.Int64(0);
}

Result<int64_t> ContractChecksRepo::CountActionableRuleFailures(std::string_view root) const {
  if (root.empty()) return int64_t{0};
  DBHandle db = DB(root);
  if (!db) return int64_t{0};
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT id, source, category FROM contract_checks WHERE "
                                        "project_root = ? AND enabled = 1 AND status = 'failing' "
                                        "AND dismissal = ''",
                                        root));
  int64_t n = 0;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    if (!IsExtractedIntentSpec(rows.Text(0), rows.Text(1), rows.Text(2))) ++n;
  }
  return n;
}

Result<std::vector<std::string>> ContractChecksRepo::ListExtractedSymbolRuleFiles(
    std::string_view root) const {
  if (root.empty()) return std::vector<std::string>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<std::string>{};
  return queryStrings(*db,
                      "SELECT DISTINCT file_path FROM contract_checks WHERE project_root = ? AND "
                      "source = 'extracted' AND scope_type = 'symbol' AND file_path <> ''",
                      SqlArgs{std::string(root)});
}

Result<std::vector<RuleClock>> ContractChecksRepo::ListRuleClocks(std::string_view root) const {
  std::vector<RuleClock> out;
  if (root.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT id, updated_at, dismissed_at FROM "
                                        "contract_checks WHERE project_root = ?",
                                        root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back({rows.Text(0), rows.Text(1), rows.Text(2)});
  }
  return out;
}

Result<std::vector<std::string>> ContractChecksRepo::ListLockedScopeIDs(
    std::string_view root) const {
  if (root.empty()) return std::vector<std::string>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<std::string>{};
  return queryStrings(*db,
                      "SELECT scope_id FROM contract_checks WHERE project_root = ? AND "
                      "source = 'lock' AND enabled = 1" +
                          std::string(kRootOrder),
                      SqlArgs{std::string(root)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListHiddenByProjectRoot(
    std::string_view root) const {
  if (root.empty()) return std::vector<ContractCheck>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  return queryChecks(
      *db, fullSelect() + "WHERE project_root = ? AND dismissal <> ''" + std::string(kRootOrder),
      SqlArgs{std::string(root)});
}

Result<std::vector<IssuesLedgerRow>> ContractChecksRepo::IssuesLedger(std::string_view root) const {
  std::vector<IssuesLedgerRow> out;
  if (root.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query("SELECT file_path, scope_id, kind, status, source, enabled, "
                             "test_name FROM contract_checks WHERE project_root = ? AND " +
                                 std::string(kShownRuleCondition),
                             root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    IssuesLedgerRow r{rows.Text(0), rows.Text(1),       rows.Text(2), rows.Text(3),
                      rows.Text(4), rows.Int64(5) != 0, rows.Text(6)};
    if (r.Source.empty()) r.Source = "authored";
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListShownForFileKeys(
    std::string_view root, const std::vector<std::string>& keys,
    const std::vector<std::string>& statuses) const {
  std::vector<ContractCheck> out;
  if (root.empty() || keys.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  for (size_t start = 0; start < keys.size(); start += detail::kShownKeysChunk) {
    size_t end = std::min(keys.size(), start + detail::kShownKeysChunk);
    std::string marks;
    for (size_t i = start; i < end; ++i) marks += i == start ? "?" : ",?";
    SqlArgs args{std::string(root)};
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = start; i < end; ++i) args.emplace_back(keys[i]);
    }
    std::string sql = fullSelect() + "WHERE project_root = ? AND " +
                      std::string(kShownRuleCondition) + " AND (file_path IN (" + marks +
                      ") OR (file_path = '' AND scope_id IN (" + marks + ")))";
    if (!statuses.empty()) {
      sql += " AND status IN (";
      for (size_t i = 0; i < statuses.size(); ++i) {
        sql += i ? ",?" : "?";
        args.emplace_back(statuses[i]);
      }
      sql += ")";
    }
    sql += kRootOrder;
    ASSIGN_OR_RETURN(auto chunk, queryChecks(*db, sql, args));
    for (auto& c : chunk) out.push_back(std::move(c));
  }
  return out;
}

Result<std::vector<IssuesFileTally>> ContractChecksRepo::IssuesFileTallies(
    std::string_view root) const {
  std::vector<IssuesFileTally> out;
  if (root.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(
      Rows rows,
      db->Query("SELECT CASE WHEN file_path <> '' THEN file_path ELSE scope_id END AS file_key, "
                "COUNT(*), SUM(kind = ?), SUM(kind = ?), SUM(status = ?), SUM(status = ?), "
                "MAX(status = ?), MAX(source = ? AND enabled = 1), SUM(status = 'asserted'), "
                "SUM(status = ? AND source = ? AND kind <> ? AND substr(test_name, 1, 10) = "
                "'discharge:' AND trim(substr(test_name, 11)) <> ''), "
                "COALESCE(MAX(CASE WHEN source = ? AND enabled = 1 THEN scope_id END), '') "
                "FROM contract_checks WHERE project_root = ? AND " +
                    std::string(kShownRuleCondition) + " GROUP BY file_key",
                "rule", "test", "failing", "error", "running", "lock", "passing", "extracted",
                "test", "lock", root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    IssuesFileTally t;
    t.FileKey = rows.Text(0);
    t.Checks = rows.Int64(1);
    t.Rules = rows.Int64(2);
    t.Tests = rows.Int64(3);
    t.Failing = rows.Int64(4);
    t.Errors = rows.Int64(5);
    t.Running = rows.Int64(6) != 0;
    t.Locked = rows.Int64(7) != 0;
    t.Asserted = rows.Int64(8);
    t.Proven = rows.Int64(9);
    t.LockedScope = rows.Text(10);
    out.push_back(std::move(t));
  }
  return out;
}

Result<int64_t> ResetInterruptedRunningRules(const DBHandle& db, std::string_view root,
                                             base::Time cutoff) {
  if (!db || root.empty()) return int64_t{0};
  return db->Exec(
      "UPDATE contract_checks SET status = CASE WHEN source = ? OR id GLOB 'ext_*' THEN "
      "'asserted' ELSE ? END, updated_at = ?, content_hash = '' "
      "WHERE project_root = ? AND status = ? AND updated_at < ?",
      "extracted", "not_run", detail::nowRFC3339(), root, "running", base::FormatRFC3339(cutoff));
}

Result<std::vector<std::string>> ContractChecksRepo::ListIDsByProjectRoot(
    std::string_view root) const {
  if (root.empty()) return std::vector<std::string>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<std::string>{};
  return queryStrings(*db, "SELECT id FROM contract_checks WHERE +project_root = ? ORDER BY id",
                      SqlArgs{std::string(root)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListEnabledRulesWithStatus(
    std::string_view root, const std::vector<std::string>& statuses) const {
  if (root.empty() || statuses.empty()) return std::vector<ContractCheck>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  SqlArgs args;
  std::string marks = statusIn(root, statuses, args);
  return queryChecks(
      *db,
      fullSelect() + "WHERE project_root = ? AND kind = 'rule' AND enabled = 1 AND status IN (" +
          marks + ")" + std::string(kRootOrder),
      args);
}

Result<std::vector<std::string>> ContractChecksRepo::ListEnabledRuleIDsWithStatus(
    std::string_view root, const std::vector<std::string>& statuses) const {
  if (root.empty() || statuses.empty()) return std::vector<std::string>{};
  DBHandle db = DB(root);
  if (!db) return std::vector<std::string>{};
  SqlArgs args;
  std::string marks = statusIn(root, statuses, args);
  return queryStrings(*db,
                      "SELECT id FROM contract_checks WHERE project_root = ? AND kind = 'rule' "
                      "AND enabled = 1 AND status IN (" +
                          marks + ")" + std::string(kRootOrder),
                      args);
}

Result<std::vector<RuleText>> ContractChecksRepo::ListShownRuleTexts(std::string_view root) const {
  std::vector<RuleText> out;
  if (root.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT id, text, file_path FROM contract_checks WHERE "
                                        "project_root = ? AND kind = 'rule' AND dismissal = ''" +
                                            std::string(kRootOrder),
                                        root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    std::string id = rows.Text(0);
    std::string text = decryptOrKeep(id, "text", rows.Text(1));
    out.push_back({std::move(id), std::move(text), rows.Text(2)});
  }
  return out;
}

Result<std::vector<ContractCheckStamp>> ContractChecksRepo::ListStampsByProjectRoot(
    std::string_view root) const {
  std::vector<ContractCheckStamp> out;
  if (root.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows, db->Query("SELECT id, updated_at, dismissal, dismissed_at, "
                                        "content_hash FROM contract_checks WHERE project_root = ?",
                                        root));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.Text(3), rows.Text(4)});
  }
  return out;
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListByIDs(
    std::string_view root, const std::vector<std::string>& ids) const {
  std::vector<ContractCheck> out;
  if (root.empty() || ids.empty()) return out;
  DBHandle db = DB(root);
  if (!db) return out;
  for (size_t start = 0; start < ids.size(); start += detail::kListByIDsChunk) {
    size_t end = std::min(ids.size(), start + detail::kListByIDsChunk);
    SqlArgs args{std::string(root)};
    std::string marks;
    for (size_t i = start; i < end; ++i) {
      marks += i == start ? "?" : ",?";
      args.emplace_back(ids[i]);
    }
    ASSIGN_OR_RETURN(
        auto chunk,
        queryChecks(*db, fullSelect() + "WHERE project_root = ? AND id IN (" + marks + ")", args));
    for (auto& c : chunk) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tessivane::data
