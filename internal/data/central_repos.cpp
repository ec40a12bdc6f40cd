#include "internal/data/central_repos.h"

namespace tessivane::data {

using base::Result;
using base::Status;

Result<ChangeAnalysisEntry> ChangeAnalysisRepo::GetEntry(std::string_view key) const {
  if (!db_) return ChangeAnalysisEntry{};
  auto row =
      db_->QueryRow("SELECT result, created_at FROM change_analysis WHERE cache_key = ?", key);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return ChangeAnalysisEntry{};
    return base::Fail(row.error());
  }
  return ChangeAnalysisEntry{row->Text(0), row->Text(1)};
}

Result<std::string> ChangeAnalysisRepo::Get(std::string_view key) const {
  ASSIGN_OR_RETURN(ChangeAnalysisEntry e, GetEntry(key));
  return e.Result;
}

Status ChangeAnalysisRepo::Set(std::string_view key, std::string_view ref, std::string_view model,
                               std::string_view result) const {
  if (!db_) return base::Ok();
  TRY_STATUS(
      db_->Exec("INSERT INTO change_analysis (cache_key, ref, model, result, created_at) VALUES "
                "(?, ?, ?, ?, ?) "
                "ON CONFLICT(cache_key) DO UPDATE SET ref = excluded.ref, model = excluded.model, "
                "result = excluded.result, created_at = excluded.created_at",
                key, ref, model, result, detail::nowRFC3339()));
  return base::Ok();
}

Status ChangeAnalysisRepo::Delete(std::string_view key) const {
  if (!db_) return base::Ok();
  TRY_STATUS(db_->Exec("DELETE FROM change_analysis WHERE cache_key = ?", key));
  return base::Ok();
}

Result<std::string> UIStateRepo::Get(std::string_view key) const {
  if (!db_) return std::string();
  auto row = db_->QueryRow("SELECT value FROM ui_state WHERE key = ?", key);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::string();
    return base::Fail(row.error());
  }
  return row->Text(0);
}

UIStateRepo::All UIStateRepo::GetAll() const {
  All all;
  if (!db_) return all;
  auto rows = db_->Query("SELECT key, value FROM ui_state");
  if (!rows) {
    all.status = base::Fail(rows.error());
    return all;
  }
  for (;;) {
    auto has = rows->Next();
    if (!has) {
      all.status = base::Fail(has.error());
      return all;
    }
    if (!*has) return all;
    all.values[rows->Text(0)] = rows->Text(1);
  }
}

Status UIStateRepo::Set(std::string_view key, std::string_view value) const {
  if (!db_) return base::Ok();
  TRY_STATUS(
      db_->Exec("INSERT INTO ui_state (key, value, updated_at) VALUES (?, ?, ?) ON CONFLICT(key) "
                "DO UPDATE SET "
                "value = excluded.value, updated_at = excluded.updated_at",
                key, value, detail::nowRFC3339()));
  return base::Ok();
}

Status UIStateRepo::Delete(std::string_view key) const {
  if (!db_) return base::Ok();
  TRY_STATUS(db_->Exec("DELETE FROM ui_state WHERE key = ?", key));
  return base::Ok();
}

}  // namespace tessivane::data
