#include "internal/data/contract_checks_repo.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace detail {

const std::string_view kContractCheckColumns =
    "id, project_root, scope_type, scope_id, file_path, kind, text, status, detail, "
    "test_file_path, test_name, source_fingerprint, position, created_at, updated_at, "
    "last_run_at, enabled, source, rule_hash, node_hash, category, severity, blocking, "
    "line_start, line_end, dismissal, dismissed_at, dismissed_by, dismissal_run_id, "
    "dismissal_reason";

// The incoming dismissal wins when its clock parses and is not older than the stored one (an
// empty or unparsable stored clock counts as day 0).
#define TESSIVANE_DISMISSAL_WINS                                                               \
  "(excluded.dismissed_at <> '' AND julianday(excluded.dismissed_at) IS NOT NULL AND "         \
  "julianday(excluded.dismissed_at) >= IFNULL(julianday(NULLIF(contract_checks.dismissed_at, " \
  "'')), 0))"

const std::string_view kContractCheckUpsertSQL =
    "INSERT INTO contract_checks (id, project_root, scope_type, scope_id, file_path, kind, text, "
    "status, detail, test_file_path, test_name, source_fingerprint, position, created_at, "
    "updated_at, last_run_at, enabled, source, rule_hash, node_hash, category, severity, "
    "blocking, line_start, line_end, dismissal, dismissed_at, dismissed_by, dismissal_run_id, "
    "dismissal_reason, content_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(id) DO UPDATE SET scope_type = excluded.scope_type, "
    "scope_id = excluded.scope_id, file_path = excluded.file_path, kind = excluded.kind, "
    "text = excluded.text, status = excluded.status, detail = excluded.detail, "
    "test_file_path = excluded.test_file_path, test_name = excluded.test_name, "
    "source_fingerprint = excluded.source_fingerprint, position = excluded.position, "
    "updated_at = excluded.updated_at, last_run_at = excluded.last_run_at, "
    "source = excluded.source, rule_hash = excluded.rule_hash, node_hash = excluded.node_hash, "
    "category = excluded.category, severity = excluded.severity, blocking = excluded.blocking, "
    "line_start = excluded.line_start, line_end = excluded.line_end, "
    "content_hash = excluded.content_hash, "
    "dismissal = CASE WHEN " TESSIVANE_DISMISSAL_WINS
    " THEN excluded.dismissal ELSE contract_checks.dismissal END, "
    "dismissed_at = CASE WHEN " TESSIVANE_DISMISSAL_WINS
    " THEN excluded.dismissed_at ELSE contract_checks.dismissed_at END, "
    "dismissed_by = CASE WHEN " TESSIVANE_DISMISSAL_WINS
    " THEN excluded.dismissed_by ELSE contract_checks.dismissed_by END, "
    "dismissal_run_id = CASE WHEN " TESSIVANE_DISMISSAL_WINS
    " THEN excluded.dismissal_run_id ELSE contract_checks.dismissal_run_id END, "
    "dismissal_reason = CASE WHEN " TESSIVANE_DISMISSAL_WINS
    " THEN excluded.dismissal_reason ELSE contract_checks.dismissal_reason END, "
    "enabled = CASE WHEN NOT " TESSIVANE_DISMISSAL_WINS
    " AND IFNULL(contract_checks.dismissal, '') <> '' THEN 0 "
    "WHEN julianday(contract_checks.dismissed_at) IS NOT NULL AND "
    "julianday(excluded.dismissed_at) IS NOT NULL AND "
    "julianday(excluded.dismissed_at) < julianday(contract_checks.dismissed_at) "
    "THEN contract_checks.enabled ELSE excluded.enabled END "
    "WHERE contract_checks.content_hash IS NOT excluded.content_hash";

#undef TESSIVANE_DISMISSAL_WINS

Result<SqlArgs> contractCheckUpsertArgs(ContractCheck c) {
  if (c.ProjectRoot.empty()) {
    return base::Fail(
        "contract checks: project root required (routes the check to its project database)");
  }
  if (!c.Dismissal.empty()) c.Enabled = false;
  std::string hash = ContractCheckContentHash(c);
  return SqlArgs{c.ID,
                 c.ProjectRoot,
                 c.ScopeType,
                 c.ScopeID,
                 c.FilePath,
                 c.Kind,
                 c.Text,
                 c.Status,
                 c.Detail,
                 c.TestFilePath,
                 c.TestName,
                 c.SourceFingerprint,
                 c.Position,
                 c.CreatedAt,
                 c.UpdatedAt,
                 c.LastRunAt,
                 int64_t{c.Enabled ? 1 : 0},
                 c.Source.empty() ? std::string("authored") : c.Source,
                 c.RuleHash,
                 c.NodeHash,
                 c.Category,
                 c.Severity,
                 int64_t{c.Blocking ? 1 : 0},
                 c.LineStart,
                 c.LineEnd,
                 c.Dismissal,
                 c.DismissedAt,
                 c.DismissedBy,
                 c.DismissalRunID,
                 c.DismissalReason,
                 std::move(hash)};
}

}  // namespace detail

