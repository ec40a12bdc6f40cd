#include "internal/data/verify_functions_repo.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/data/text.h"
#include "internal/data/verify_file_ledger_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kUpsertFunctionSQL =
    "INSERT INTO verify_functions (project_root, symbol_id, file_path, name, qualified_name, "
    "line_start, line_end, state, complexity, node_hash, rules_total, rules_failing, "
    "rules_blocking, rules_warnings, severity, risk_score, primary_category, placeholder_class, "
    "placeholder_signal, placeholder_evidence, reason, updated_at, signature, signer) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(project_root, symbol_id) DO UPDATE SET file_path = excluded.file_path, "
    "name = excluded.name, qualified_name = excluded.qualified_name, "
    "line_start = excluded.line_start, line_end = excluded.line_end, state = excluded.state, "
    "complexity = excluded.complexity, node_hash = excluded.node_hash, "
    "rules_total = excluded.rules_total, rules_failing = excluded.rules_failing, "
    "rules_blocking = excluded.rules_blocking, rules_warnings = excluded.rules_warnings, "
    "severity = excluded.severity, risk_score = excluded.risk_score, "
    "primary_category = excluded.primary_category, "
    "placeholder_class = excluded.placeholder_class, "
    "placeholder_signal = excluded.placeholder_signal, "
    "placeholder_evidence = excluded.placeholder_evidence, reason = excluded.reason, "
    "updated_at = excluded.updated_at, signature = excluded.signature, signer = excluded.signer";

constexpr std::string_view kListFunctionsSQL =
    "SELECT f.project_root, f.symbol_id, f.file_path, f.name, f.qualified_name, f.line_start, "
    "f.line_end, f.state, f.complexity, f.node_hash, f.rules_total, f.rules_failing, "
    "f.rules_blocking, f.rules_warnings, f.severity, f.risk_score, f.primary_category, "
    "f.placeholder_class, f.placeholder_signal, f.placeholder_evidence, "
    "COALESCE(o.verdict, ''), f.reason, f.updated_at, f.signature, f.signer "
    "FROM verify_functions f LEFT JOIN verify_placeholder_overrides o "
    "ON o.project_root = f.project_root AND o.symbol_id = f.symbol_id ";

}  // namespace

namespace detail {

const base::Error& ErrTxDone() {
  static const base::Error err =
      base::Error::Sentinel("sql: transaction has already been committed or rolled back");
  return err;
}

SqlArgs verifyFunctionArgs(std::string_view root, const VerifyFunction& f, std::string_view now) {
  return SqlArgs{std::string(root),
                 f.SymbolID,
                 f.FilePath,
                 f.Name,
                 f.QualifiedName,
                 f.LineStart,
                 f.LineEnd,
                 f.State,
                 f.Complexity,
                 f.NodeHash,
                 f.RulesTotal,
                 f.RulesFailing,
                 f.RulesBlocking,
                 f.RulesWarnings,
                 f.Severity,
                 f.RiskScore,
                 f.PrimaryCategory,
                 f.PlaceholderClass,
                 f.PlaceholderSignal,
                 f.PlaceholderEvidence,
                 f.Reason,
                 f.UpdatedAt.empty() ? std::string(now) : f.UpdatedAt,
                 f.Signature,
                 f.Signer};
}

std::string_view upsertVerifyFunctionSQL() {
  return kUpsertFunctionSQL;
}

Result<std::vector<VerifyFunction>> scanVerifyFunctions(Rows& rows) {
  std::vector<VerifyFunction> out;
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    VerifyFunction f;
    f.ProjectRoot = rows.Text(0);
    f.SymbolID = rows.Text(1);
    f.FilePath = rows.Text(2);
    f.Name = rows.Text(3);
    f.QualifiedName = rows.Text(4);
    f.LineStart = rows.Int64(5);
    f.LineEnd = rows.Int64(6);
    f.State = rows.Text(7);
    f.Complexity = rows.Text(8);
    f.NodeHash = rows.Text(9);
    f.RulesTotal = rows.Int64(10);
    f.RulesFailing = rows.Int64(11);
    f.RulesBlocking = rows.Int64(12);
    f.RulesWarnings = rows.Int64(13);
    f.Severity = rows.Int64(14);
    f.RiskScore = rows.Int64(15);
    f.PrimaryCategory = rows.Text(16);
    f.PlaceholderClass = rows.Text(17);
    f.PlaceholderSignal = rows.Text(18);
    f.PlaceholderEvidence = rows.Text(19);
    f.PlaceholderOverride = rows.Text(20);
    f.Reason = rows.Text(21);
    f.UpdatedAt = rows.Text(22);
    f.Signature = rows.Text(23);
    f.Signer = rows.Text(24);
    out.push_back(std::move(f));
  }
  return out;
}

