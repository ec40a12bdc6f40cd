#include "internal/data/verify_file_ledger_repo.h"

#include <fmt/format.h>

#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kInsertLeafSQL =
    "INSERT INTO verify_file_ledger (project_root, file_path, leaf, updated_at) "
    "VALUES (?, ?, ?, ?)";

DBHandle ledgerDB(const ProjectPoolPtr& pool, std::string_view root) {
  if (!pool) return nullptr;
  return detail::readDB(pool, root);
}

base::Error wrapf(const base::Error& cause, std::string prefix) {
  return base::Wrap(cause, prefix);
}

}  // namespace

Result<std::map<std::string, std::string>> VerifyFileLedgerRepo::Load(std::string_view root) const {
  std::map<std::string, std::string> out;
  DBHandle db = ledgerDB(pool_, root);
  if (!db) return out;
  auto rows =
      db->Query("SELECT file_path, leaf FROM verify_file_ledger WHERE project_root = ?", root);
  if (!rows) return base::Fail(wrapf(rows.error(), "load verify file ledger"));
  for (;;) {
    auto has = rows->Next();
    if (!has) return base::Fail(wrapf(has.error(), "load verify file ledger"));
    if (!*has) break;
    out[rows->Text(0)] = rows->Text(1);
  }
  return out;
}

Status VerifyFileLedgerRepo::Replace(std::string_view root,
                                     const std::map<std::string, std::string>& leaves) const {
  DBHandle db = ledgerDB(pool_, root);
  if (!db) return base::Ok();
  auto tx = db->Begin();
  if (!tx) return base::Fail(wrapf(tx.error(), "begin verify file ledger replace"));
  if (auto st = tx->Exec("DELETE FROM verify_file_ledger WHERE project_root = ?", root); !st) {
    return base::Fail(wrapf(st.error(), "clear verify file ledger"));
  }
  std::string now = detail::nowRFC3339();
  for (const auto& [path, leaf] : leaves) {
    if (auto st = tx->Exec(kInsertLeafSQL, root, path, leaf, now); !st) {
      return base::Fail(
          wrapf(st.error(), fmt::format("insert verify file ledger row {}", detail::quote(path))));
    }
  }
  if (auto st = tx->Commit(); !st) {
    return base::Fail(wrapf(st.error(), "commit verify file ledger replace"));
  }
  return base::Ok();
}

Status VerifyFileLedgerRepo::Upsert(std::string_view root,
                                    const std::map<std::string, std::string>& leaves) const {
  if (leaves.empty()) return base::Ok();
  DBHandle db = ledgerDB(pool_, root);
  if (!db) return base::Ok();
  auto tx = db->Begin();
  if (!tx) return base::Fail(wrapf(tx.error(), "begin verify file ledger upsert"));
  std::string sql = std::string(kInsertLeafSQL) +
                    " ON CONFLICT(project_root, file_path) DO UPDATE SET leaf=excluded.leaf, "
                    "updated_at=excluded.updated_at";
  std::string now = detail::nowRFC3339();
  for (const auto& [path, leaf] : leaves) {
    if (auto st = tx->Exec(sql, root, path, leaf, now); !st) {
      return base::Fail(
          wrapf(st.error(), fmt::format("upsert verify file ledger row {}", detail::quote(path))));
    }
  }
  if (auto st = tx->Commit(); !st) {
    return base::Fail(wrapf(st.error(), "commit verify file ledger upsert"));
  }
  return base::Ok();
}

Status VerifyFileLedgerRepo::Delete(std::string_view root,
                                    const std::vector<std::string>& paths) const {
  if (paths.empty()) return base::Ok();
  DBHandle db = ledgerDB(pool_, root);
  if (!db) return base::Ok();
  auto tx = db->Begin();
  if (!tx) return base::Fail(wrapf(tx.error(), "begin verify file ledger delete"));
  for (const auto& path : paths) {
    if (auto st = tx->Exec("DELETE FROM verify_file_ledger WHERE project_root = ? AND "
                           "file_path = ?",
                           root, path);
        !st) {
      return base::Fail(
          wrapf(st.error(), fmt::format("delete verify file ledger row {}", detail::quote(path))));
    }
  }
  if (auto st = tx->Commit(); !st) {
    return base::Fail(wrapf(st.error(), "commit verify file ledger delete"));
  }
  return base::Ok();
}

Status VerifyFileLedgerRepo::Clear(std::string_view root) const {
  DBHandle db = ledgerDB(pool_, root);
  if (!db) return base::Ok();
  if (auto st = db->Exec("DELETE FROM verify_file_ledger WHERE project_root = ?", root); !st) {
    return base::Fail(wrapf(st.error(), "clear verify file ledger"));
  }
  return base::Ok();
}

}  // namespace tessivane::data