std::string ContractCheckContentHash(const ContractCheck& c) {
  std::string buf = "tessivane/contract-check/v1";
  buf += '\0';
  for (const std::string* f : {&c.ScopeType, &c.ScopeID, &c.FilePath, &c.Kind, &c.Text, &c.Status,
                               &c.Detail, &c.TestFilePath, &c.TestName, &c.SourceFingerprint,
                               &c.LastRunAt, &c.Source, &c.RuleHash, &c.NodeHash, &c.Category}) {
    buf += *f;
    buf += '\0';
  }
  auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
  buf += std::to_string(c.Position);
  buf += '\0';
  buf += flag(c.Enabled);
  buf += '\0';
  buf += std::to_string(c.Severity);
  buf += '\0';
  buf += flag(c.Blocking);
  buf += '\0';
  buf += std::to_string(c.LineStart);
  buf += '\0';
  buf += std::to_string(c.LineEnd);
  if (!c.Dismissal.empty() || !c.DismissedAt.empty() || !c.DismissedBy.empty() ||
      !c.DismissalRunID.empty() || !c.DismissalReason.empty()) {
    buf += '\0';
    buf += "dismissal/v1";
    for (const std::string* f :
         {&c.Dismissal, &c.DismissedAt, &c.DismissedBy, &c.DismissalRunID, &c.DismissalReason}) {
      buf += '\0';
      buf += *f;
    }
  }
  return base::Sha256Hex(buf);
}

std::string ScopeNameFor(const ContractCheck& c) {
  if (c.ScopeType != "file" && c.ScopeType != "directory") return "";
  std::string_view id = c.ScopeID;
  while (!id.empty() && id.back() == '/') id.remove_suffix(1);
  size_t slash = id.rfind('/');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

DBHandle ContractChecksRepo::DB(std::string_view root) const {
  if (!pool_) return nullptr;
  return detail::readDB(pool_, root);
}

std::string ContractChecksRepo::decryptOrKeep(std::string_view id, std::string_view column,
                                              std::string value) const {
  auto plain = cipher_.DecryptField(value);
  if (plain) return std::move(*plain);
  // One undecipherable cell must not hide the project's other checks: the row is listed with
  // the stored value, which stays intact for a later conversion with the right key.
  base::Logf("contractchecks", "cannot decipher {} of check {}: {}; showing the stored value",
             column, base::Quote(id), plain.error().message());
  return value;
}

Result<ContractCheck> ContractChecksRepo::scan(const Rows& r) const {
  ContractCheck c;
  c.ID = r.Text(0);
  c.ProjectRoot = r.Text(1);
  c.ScopeType = r.Text(2);
  c.ScopeID = r.Text(3);
  c.FilePath = r.Text(4);
  c.Kind = r.Text(5);
  c.Text = r.Text(6);
  c.Status = r.Text(7);
  c.Detail = r.Text(8);
  c.TestFilePath = r.Text(9);
  c.TestName = r.Text(10);
  c.SourceFingerprint = r.Text(11);
  c.Position = r.Int64(12);
  c.CreatedAt = r.Text(13);
  c.UpdatedAt = r.Text(14);
  c.LastRunAt = r.Text(15);
  c.Enabled = r.Int64(16) != 0;
  c.Source = r.Text(17);
  if (c.Source.empty()) c.Source = "authored";
  c.RuleHash = r.Text(18);
  c.NodeHash = r.Text(19);
  c.Category = r.Text(20);
  c.Severity = r.Int64(21);
  c.Blocking = r.Int64(22) != 0;
  c.LineStart = r.Int64(23);
  c.LineEnd = r.Int64(24);
  c.Dismissal = r.Text(25);
  c.DismissedAt = r.Text(26);
  c.DismissedBy = r.Text(27);
  c.DismissalRunID = r.Text(28);
  c.DismissalReason = r.Text(29);
  c.Text = decryptOrKeep(c.ID, "text", std::move(c.Text));
  c.Detail = decryptOrKeep(c.ID, "detail", std::move(c.Detail));
  c.DismissalReason = decryptOrKeep(c.ID, "dismissal_reason", std::move(c.DismissalReason));
  return c;
}

Result<std::vector<ContractCheck>> ContractChecksRepo::queryChecks(Queryer& q, std::string_view sql,
                                                                   const SqlArgs& args) const {
  ASSIGN_OR_RETURN(Rows rows, q.QueryArgs(sql, args));
  std::vector<ContractCheck> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    ASSIGN_OR_RETURN(ContractCheck c, scan(rows));
    out.push_back(std::move(c));
  }
  return out;
}