Result<VerifyFunctionsRepo::Found> getVerifyFunctionWith(Queryer& q, std::string_view root,
                                                         std::string_view symbolID) {
  VerifyFunctionsRepo::Found out;
  out.Function.ProjectRoot = std::string(root);
  out.Function.SymbolID = std::string(symbolID);
  auto row = q.QueryRow(
      "SELECT f.file_path, f.name, f.qualified_name, f.line_start, f.line_end, f.state, "
      "f.complexity, f.node_hash, f.rules_total, f.rules_failing, f.rules_blocking, "
      "f.rules_warnings, f.severity, f.risk_score, f.primary_category, f.placeholder_class, "
      "f.placeholder_signal, f.placeholder_evidence, COALESCE(o.verdict, ''), f.reason, "
      "f.updated_at, f.signature, f.signer FROM verify_functions f "
      "LEFT JOIN verify_placeholder_overrides o "
      "ON o.project_root = f.project_root AND o.symbol_id = f.symbol_id "
      "WHERE f.project_root = ? AND f.symbol_id = ?",
      root, symbolID);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return out;
    return base::Fail(row.error());
  }
  VerifyFunction& f = out.Function;
  f.FilePath = row->Text(0);
  f.Name = row->Text(1);
  f.QualifiedName = row->Text(2);
  f.LineStart = row->Int64(3);
  f.LineEnd = row->Int64(4);
  f.State = row->Text(5);
  f.Complexity = row->Text(6);
  f.NodeHash = row->Text(7);
  f.RulesTotal = row->Int64(8);
  f.RulesFailing = row->Int64(9);
  f.RulesBlocking = row->Int64(10);
  f.RulesWarnings = row->Int64(11);
  f.Severity = row->Int64(12);
  f.RiskScore = row->Int64(13);
  f.PrimaryCategory = row->Text(14);
  f.PlaceholderClass = row->Text(15);
  f.PlaceholderSignal = row->Text(16);
  f.PlaceholderEvidence = row->Text(17);
  f.PlaceholderOverride = row->Text(18);
  f.Reason = row->Text(19);
  f.UpdatedAt = row->Text(20);
  f.Signature = row->Text(21);
  f.Signer = row->Text(22);
  out.Found = true;
  return out;
}

std::string likeSubstringPattern(std::string_view text) {
  std::string lower = base::ToLower(text);  // invalid bytes come back as U+FFFD
  std::string out = "%";
  for (char c : lower) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace detail

base::OrderedJson VerifyFunction::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("symbolId", SymbolID)
      .Field("filePath", FilePath)
      .Field("name", Name)
      .Field("qualifiedName", QualifiedName)
      .Field("lineStart", LineStart)
      .Field("lineEnd", LineEnd)
      .Field("state", State)
      .Field("complexity", Complexity)
      .Field("nodeHash", NodeHash)
      .Field("rulesTotal", RulesTotal)
      .Field("rulesFailing", RulesFailing)
      .Field("rulesBlocking", RulesBlocking)
      .Field("rulesWarnings", RulesWarnings)
      .Field("primaryCategory", PrimaryCategory)
      .Field("severity", Severity)
      .Field("riskScore", RiskScore)
      .Field("reason", Reason)
      .Field("placeholderClass", PlaceholderClass)
      .Field("placeholderSignal", PlaceholderSignal)
      .Field("placeholderEvidence", PlaceholderEvidence)
      .Field("placeholderOverride", PlaceholderOverride)
      .Field("updatedAt", UpdatedAt)
      .Field("signature", Signature)
      .Field("signer", Signer)
      .Build();
}

