#include "internal/data/placeholder_overrides_repo.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

DBHandle overridesDB(const ProjectPoolPtr& pool, std::string_view root) {
  if (!pool) return nullptr;
  return detail::readDB(pool, root);
}

}  // namespace

base::OrderedJson PlaceholderOverride::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("symbolId", SymbolID)
      .Field("filePath", FilePath)
      .Field("qualifiedName", QualifiedName)
      .Field("verdict", Verdict)
      .Field("note", Note)
      .Field("updatedAt", UpdatedAt)
      .Build();
}

Status VerifyPlaceholderOverridesRepo::Set(std::string_view root,
                                           const PlaceholderOverride& o) const {
  if (detail::trimSpace(o.SymbolID).empty()) {
    return base::Fail("placeholder override: symbol id required");
  }
  std::string verdict(detail::trimSpace(o.Verdict));
  if (verdict != kPlaceholderVerdictImplemented && verdict != kPlaceholderVerdictPlaceholder) {
    return base::Fail(
        fmt::format("placeholder override: invalid verdict {}", detail::quote(o.Verdict)));
  }
  DBHandle db = overridesDB(pool_, root);
  if (!db) return base::Ok();
  std::string stamp = o.UpdatedAt.empty() ? detail::nowRFC3339() : o.UpdatedAt;
  TRY_STATUS(
      db->Exec("INSERT INTO verify_placeholder_overrides (project_root, symbol_id, file_path, "
               "qualified_name, verdict, note, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) "
               "ON CONFLICT(project_root, symbol_id) DO UPDATE SET file_path = excluded.file_path, "
               "qualified_name = excluded.qualified_name, verdict = excluded.verdict, "
               "note = excluded.note, updated_at = excluded.updated_at",
               root, o.SymbolID, o.FilePath, o.QualifiedName, verdict, o.Note, stamp));
  return base::Ok();
}

Status VerifyPlaceholderOverridesRepo::Clear(std::string_view root,
                                             std::string_view symbolID) const {
  DBHandle db = overridesDB(pool_, root);
  if (!db) return base::Ok();
  TRY_STATUS(
      db->Exec("DELETE FROM verify_placeholder_overrides WHERE project_root = ? AND symbol_id = ?",
               root, symbolID));
  return base::Ok();
}

Result<VerifyPlaceholderOverridesRepo::Found> VerifyPlaceholderOverridesRepo::Get(
    std::string_view root, std::string_view symbolID) const {
  Found out;
  out.Override.ProjectRoot = std::string(root);
  out.Override.SymbolID = std::string(symbolID);
  DBHandle db = overridesDB(pool_, root);
  if (!db) return out;
  auto row = db->QueryRow(
      "SELECT file_path, qualified_name, verdict, note, updated_at FROM "
      "verify_placeholder_overrides WHERE project_root = ? AND symbol_id = ?",
      root, symbolID);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return out;
    return base::Fail(row.error());
  }
  out.Override.FilePath = row->Text(0);
  out.Override.QualifiedName = row->Text(1);
  out.Override.Verdict = row->Text(2);
  out.Override.Note = row->Text(3);
  out.Override.UpdatedAt = row->Text(4);
  out.Found = true;
  return out;
}

Result<std::map<std::string, PlaceholderOverride>> VerifyPlaceholderOverridesRepo::ForFile(
    std::string_view root, std::string_view filePath) const {
  return query(root,
               "SELECT symbol_id, file_path, qualified_name, verdict, note, updated_at FROM "
               "verify_placeholder_overrides WHERE project_root = ? AND file_path = ?",
               SqlArgs{std::string(root), std::string(filePath)});
}

Result<std::map<std::string, PlaceholderOverride>> VerifyPlaceholderOverridesRepo::ForRoot(
    std::string_view root) const {
  return query(root,
               "SELECT symbol_id, file_path, qualified_name, verdict, note, updated_at FROM "
               "verify_placeholder_overrides WHERE project_root = ?",
               SqlArgs{std::string(root)});
}

Result<std::map<std::string, PlaceholderOverride>> VerifyPlaceholderOverridesRepo::query(
    std::string_view root, std::string_view sql, const SqlArgs& args) const {
  std::map<std::string, PlaceholderOverride> out;
  DBHandle db = overridesDB(pool_, root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows, db->QueryArgs(sql, args));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    PlaceholderOverride o;
    o.ProjectRoot = std::string(root);
    o.SymbolID = rows.Text(0);
    o.FilePath = rows.Text(1);
    o.QualifiedName = rows.Text(2);
    o.Verdict = rows.Text(3);
    o.Note = rows.Text(4);
    o.UpdatedAt = rows.Text(5);
    std::string key = o.SymbolID;
    out[key] = std::move(o);
  }
  return out;
}

std::pair<std::string, bool> EffectivePlaceholder(std::string_view placeholderClass,
                                                  std::string_view verdict) {
  std::string_view v = detail::trimSpace(verdict);
  if (v == kPlaceholderVerdictImplemented) return {"", true};
  if (v == kPlaceholderVerdictPlaceholder) return {"declared", true};
  return {std::string(detail::trimSpace(placeholderClass)), false};
}

}  // namespace tessivane::data