Status ContractChecksRepo::upsertWith(Queryer& q, ContractCheck c) const {
  ASSIGN_OR_RETURN(SqlArgs args, detail::contractCheckUpsertArgs(std::move(c)));
  TRY_STATUS(q.ExecArgs(detail::kContractCheckUpsertSQL, args));
  return base::Ok();
}

Result<ContractCheck> ContractChecksRepo::Get(std::string_view root, std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(base::ErrNoRows());
  ASSIGN_OR_RETURN(Rows row, db->QueryRow("SELECT " + std::string(detail::kContractCheckColumns) +
                                              " FROM contract_checks WHERE id = ?",
                                          id));
  return scan(row);
}

Status ContractChecksRepo::Save(ContractCheck c) const {
  std::string now = detail::nowRFC3339();
  c.UpdatedAt = now;
  if (c.CreatedAt.empty()) c.CreatedAt = now;
  return Put(std::move(c));
}

Status ContractChecksRepo::Put(ContractCheck c) const {
  if (c.ProjectRoot.empty()) {
    return base::Fail(
        "contract checks: project root required (routes the check to its project database)");
  }
  if (c.CreatedAt.empty()) c.CreatedAt = detail::nowRFC3339();
  if (c.UpdatedAt.empty()) c.UpdatedAt = c.CreatedAt;
  DBHandle db = DB(c.ProjectRoot);
  if (!db) return base::Ok();
  return upsertWith(*db, std::move(c));
}