Result<VerifyFunction> VerifyFunction::FromJSON(const base::Json& v) {
  if (!v.is_object()) return base::Fail("json: cannot unmarshal non-object into VerifyFunction");
  VerifyFunction f;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    ASSIGN_OR_RETURN(auto s, base::GetString(v, key));
    if (s) out = std::move(*s);
    return base::Ok();
  };
  auto num = [&](std::string_view key, int64_t& out) -> Status {
    ASSIGN_OR_RETURN(auto n, base::GetInt(v, key));
    if (n) out = *n;
    return base::Ok();
  };
  TRY_STATUS(str("projectRoot", f.ProjectRoot));
  TRY_STATUS(str("symbolId", f.SymbolID));
  TRY_STATUS(str("filePath", f.FilePath));
  TRY_STATUS(str("name", f.Name));
  TRY_STATUS(str("qualifiedName", f.QualifiedName));
  TRY_STATUS(num("lineStart", f.LineStart));
  TRY_STATUS(num("lineEnd", f.LineEnd));
  TRY_STATUS(str("state", f.State));
  TRY_STATUS(str("complexity", f.Complexity));
  TRY_STATUS(str("nodeHash", f.NodeHash));
  TRY_STATUS(num("rulesTotal", f.RulesTotal));
  TRY_STATUS(num("rulesFailing", f.RulesFailing));
  TRY_STATUS(num("rulesBlocking", f.RulesBlocking));
  TRY_STATUS(num("rulesWarnings", f.RulesWarnings));
  TRY_STATUS(str("primaryCategory", f.PrimaryCategory));
  TRY_STATUS(num("severity", f.Severity));
  TRY_STATUS(num("riskScore", f.RiskScore));
  TRY_STATUS(str("reason", f.Reason));
  TRY_STATUS(str("placeholderClass", f.PlaceholderClass));
  TRY_STATUS(str("placeholderSignal", f.PlaceholderSignal));
  TRY_STATUS(str("placeholderEvidence", f.PlaceholderEvidence));
  TRY_STATUS(str("placeholderOverride", f.PlaceholderOverride));
  TRY_STATUS(str("updatedAt", f.UpdatedAt));
  TRY_STATUS(str("signature", f.Signature));
  TRY_STATUS(str("signer", f.Signer));
  return f;
}

std::string VerifyFunctionContentHash(const VerifyFunction& fn) {
  VerifyFunction copy = fn;
  copy.ProjectRoot.clear();
  copy.PlaceholderOverride.clear();
  copy.UpdatedAt.clear();
  auto text = base::Marshal(copy.ToJSON());
  if (!text) return "";
  return base::Sha256Hex(*text);
}

DBHandle VerifyFunctionsRepo::DB(std::string_view root) const {
  if (!pool_) return nullptr;
  return detail::readDB(pool_, root);
}

Status VerifyFunctionsRepo::Upsert(std::string_view root, const VerifyFunction& fn) const {
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  TRY_STATUS(
      db->ExecArgs(kUpsertFunctionSQL, detail::verifyFunctionArgs(root, fn, detail::nowRFC3339())));
  return base::Ok();
}

