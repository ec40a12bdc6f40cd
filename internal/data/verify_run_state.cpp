// The project's verification run state: one row per project in `verify_run_state`, advanced by
// one revision at every write, and the snapshot that reads it with the statistics ledger.
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kRunStateColumns =
    "project_root, run_id, revision, input_fingerprint, status, phase, running, "
    "completed_files, total_files, batch, batches, in_flight, worker_limit, judgment_total, "
    "judgment_completed, run_judgment_total, run_judgment_completed, started_at, updated_at, "
    "completed_at";

std::string nowRunStateTime() {
  return base::FormatRFC3339Nano(base::SystemClock::Get().Now());
}

Status writeRunStateRow(Queryer& q, const VerifyRunState& s) {
  TRY_STATUS(q.Exec(
      "INSERT INTO verify_run_state (" + std::string(kRunStateColumns) +
          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(project_root) DO UPDATE SET run_id = excluded.run_id, "
          "revision = excluded.revision, input_fingerprint = excluded.input_fingerprint, "
          "status = excluded.status, phase = excluded.phase, running = excluded.running, "
          "completed_files = excluded.completed_files, total_files = excluded.total_files, "
          "batch = excluded.batch, batches = excluded.batches, in_flight = excluded.in_flight, "
          "worker_limit = excluded.worker_limit, judgment_total = excluded.judgment_total, "
          "judgment_completed = excluded.judgment_completed, "
          "run_judgment_total = excluded.run_judgment_total, "
          "run_judgment_completed = excluded.run_judgment_completed, "
          "started_at = excluded.started_at, updated_at = excluded.updated_at, "
          "completed_at = excluded.completed_at",
      s.ProjectRoot, s.RunID, s.Revision, s.InputFingerprint, s.Status, s.Phase, s.Running,
      s.CompletedFiles, s.TotalFiles, s.Batch, s.Batches, s.InFlight, s.WorkerLimit,
      s.JudgmentTotal, s.JudgmentCompleted, s.RunJudgmentTotal, s.RunJudgmentCompleted, s.StartedAt,
      s.UpdatedAt, s.CompletedAt));
  return base::Ok();
}

}  // namespace

VerifyRunState IdleVerifyRunState(std::string_view root) {
  VerifyRunState s;
  s.ProjectRoot = std::string(root);
  s.Status = "idle";
  s.Phase = "idle";
  return s;
}

VerifySnapshot IdleVerifySnapshot(std::string_view root) {
  VerifySnapshot snap;
  snap.Run = IdleVerifyRunState(root);
  return snap;
}

bool VerifySnapshot::Accounted() const {
  const auto& c = Counts;
  return c.PendingExtraction + c.PendingEval + c.Clean + c.Warning + c.Failed + c.Unknown ==
         c.Total;
}

base::OrderedJson VerifyRunState::ToJSON() const {
  return base::Obj()
      .Field("projectRoot", ProjectRoot)
      .Field("runId", RunID)
      .Field("revision", Revision)
      .FieldOmitEmpty("inputFingerprint", InputFingerprint)
      .Field("status", Status)
      .Field("phase", Phase)
      .Field("running", Running)
      .Field("completedFiles", CompletedFiles)
      .Field("totalFiles", TotalFiles)
      .Field("batch", Batch)
      .Field("batches", Batches)
      .Field("inFlight", InFlight)
      .Field("workerLimit", WorkerLimit)
      .Field("judgmentTotal", JudgmentTotal)
      .Field("judgmentCompleted", JudgmentCompleted)
      .Field("runJudgmentTotal", RunJudgmentTotal)
      .Field("runJudgmentCompleted", RunJudgmentCompleted)
      .Field("startedAt", StartedAt)
      .Field("updatedAt", UpdatedAt)
      .Field("completedAt", CompletedAt)
      .Build();
}

base::OrderedJson VerifySnapshot::ToJSON() const {
  return base::Obj().Field("run", Run.ToJSON()).Field("counts", Counts.ToJSON()).Build();
}

