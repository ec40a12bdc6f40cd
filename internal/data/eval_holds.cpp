// Evaluation holds: a rule whose judgement failed is left out of the evaluation queue until a
// retry time that backs off by failure class and attempt, counted while the judgement's inputs
// and the judge stay the same.
#include <fmt/format.h>

#include <chrono>

#include "internal/base/time.h"
#include "internal/data/contract_checks_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace detail {

std::string evalHoldRetryAfter(std::string_view failureClass, int64_t attempt, base::Time now) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (attempt < 1) attempt = 1;
  std::optional<std::chrono::seconds> delay;
  if (failureClass == kEvalFailureAmbiguous) {
    if (attempt == 1) delay = hours(1);
    if (attempt == 2) delay = hours(24);
  } else if (failureClass != kEvalFailureDeterministic) {
    static constexpr std::chrono::seconds kSteps[] = {minutes(2), minutes(10), hours(1), hours(6),
                                                      hours(24)};
    delay = kSteps[std::min<int64_t>(attempt, 5) - 1];
  }
  if (!delay) return std::string(kEvalHoldNever);
  return base::FormatRFC3339(now + *delay);
}

}  // namespace detail

Result<ContractChecksRepo::FoundHold> ContractChecksRepo::GetEvalHold(
    std::string_view root, std::string_view checkID) const {
  FoundHold out;
  DBHandle db = DB(root);
  if (!db) return out;
  auto row = db->QueryRow(
      "SELECT check_id, input_fingerprint, judge_identity, failure_class, attempts, retry_after, "
      "updated_at FROM contract_check_eval_holds WHERE project_root = ? AND check_id = ?",
      root, checkID);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return out;
    return base::Fail(row.error());
  }
  out.Hold = EvalHold{row->Text(0),  row->Text(1), row->Text(2), row->Text(3),
                      row->Int64(4), row->Text(5), row->Text(6)};
  out.Found = true;
  return out;
}

Result<EvalHold> ContractChecksRepo::RecordEvalHold(std::string_view root, std::string_view checkID,
                                                    std::string_view inputFingerprint,
                                                    std::string_view judgeIdentity,
                                                    std::string_view failureClass,
                                                    base::Time now) const {
  if (checkID.empty()) return EvalHold{};
  DBHandle db = DB(root);
  if (!db) return EvalHold{};
  ASSIGN_OR_RETURN(FoundHold current, GetEvalHold(root, checkID));
  int64_t attempt = 1;
  if (current.Found && current.Hold.InputFingerprint == inputFingerprint &&
      current.Hold.JudgeIdentity == judgeIdentity) {
    attempt = current.Hold.Attempts + 1;
  }
  EvalHold hold{std::string(checkID),
                std::string(inputFingerprint),
                std::string(judgeIdentity),
                std::string(failureClass),
                attempt,
                detail::evalHoldRetryAfter(failureClass, attempt, now),
                base::FormatRFC3339(now)};
  TRY_STATUS(
      db->Exec("INSERT INTO contract_check_eval_holds (project_root, check_id, input_fingerprint, "
               "judge_identity, failure_class, attempts, retry_after, updated_at) "
               "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(project_root, check_id) DO UPDATE SET "
               "input_fingerprint = excluded.input_fingerprint, "
               "judge_identity = excluded.judge_identity, failure_class = excluded.failure_class, "
               "attempts = excluded.attempts, retry_after = excluded.retry_after, "
               "updated_at = excluded.updated_at",
               root, hold.CheckID, hold.InputFingerprint, hold.JudgeIdentity, hold.Class,
               hold.Attempts, hold.RetryAfter, hold.UpdatedAt));
  return hold;
}

Status ContractChecksRepo::ClearEvalHold(std::string_view root, std::string_view checkID) const {
  if (checkID.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  TRY_STATUS(
      db->Exec("DELETE FROM contract_check_eval_holds WHERE project_root = ? AND check_id = ?",
               root, checkID));
  return base::Ok();
}

Status ContractChecksRepo::PruneEvalHolds(std::string_view root) const {
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec(
      "DELETE FROM contract_check_eval_holds WHERE project_root = ? AND NOT EXISTS (SELECT 1 "
      "FROM contract_checks c WHERE c.project_root = contract_check_eval_holds.project_root AND "
      "c.id = contract_check_eval_holds.check_id AND c.status = ?)",
      root, "error"));
  return base::Ok();
}

Result<std::set<std::string>> ContractChecksRepo::HeldErrorIDs(std::string_view root,
                                                               std::string_view judgeIdentity,
                                                               base::Time now) const {
  std::set<std::string> out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(Rows rows,
                   db->Query("SELECT c.id FROM contract_checks c JOIN contract_check_eval_holds h "
                             "ON h.project_root = c.project_root AND h.check_id = c.id "
                             "WHERE c.project_root = ? AND c.status = 'error' AND "
                             "h.judge_identity = ? AND h.retry_after > ?",
                             root, judgeIdentity, base::FormatRFC3339(now)));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.insert(rows.Text(0));
  }
  return out;
}

}  // namespace tessivane::data