Status VerifyFunctionsRepo::UpsertBatch(std::string_view root,
                                        const std::vector<VerifyFunction>& fns) const {
  if (fns.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  std::string now = detail::nowRFC3339();
  for (const auto& f : fns) {
    TRY_STATUS(tx.ExecArgs(kUpsertFunctionSQL, detail::verifyFunctionArgs(root, f, now)));
  }
  return tx.Commit();
}

Result<VerifyFunctionsRepo::Found> VerifyFunctionsRepo::Get(std::string_view root,
                                                            std::string_view symbolID) const {
  DBHandle db = DB(root);
  if (!db) {
    Found out;
    out.Function.ProjectRoot = std::string(root);
    out.Function.SymbolID = std::string(symbolID);
    return out;
  }
  return detail::getVerifyFunctionWith(*db, root, symbolID);
}

Result<VerifyFunctionsRepo::Found> VerifyFunctionsRepo::getTx(Tx* tx, std::string_view root,
                                                              std::string_view symbolID) const {
  if (!tx) {
    Found out;
    out.Function.ProjectRoot = std::string(root);
    out.Function.SymbolID = std::string(symbolID);
    return base::Fail(detail::ErrTxDone());
  }
  return detail::getVerifyFunctionWith(*tx, root, symbolID);
}

Result<std::vector<VerifyFunction>> VerifyFunctionsRepo::ListForFile(
    std::string_view root, std::string_view filePath) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyFunction>{};
  ASSIGN_OR_RETURN(Rows rows, db->Query(std::string(kListFunctionsSQL) +
                                            "WHERE f.project_root = ? AND f.file_path = ? "
                                            "ORDER BY f.line_start ASC, f.symbol_id ASC",
                                        root, filePath));
  return detail::scanVerifyFunctions(rows);
}

Result<std::vector<VerifyFunction>> VerifyFunctionsRepo::ListForRoot(std::string_view root) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyFunction>{};
  ASSIGN_OR_RETURN(Rows rows, db->Query(std::string(kListFunctionsSQL) +
                                            "WHERE f.project_root = ? ORDER BY f.file_path ASC, "
                                            "f.line_start ASC, f.symbol_id ASC",
                                        root));
  return detail::scanVerifyFunctions(rows);
}

Result<VerifyFunctionsRepo::Page> VerifyFunctionsRepo::ListForRootPaged(std::string_view root,
                                                                        std::string_view filter,
                                                                        std::string_view search,
                                                                        int64_t offset,
                                                                        int64_t limit) const {
  DBHandle db = DB(root);
  if (!db) return Page{};
  if (limit <= 0) limit = 50;
  if (offset < 0) offset = 0;
  std::string cond = "f.project_root = ?";
  SqlArgs args{std::string(root)};
  if (filter == "clean" || filter == "failed" || filter == "warning") {
    cond += " AND f.state = ?";
    args.emplace_back(std::string(filter));
  } else if (filter == "pending") {
    cond += " AND f.state IN ('pending_extraction','pending_eval','unknown')";
  } else if (filter == "security") {
    cond += " AND f.state IN ('failed','warning') AND f.primary_category IN (";
    for (size_t i = 0; i < kVerifySecurityCategories.size(); ++i) {
      cond += i ? ",?" : "?";
      args.emplace_back(std::string(kVerifySecurityCategories[i]));
    }
    cond += ")";
  }
  std::string_view trimmed = detail::trimSpace(search);
  if (!trimmed.empty()) {
    std::string pattern = detail::likeSubstringPattern(trimmed);
    cond +=
        " AND (LOWER(f.name) LIKE ? ESCAPE '\\' OR LOWER(f.qualified_name) LIKE ? ESCAPE '\\' OR "
        "LOWER(f.file_path) LIKE ? ESCAPE '\\')";
    for (int i = 0; i < 3; ++i) args.emplace_back(pattern);
  }
  auto total = db->QueryRowArgs("SELECT COUNT(*) FROM verify_functions f WHERE " + cond, args);
  if (!total) return base::Fail(total.error());
  Page page;
  page.Total = total->Int64(0);
  SqlArgs pageArgs = args;
  pageArgs.emplace_back(limit);
  pageArgs.emplace_back(offset);
  auto rows = db->QueryArgs(std::string(kListFunctionsSQL) + "WHERE " + cond +
                                " ORDER BY f.file_path ASC, f.line_start ASC, f.symbol_id ASC "
                                "LIMIT ? OFFSET ?",
                            pageArgs);
  if (!rows) return base::Fail(rows.error());
  auto fns = detail::scanVerifyFunctions(*rows);
  if (!fns) return base::Fail(fns.error());
  page.Functions = std::move(*fns);
  return page;
}

