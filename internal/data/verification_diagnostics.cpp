// The rule judge's recent exchanges per function (`verification_diagnostics`), bounded to the
// newest 10 per symbol and the newest 1000 in all by trims inside every save.
#include <set>

#include "internal/base/json.h"
#include "internal/data/contract_checks_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kUpsertDiagnosticSQL =
    "INSERT INTO verification_diagnostics (id, symbol_id, captured_at, payload) "
    "VALUES (?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET symbol_id = excluded.symbol_id, "
    "captured_at = excluded.captured_at, payload = excluded.payload";

Status trimSymbol(Queryer& q, std::string_view symbolID) {
  TRY_STATUS(q.Exec(
      "DELETE FROM verification_diagnostics WHERE symbol_id = ? AND id NOT IN (SELECT id FROM "
      "verification_diagnostics WHERE symbol_id = ? ORDER BY captured_at DESC, id DESC LIMIT ?)",
      symbolID, symbolID, detail::kDiagnosticsPerSymbol));
  return base::Ok();
}

Status trimAll(Queryer& q) {
  TRY_STATUS(
      q.Exec("DELETE FROM verification_diagnostics WHERE id NOT IN (SELECT id FROM "
             "verification_diagnostics ORDER BY captured_at DESC, id DESC LIMIT ?)",
             detail::kDiagnosticsTotal));
  return base::Ok();
}

}  // namespace

base::OrderedJson VerificationDiagnosticRecord::ToJSON() const {
  return base::Obj()
      .Field("id", ID)
      .Field("symbolId", SymbolID)
      .Field("capturedAt", CapturedAt)
      .Field("payload", Payload)
      .Build();
}

Status ContractChecksRepo::SaveVerificationDiagnostic(std::string_view root,
                                                      const VerificationDiagnosticRecord& r) const {
  return SaveVerificationDiagnostics(root, {r});
}

Status ContractChecksRepo::SaveVerificationDiagnostics(
    std::string_view root, const std::vector<VerificationDiagnosticRecord>& records) const {
  if (records.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  std::vector<std::string> symbols;
  std::set<std::string> seen;
  for (const auto& r : records) {
    TRY_STATUS(tx.Exec(kUpsertDiagnosticSQL, r.ID, r.SymbolID, r.CapturedAt, r.Payload));
    if (seen.insert(r.SymbolID).second) symbols.push_back(r.SymbolID);
  }
  for (const auto& s : symbols) TRY_STATUS(trimSymbol(tx, s));
  TRY_STATUS(trimAll(tx));
  return tx.Commit();
}

Result<std::vector<VerificationDiagnosticRecord>> ContractChecksRepo::ListVerificationDiagnostics(
    std::string_view root, std::string_view symbolID, int64_t limit) const {
  std::vector<VerificationDiagnosticRecord> out;
  DBHandle db = DB(root);
  if (!db) return out;
  if (limit < 1 || limit > detail::kDiagnosticsPerSymbol) limit = detail::kDiagnosticsPerSymbol;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query("SELECT id, symbol_id, captured_at, payload FROM "
                             "verification_diagnostics WHERE symbol_id = ? ORDER BY captured_at "
                             "DESC, id DESC LIMIT ?",
                             symbolID, limit));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    auto payload = cipher_.DecryptField(rows.Text(3));
    if (!payload) {
      return base::Fail(base::Wrap(payload.error(), "decrypt verification diagnostic"));
    }
    out.push_back({rows.Text(0), rows.Text(1), rows.Text(2), std::move(*payload)});
  }
  return out;
}

}  // namespace tessivane::data
