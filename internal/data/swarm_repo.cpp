#include "internal/data/swarm_repo.h"

#include "internal/base/json.h"
#include "internal/core/codec.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

Result<core::Swarm> decodeSwarm(std::string_view text) {
  ASSIGN_OR_RETURN(base::Json doc, base::DecodeStrict(text));
  core::Swarm s;
  TRY_STATUS(core::FromJson(doc, &s));
  return s;
}

}  // namespace

Status SwarmRepo::Save(std::string_view root, const core::Swarm& swarm) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  ASSIGN_OR_RETURN(std::string data, base::Marshal(core::ToJson(swarm)));
  std::string now = detail::nowRFC3339();
  TRY_STATUS(db->Exec(
      "INSERT INTO swarms (id, data, created_at, updated_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET data = excluded.data, updated_at = excluded.updated_at",
      swarm.ID, data, now, now));
  return base::Ok();
}

Result<core::Swarm> SwarmRepo::Load(std::string_view root, std::string_view id) const {
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return base::Fail(base::ErrNoRows());
  ASSIGN_OR_RETURN(Rows row, db->QueryRow("SELECT data FROM swarms WHERE id = ?", id));
  return decodeSwarm(row.Text(0));
}

Result<std::vector<core::Swarm>> SwarmRepo::List(std::string_view root) const {
  std::vector<core::Swarm> out;
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query("SELECT data FROM swarms ORDER BY created_at DESC, id ASC"));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    ASSIGN_OR_RETURN(core::Swarm s, decodeSwarm(rows.Text(0)));
    out.push_back(std::move(s));
  }
  return out;
}

Status SwarmRepo::Delete(std::string_view root, std::string_view id) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM swarms WHERE id = ?", id));
  return base::Ok();
}

Result<int64_t> SwarmRepo::AppendLog(std::string_view root, std::string_view swarmID,
                                     std::string_view level, std::string_view message,
                                     std::string_view taskID) const {
  ASSIGN_OR_RETURN(DBHandle db, detail::writeDB(pool_, root));
  if (!db) return int64_t{0};
  return db->Insert(
      "INSERT INTO swarm_logs (swarm_id, level, message, task_id, created_at) VALUES (?, ?, ?, ?, "
      "?)",
      {std::string(swarmID), std::string(level), std::string(message), std::string(taskID),
       detail::nowRFC3339()});
}

Result<std::vector<SwarmLogRow>> SwarmRepo::ListLogs(std::string_view root,
                                                     std::string_view swarmID,
                                                     int64_t limit) const {
  std::vector<SwarmLogRow> out;
  DBHandle db = detail::readDB(pool_, root);
  if (!db) return out;
  if (limit <= 0) limit = 200;
  auto rows = db->Query(
      "SELECT level, message, task_id, created_at FROM swarm_logs WHERE swarm_id = ? ORDER BY id "
      "DESC LIMIT ?",
      swarmID, limit);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list logs"));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows->Next());
    if (!has) break;
    out.push_back({rows->Text(0), rows->Text(1), rows->Text(2), rows->Text(3)});
  }
  return out;
}

}  // namespace tessivane::data