namespace detail {

VerifyRunState normalizedVerifyRunState(std::string_view root, bool begin, std::string_view now,
                                        const VerifyRunState& stored,
                                        const VerifyRunState& proposed) {
  VerifyRunState s = proposed;
  s.ProjectRoot = std::string(root);
  if (begin) {
    s.RunID = stored.RunID + 1;
    s.Running = true;
    if (s.Status.empty() || s.Status == "idle") s.Status = "running";
    if (s.Phase.empty() || s.Phase == "idle") s.Phase = "queued";
    s.StartedAt = std::string(now);
    s.CompletedAt.clear();
  } else {
    if (s.RunID != 0 && s.RunID < stored.RunID) {
      // A late write of an older run never overwrites the state of a newer one.
      s = stored;
      s.ProjectRoot = std::string(root);
    }
    if (s.RunID == 0) s.RunID = stored.RunID;
    if (s.InputFingerprint.empty()) s.InputFingerprint = stored.InputFingerprint;
    if (s.Status.empty()) s.Status = stored.Status;
    if (s.Phase.empty()) s.Phase = stored.Phase;
    if (s.StartedAt.empty()) s.StartedAt = stored.StartedAt;
    if (!s.Running && s.CompletedAt.empty() &&
        (s.Status == "complete" || s.Status == "interrupted" || s.Status == "failed")) {
      s.CompletedAt = std::string(now);
    }
  }
  if (s.Status.empty()) s.Status = "idle";
  if (s.Phase.empty()) s.Phase = "idle";
  s.Revision = stored.Revision + 1;
  s.UpdatedAt = std::string(now);
  return s;
}

Result<VerifyRunState> loadVerifyRunState(verifyStatsQuerier& q, std::string_view root) {
  auto row = q.QueryRow(
      "SELECT " + std::string(kRunStateColumns) + " FROM verify_run_state WHERE project_root = ?",
      root);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return IdleVerifyRunState(root);
    return base::Fail(row.error());
  }
  VerifyRunState s;
  s.ProjectRoot = row->Text(0);
  s.RunID = row->Int64(1);
  s.Revision = row->Int64(2);
  s.InputFingerprint = row->Text(3);
  s.Status = row->Text(4);
  s.Phase = row->Text(5);
  s.Running = row->Int64(6) != 0;
  s.CompletedFiles = row->Int64(7);
  s.TotalFiles = row->Int64(8);
  s.Batch = row->Int64(9);
  s.Batches = row->Int64(10);
  s.InFlight = row->Int64(11);
  s.WorkerLimit = row->Int64(12);
  s.JudgmentTotal = row->Int64(13);
  s.JudgmentCompleted = row->Int64(14);
  s.RunJudgmentTotal = row->Int64(15);
  s.RunJudgmentCompleted = row->Int64(16);
  s.StartedAt = row->Text(17);
  s.UpdatedAt = row->Text(18);
  s.CompletedAt = row->Text(19);
  return s;
}

Result<VerifySnapshot> loadVerifySnapshot(verifyStatsQuerier& q, std::string_view root) {
  VerifySnapshot snap;
  ASSIGN_OR_RETURN(snap.Run, loadVerifyRunState(q, root));
  ASSIGN_OR_RETURN(snap.Counts, loadVerifyStatsCounts(q, root));
  return snap;
}

Result<VerifySnapshot> advanceRunStateTx(Tx* tx, std::string_view root,
                                         const std::optional<VerifyRunState>& proposed) {
  if (!tx) return base::Fail(ErrTxDone());
  ASSIGN_OR_RETURN(VerifyRunState stored, loadVerifyRunState(*tx, root));
  VerifyRunState next =
      normalizedVerifyRunState(root, false, nowRunStateTime(), stored, proposed.value_or(stored));
  TRY_STATUS(writeRunStateRow(*tx, next));
  return loadVerifySnapshot(*tx, root);
}

}  // namespace detail

Result<VerifySnapshot> VerifyFunctionsRepo::writeRunState(std::string_view root, bool begin,
                                                          const VerifyRunState& proposed) const {
  DBHandle db = DB(root);
  if (!db) return IdleVerifySnapshot(root);
  ASSIGN_OR_RETURN(Tx tx, db->Begin());
  ASSIGN_OR_RETURN(VerifyRunState stored, detail::loadVerifyRunState(tx, root));
  VerifyRunState next =
      detail::normalizedVerifyRunState(root, begin, nowRunStateTime(), stored, proposed);
  if (begin) TRY_STATUS(detail::reseedVerifyStatsLedger(tx, root));
  TRY_STATUS(writeRunStateRow(tx, next));
  ASSIGN_OR_RETURN(VerifySnapshot snap, detail::loadVerifySnapshot(tx, root));
  TRY_STATUS(tx.Commit());
  return snap;
}

Result<VerifySnapshot> VerifyFunctionsRepo::Snapshot(std::string_view root) const {
  DBHandle db = DB(root);
  if (!db) return IdleVerifySnapshot(root);
  VerifySnapshot snap;
  TRY_STATUS(detail::readSnapshot(db, [&](verifyStatsQuerier& q) -> Status {
    ASSIGN_OR_RETURN(snap, detail::loadVerifySnapshot(q, root));
    return base::Ok();
  }));
  return snap;
}

Result<VerifyStatsCounts> VerifyFunctionsRepo::Stats(std::string_view root) const {
  DBHandle db = DB(root);
  if (!db) return VerifyStatsCounts{};
  return detail::loadVerifyStatsCounts(*db, root);
}

Result<VerifySnapshot> VerifyFunctionsRepo::BeginRun(std::string_view root,
                                                     const VerifyRunState& state) const {
  return writeRunState(root, true, state);
}

Result<VerifySnapshot> VerifyFunctionsRepo::SaveRunState(std::string_view root,
                                                         const VerifyRunState& state) const {
  return writeRunState(root, false, state);
}

Result<VerifySnapshot> VerifyFunctionsRepo::MarkInterrupted(std::string_view root) const {
  ASSIGN_OR_RETURN(VerifySnapshot snap, Snapshot(root));
  if (!snap.Run.Running) return snap;
  VerifyRunState s = snap.Run;
  s.Running = false;
  s.Status = "interrupted";
  s.Phase = "interrupted";
  s.InFlight = 0;
  return writeRunState(root, false, s);
}

}  // namespace tessivane::data