Result<std::vector<std::string>> VerifyFunctionsRepo::SymbolIDsForFile(
    std::string_view root, std::string_view filePath) const {
  std::vector<std::string> out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query("SELECT symbol_id FROM verify_functions WHERE project_root = ? AND "
                             "file_path = ?",
                             root, filePath));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back(rows.Text(0));
  }
  return out;
}

Status VerifyFunctionsRepo::DeleteSymbols(std::string_view root,
                                          const std::vector<std::string>& ids) const {
  if (ids.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  for (const auto& id : ids) {
    TRY_STATUS(
        tx.Exec("DELETE FROM verify_functions WHERE project_root = ? AND symbol_id = ?", root, id));
  }
  return tx.Commit();
}

Result<VerifyFailuresSnapshot> VerifyFunctionsRepo::FailedSnapshot(std::string_view root) const {
  VerifyFailuresSnapshot out;
  out.Snapshot = IdleVerifySnapshot(root);
  DBHandle db = DB(root);
  if (!db) return out;
  VerifyFailuresSnapshot read;
  auto st = detail::readSnapshot(db, [&](verifyStatsQuerier& q) -> Status {
    ASSIGN_OR_RETURN(read.Snapshot, detail::loadVerifySnapshot(q, root));
    ASSIGN_OR_RETURN(Rows rows, q.Query("SELECT symbol_id, file_path, name, line_start FROM "
                                        "verify_functions WHERE project_root = ? AND state = ? "
                                        "ORDER BY file_path ASC, symbol_id ASC",
                                        root, "failed"));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      read.Failures.push_back({rows.Text(0), rows.Text(1), rows.Text(2), rows.Int64(3)});
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return read;
}

Result<std::vector<VerifyFailure>> VerifyFunctionsRepo::FailedFunctions(
    std::string_view root) const {
  ASSIGN_OR_RETURN(auto snap, FailedSnapshot(root));
  return std::move(snap.Failures);
}

Status VerifyFunctionsRepo::applyFunctionMutationTx(
    Tx* tx, std::string_view root, const std::vector<VerifyFunction>& fns,
    const std::vector<std::string>& deleteIDs) const {
  if (!tx) return base::Fail(detail::ErrTxDone());
  if (!fns.empty()) {
    std::string now = detail::nowRFC3339();
    for (const auto& f : fns) {
      TRY_STATUS(tx->ExecArgs(kUpsertFunctionSQL, detail::verifyFunctionArgs(root, f, now)));
    }
  }
  std::set<std::string> written;
  for (const auto& f : fns) {
    if (!f.SymbolID.empty()) written.insert(f.SymbolID);
  }
  std::set<std::string> deleted;
  for (const auto& id : deleteIDs) {
    if (id.empty() || written.contains(id) || deleted.contains(id)) continue;
    TRY_STATUS(tx->Exec("DELETE FROM verify_functions WHERE project_root = ? AND symbol_id = ?",
                        root, id));
    deleted.insert(id);
  }
  return base::Ok();
}

Result<VerifySnapshot> VerifyFunctionsRepo::commitFunctionMutationAndRunStateTx(
    Tx* tx, std::string_view root, const std::vector<VerifyFunction>& fns,
    const std::vector<std::string>& deleteIDs, const std::optional<VerifyRunState>& state) const {
  if (!tx) return base::Fail(detail::ErrTxDone());
  TRY_STATUS(applyFunctionMutationTx(tx, root, fns, deleteIDs));
  return detail::advanceRunStateTx(tx, root, state);
}

Result<VerifySnapshot> VerifyFunctionsRepo::CommitBatchAndRunState(
    std::string_view root, const std::vector<VerifyFunction>& fns,
    const VerifyRunState& state) const {
  DBHandle db = DB(root);
  if (!db) return IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  ASSIGN_OR_RETURN(VerifySnapshot snap,
                   commitFunctionMutationAndRunStateTx(&tx, root, fns, {}, state));
  TRY_STATUS(tx.Commit());
  return snap;
}

VerifyFileLedgerRepo VerifyFunctionsRepo::FileLedger() const {
  return VerifyFileLedgerRepo(pool_);
}

}  // namespace tessivane::data