Status ContractChecksRepo::SaveBatch(std::string_view root,
                                     std::vector<ContractCheck> checks) const {
  if (checks.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  std::string now = detail::nowRFC3339();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  for (auto& c : checks) {
    if (c.CreatedAt.empty()) c.CreatedAt = now;
    c.UpdatedAt = now;
    TRY_STATUS(upsertWith(tx, std::move(c)));
  }
  return tx.Commit();
}

Status ContractChecksRepo::PutBatch(const base::Context& ctx, std::string_view root,
                                    std::vector<ContractCheck> checks) const {
  if (checks.empty() || root.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  std::string now = detail::nowRFC3339();
  for (size_t start = 0; start < checks.size(); start += detail::kPutBatchChunk) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (start > 0) TRY_STATUS(base::SleepContext(ctx, detail::kPutBatchPause));
    ASSIGN_OR_RETURN(Tx tx, db->Begin());
    size_t end = std::min(checks.size(), start + detail::kPutBatchChunk);
    for (size_t i = start; i < end; ++i) {
      ContractCheck& c = checks[i];
      if (c.ProjectRoot.empty()) c.ProjectRoot = std::string(root);
      if (c.ProjectRoot != root) {
        return base::Fail("contract checks: PutBatch cannot span project roots");
      }
      if (c.CreatedAt.empty()) c.CreatedAt = now;
      if (c.UpdatedAt.empty()) c.UpdatedAt = c.CreatedAt;
      TRY_STATUS(upsertWith(tx, std::move(c)));
    }
    TRY_STATUS(tx.Commit());
  }
  return base::Ok();
}

Status ContractChecksRepo::UpdateStatusBatch(std::string_view root,
                                             const std::vector<CheckStatusUpdate>& updates) const {
  if (updates.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  std::string now = detail::nowRFC3339();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  for (const auto& u : updates) {
    TRY_STATUS(
        tx.Exec("UPDATE contract_checks SET status = ?, updated_at = ?, content_hash = '' "
                "WHERE id = ? AND project_root = ?",
                u.Status, now, u.ID, root));
  }
  return tx.Commit();
}

Status ContractChecksRepo::SetEnabled(std::string_view root, std::string_view id,
                                      bool enabled) const {
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  // The stored hash no longer describes the row, so the next whole-record write always applies
  // (a write that restores the former flag would otherwise be skipped as unchanged).
  TRY_STATUS(
      db->Exec("UPDATE contract_checks SET enabled = ?, updated_at = ?, content_hash = '' "
               "WHERE id = ? AND (? = 0 OR IFNULL(dismissal, '') = '')",
               enabled, detail::nowRFC3339(), id, enabled));
  return base::Ok();
}

Status ContractChecksRepo::Delete(std::string_view root, std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM contract_checks WHERE id = ?", id));
  return base::Ok();
}

int64_t ContractChecksRepo::NextPosition(std::string_view root, std::string_view scopeType,
                                         std::string_view scopeID, std::string_view kind) const {
  DBHandle db = DB(root);
  if (!db) return 0;
  auto row = db->QueryRow(
      "SELECT COALESCE(MAX(position) + 1, 0) FROM contract_checks WHERE scope_type = ? AND "
      "scope_id = ? AND kind = ?",
      scopeType, scopeID, kind);
  return row ? row->Int64(0) : 0;
}

Result<std::vector<ContractCheck>> ContractChecksRepo::List(std::string_view root,
                                                            std::string_view scopeType,
                                                            std::string_view scopeID) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  return queryChecks(*db,
                     "SELECT " + std::string(detail::kContractCheckColumns) +
                         " FROM contract_checks WHERE scope_type = ? AND scope_id = ? "
                         "ORDER BY kind ASC, position ASC, created_at ASC",
                     SqlArgs{std::string(scopeType), std::string(scopeID)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::listScopeTx(Tx& tx,
                                                                   std::string_view scopeType,
                                                                   std::string_view scopeID) const {
  return queryChecks(tx,
                     "SELECT " + std::string(detail::kContractCheckColumns) +
                         " FROM contract_checks WHERE scope_type = ? AND scope_id = ? "
                         "ORDER BY kind ASC, position ASC, created_at ASC",
                     SqlArgs{std::string(scopeType), std::string(scopeID)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListByFile(std::string_view root,
                                                                  std::string_view filePath) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  return queryChecks(*db,
                     "SELECT " + std::string(detail::kContractCheckColumns) +
                         " FROM contract_checks WHERE file_path = ? "
                         "ORDER BY kind ASC, position ASC, created_at ASC",
                     SqlArgs{std::string(filePath)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListByProjectRoot(
    std::string_view root) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  return queryChecks(*db,
                     "SELECT " + std::string(detail::kContractCheckColumns) +
                         " FROM contract_checks WHERE project_root = ? ORDER BY file_path ASC, "
                         "scope_type ASC, kind ASC, position ASC, created_at ASC",
                     SqlArgs{std::string(root)});
}

Result<std::vector<ContractCheck>> ContractChecksRepo::ListByProjectRootPage(
    std::string_view root, std::string_view afterID, int64_t pageSize) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<ContractCheck>{};
  return queryChecks(*db,
                     "SELECT " + std::string(detail::kContractCheckColumns) +
                         " FROM contract_checks WHERE +project_root = ? AND id > ? "
                         "ORDER BY id LIMIT ?",
                     SqlArgs{std::string(root), std::string(afterID), pageSize});
}

std::string ContractChecksRepo::ProjectRootForScope(std::string_view root,
                                                    std::string_view scopeType,
                                                    std::string_view scopeID) const {
  DBHandle db = DB(root);
  if (!db) return "";
  auto row = db->QueryRow(
      "SELECT project_root FROM contract_checks WHERE scope_type = ? AND scope_id = ? AND "
      "project_root <> '' LIMIT 1",
      scopeType, scopeID);
  return row ? row->Text(0) : "";
}

LegacyConversion ContractChecksRepo::DecryptLegacyFields(const base::Context& ctx,
                                                         std::string_view root) const {
  if (!cipher_.HasKey()) return {};
  DBHandle db = DB(root);
  if (!db) return {};
  auto checks = detail::decryptLegacyColumns(ctx, db, &cipher_, "contract_checks",
                                             {"text", "detail", "dismissal_reason"});
  auto diags =
      detail::decryptLegacyColumns(ctx, db, &cipher_, "verification_diagnostics", {"payload"});
  LegacyConversion out;
  out.Converted = checks.Converted + diags.Converted;
  std::vector<base::Error> errs;
  if (!checks.Status) errs.push_back(checks.Status.error());
  if (!diags.Status) errs.push_back(diags.Status.error());
  if (errs.size() == 1) out.Status = base::Fail(errs.front());
  if (errs.size() > 1) out.Status = base::Fail(base::Join(std::move(errs)));
  return out;
}

}  // namespace tessivane::data
