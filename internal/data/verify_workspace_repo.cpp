#include "internal/data/verify_workspace_repo.h"

#include <fmt/format.h>

#include <set>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/data/text.h"

namespace tessivane::data {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kWorkspaceColumns =
    "project_root, workspace_id, agent_run_id, worktree_path, base_revision, state, phase, "
    "running, exact, inventory_hash, patch_hash, local_generation, server_revision, sync_state, "
    "files_total, files_changed, functions_total, functions_affected, contract_hits, "
    "verdict_hits, pending_contracts, issues, passing, warnings, failed, pending, needs_review, "
    "base_passing, base_warnings, base_failed, base_pending, base_needs_review, error, "
    "started_at, updated_at, completed_at";

constexpr std::string_view kSymbolColumns =
    "symbol_id, file_path, code_hash, contract_input_hash, contract_hash, node_hash, state, name, "
    "qualified_name, line_start, line_end, complexity, rules_total, rules_failing, "
    "rules_blocking, rules_warnings, severity, risk_score, primary_category, reason, signature, "
    "signer, updated_at";

std::string nowNano() {
  return base::FormatRFC3339Nano(std::chrono::system_clock::now());
}

const base::Error& errUnavailable() {
  static const base::Error e("verify workspace database is unavailable");
  return e;
}

std::string upsertSQL() {
  std::string sql = fmt::format("INSERT INTO verify_workspaces ({}) VALUES (?", kWorkspaceColumns);
  for (int i = 1; i < 36; ++i) sql += ", ?";
  sql += ") ON CONFLICT(project_root, workspace_id) DO UPDATE SET ";
  auto cols = base::Split(kWorkspaceColumns, ", ");
  bool first = true;
  for (const auto& c : cols) {
    if (c == "project_root" || c == "workspace_id") continue;
    if (!first) sql += ", ";
    first = false;
    sql += std::string(c) + " = excluded." + std::string(c);
  }
  return sql;
}

SqlArgs workspaceArgs(const VerifyWorkspace& w) {
  auto b = [](bool v) { return SqlArg(int64_t{v ? 1 : 0}); };
  return {w.ProjectRoot,    w.WorkspaceID,     w.AgentRunID,
          w.WorktreePath,   w.BaseRevision,    w.State,
          w.Phase,          b(w.Running),      b(w.Exact),
          w.InventoryHash,  w.PatchHash,       w.LocalGeneration,
          w.ServerRevision, w.SyncState,       w.FilesTotal,
          w.FilesChanged,   w.FunctionsTotal,  w.FunctionsAffected,
          w.ContractHits,   w.VerdictHits,     w.PendingContracts,
          w.Issues,         w.Passing,         w.Warnings,
          w.Failed,         w.Pending,         w.NeedsReview,
          w.BasePassing,    w.BaseWarnings,    w.BaseFailed,
          w.BasePending,    w.BaseNeedsReview, w.Error,
          w.StartedAt,      w.UpdatedAt,       w.CompletedAt};
}

Status normalizeWorkspace(VerifyWorkspace& w) {
  w.WorkspaceID = std::string(base::TrimSpace(w.WorkspaceID));
  if (w.WorkspaceID.empty()) return base::Fail("verify workspace id is required");
  if (w.State.empty()) w.State = "idle";
  if (w.Phase.empty()) w.Phase = "idle";
  if (w.SyncState.empty()) w.SyncState = "local_only";
  return base::Ok();
}

VerifyWorkspaceSymbol scanSymbol(Rows& r) {
  VerifyWorkspaceSymbol s;
  s.SymbolID = r.Text(0);
  s.FilePath = r.Text(1);
  s.CodeHash = r.Text(2);
  s.ContractInputHash = r.Text(3);
  s.ContractHash = r.Text(4);
  s.NodeHash = r.Text(5);
  s.State = r.Text(6);
  s.Name = r.Text(7);
  s.QualifiedName = r.Text(8);
  s.LineStart = r.Int64(9);
  s.LineEnd = r.Int64(10);
  s.Complexity = r.Text(11);
  s.RulesTotal = r.Int64(12);
  s.RulesFailing = r.Int64(13);
  s.RulesBlocking = r.Int64(14);
  s.RulesWarnings = r.Int64(15);
  s.Severity = r.Int64(16);
  s.RiskScore = r.Int64(17);
  s.PrimaryCategory = r.Text(18);
  s.Reason = r.Text(19);
  s.Signature = r.Text(20);
  s.Signer = r.Text(21);
  s.UpdatedAt = r.Text(22);
  return s;
}

}  // namespace

std::string normalizeVerifyWorkspacePath(std::string_view path) {
  std::string p(path);
  for (auto& c : p) {
    if (c == '\\') c = '/';
  }
  std::string out(base::TrimSpace(p));
  if (out.starts_with("./")) out.erase(0, 2);
  return out;
}

VerifyWorkspaceDelta VerifyWorkspace::Delta() const {
  return {Passing - BasePassing, Warnings - BaseWarnings, Failed - BaseFailed,
          Pending - BasePending, NeedsReview - BaseNeedsReview};
}

DBHandle VerifyWorkspaceRepo::DB(std::string_view root) const {
  if (!pool_) return nullptr;
  return detail::readDB(pool_, root);
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::UpsertWorkspace(std::string_view root,
                                                             VerifyWorkspace w) const {
  TRY_STATUS(normalizeWorkspace(w));
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  int64_t generation = 0;
  std::string startedAt;
  {
    auto row = tx.QueryRow(
        "SELECT local_generation, started_at FROM verify_workspaces WHERE project_root = ? AND "
        "workspace_id = ?",
        root, w.WorkspaceID);
    if (row) {
      generation = row->Int64(0);
      startedAt = row->Text(1);
    } else if (!base::Is(row.error(), base::ErrNoRows())) {
      return base::Fail(row.error());
    }
  }
  const std::string now = nowNano();
  w.ProjectRoot = std::string(root);
  w.LocalGeneration = generation + 1;
  if (w.StartedAt.empty()) w.StartedAt = startedAt.empty() ? now : startedAt;
  w.UpdatedAt = now;
  TRY_STATUS(tx.ExecArgs(upsertSQL(), workspaceArgs(w)));
  TRY_STATUS(tx.Commit());
  return w;
}

Result<std::pair<VerifyWorkspace, bool>> VerifyWorkspaceRepo::GetWorkspace(
    std::string_view root, std::string_view id) const {
  VerifyWorkspace w;
  w.ProjectRoot = std::string(root);
  w.WorkspaceID = std::string(id);
  DBHandle db = DB(root);
  if (!db) return std::pair{w, false};
  auto row = db->QueryRow(
      fmt::format("SELECT {} FROM verify_workspaces WHERE project_root = ? AND workspace_id = ?",
                  kWorkspaceColumns),
      root, id);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::pair{w, false};
    return base::Fail(row.error());
  }
  auto& r = *row;
  int i = 2;
  auto text = [&] { return r.Text(i++); };
  auto num = [&] { return r.Int64(i++); };
  w.AgentRunID = text();
  w.WorktreePath = text();
  w.BaseRevision = text();
  w.State = text();
  w.Phase = text();
  w.Running = num() != 0;
  w.Exact = num() != 0;
  w.InventoryHash = text();
  w.PatchHash = text();
  w.LocalGeneration = num();
  w.ServerRevision = num();
  w.SyncState = text();
  for (int64_t* f : {&w.FilesTotal, &w.FilesChanged, &w.FunctionsTotal, &w.FunctionsAffected,
                     &w.ContractHits, &w.VerdictHits, &w.PendingContracts, &w.Issues, &w.Passing,
                     &w.Warnings, &w.Failed, &w.Pending, &w.NeedsReview, &w.BasePassing,
                     &w.BaseWarnings, &w.BaseFailed, &w.BasePending, &w.BaseNeedsReview}) {
    *f = num();
  }
  w.Error = text();
  w.StartedAt = text();
  w.UpdatedAt = text();
  w.CompletedAt = text();
  return std::pair{w, true};
}

Result<std::pair<VerifyWorkspace, bool>> VerifyWorkspaceRepo::GetByAgentRun(
    std::string_view root, std::string_view runID) const {
  DBHandle db = DB(root);
  if (!db) return std::pair{VerifyWorkspace{}, false};
  auto row = db->QueryRow(
      "SELECT workspace_id FROM verify_workspaces WHERE project_root = ? AND agent_run_id = ?",
      root, runID);
  if (!row) {
    if (base::Is(row.error(), base::ErrNoRows())) return std::pair{VerifyWorkspace{}, false};
    return base::Fail(row.error());
  }
  return GetWorkspace(root, row->Text(0));
}

Status VerifyWorkspaceRepo::DeleteWorkspace(std::string_view root, std::string_view id) const {
  const auto trimmed = base::TrimSpace(id);
  if (trimmed.empty()) return base::Ok();
  DBHandle db = DB(root);
  if (!db) return base::Ok();
  TRY_STATUS(db->Exec("DELETE FROM verify_workspaces WHERE project_root = ? AND workspace_id = ?",
                      root, trimmed));
  return base::Ok();
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::ConfirmWorkspace(std::string_view root,
                                                              std::string_view id,
                                                              int64_t expectedGeneration,
                                                              int64_t serverRevision) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  ASSIGN_OR_RETURN(auto n, db->Exec("UPDATE verify_workspaces SET server_revision = ?, "
                                    "sync_state = 'confirmed', updated_at = ? WHERE "
                                    "project_root = ? AND workspace_id = ? AND "
                                    "local_generation = ?",
                                    serverRevision, nowNano(), root, id, expectedGeneration));
  if (n != 1) {
    return base::Fail(
        fmt::format("verify workspace generation conflict: expected {}", expectedGeneration));
  }
  ASSIGN_OR_RETURN(auto got, GetWorkspace(root, id));
  return got.first;
}

Result<VerifyWorkspaceRepo::ApplyOutcome> VerifyWorkspaceRepo::ApplyServerSnapshot(
    std::string_view root, VerifyWorkspaceSyncSnapshot snapshot, int64_t serverRevision) const {
  auto& w = snapshot.Workspace;
  TRY_STATUS(normalizeWorkspace(w));
  if (w.LocalGeneration < 1 || serverRevision < 1) {
    return base::Fail("verify server snapshot generation and revision are required");
  }
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  ASSIGN_OR_RETURN(auto current, GetWorkspace(root, w.WorkspaceID));
  auto& [stored, exists] = current;
  if (exists) {
    if (stored.LocalGeneration > w.LocalGeneration) return ApplyOutcome{stored, false};
    if (stored.LocalGeneration == w.LocalGeneration) {
      if (base::EqualFold(stored.InventoryHash, w.InventoryHash)) {
        ASSIGN_OR_RETURN(auto confirmed,
                         ConfirmWorkspace(root, w.WorkspaceID, w.LocalGeneration, serverRevision));
        return ApplyOutcome{confirmed, true};
      }
      (void)db->Exec(
          "UPDATE verify_workspaces SET sync_state = 'conflicted', updated_at = ? WHERE "
          "project_root = ? AND workspace_id = ?",
          nowNano(), root, w.WorkspaceID);
      return base::Fail("verify workspace server inventory conflict");
    }
  }
  const std::string now = nowNano();
  w.ProjectRoot = std::string(root);
  w.ServerRevision = serverRevision;
  w.SyncState = "confirmed";
  w.Running = false;
  w.WorktreePath = exists ? stored.WorktreePath : std::string();
  if (w.UpdatedAt.empty()) w.UpdatedAt = now;
  if (w.StartedAt.empty()) w.StartedAt = w.UpdatedAt;
  {
    ASSIGN_OR_RETURN(auto tx, db->Begin());
    TRY_STATUS(tx.ExecArgs(upsertSQL(), workspaceArgs(w)));
    TRY_STATUS(
        tx.Exec("DELETE FROM verify_workspace_files WHERE project_root = ? AND workspace_id = ?",
                root, w.WorkspaceID));
    TRY_STATUS(
        tx.Exec("DELETE FROM verify_workspace_symbols WHERE project_root = ? AND workspace_id = ?",
                root, w.WorkspaceID));
    auto stamp = [&](const std::string& t) { return base::TrimSpace(t).empty() ? now : t; };
    for (const auto& f : snapshot.Files) {
      TRY_STATUS(
          tx.Exec("INSERT INTO verify_workspace_files (project_root, workspace_id, file_path, "
                  "content_hash, deleted, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                  root, w.WorkspaceID, normalizeVerifyWorkspacePath(f.FilePath), f.ContentHash,
                  f.Deleted, stamp(f.UpdatedAt)));
    }
    const std::string insertSymbol = fmt::format(
        "INSERT INTO verify_workspace_symbols (project_root, workspace_id, {}) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        kSymbolColumns);
    for (const auto& s : snapshot.Symbols) {
      TRY_STATUS(tx.Exec(insertSymbol, root, w.WorkspaceID, s.SymbolID,
                         normalizeVerifyWorkspacePath(s.FilePath), s.CodeHash, s.ContractInputHash,
                         s.ContractHash, s.NodeHash, s.State, s.Name, s.QualifiedName, s.LineStart,
                         s.LineEnd, s.Complexity, s.RulesTotal, s.RulesFailing, s.RulesBlocking,
                         s.RulesWarnings, s.Severity, s.RiskScore, s.PrimaryCategory, s.Reason,
                         s.Signature, s.Signer, stamp(s.UpdatedAt)));
    }
    TRY_STATUS(tx.Commit());
  }
  auto reloaded = GetWorkspace(root, w.WorkspaceID);
  if (!reloaded) return ApplyOutcome{w, false};
  return ApplyOutcome{reloaded->first, true};
}

Result<int64_t> VerifyWorkspaceRepo::ApplyFileDelta(
    std::string_view root, std::string_view id,
    const std::vector<VerifyWorkspaceFile>& files) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  const std::string now = nowNano();
  int64_t changed = 0;
  for (const auto& f : files) {
    // One path form for every writer of the table, so "./a" and "a" are the same file.
    const std::string path = normalizeVerifyWorkspacePath(f.FilePath);
    if (path.empty()) return base::Fail("verify workspace file path is required");
    auto row = tx.QueryRow(
        "SELECT content_hash, deleted FROM verify_workspace_files WHERE project_root = ? AND "
        "workspace_id = ? AND file_path = ?",
        root, id, path);
    if (!row) {
      if (!base::Is(row.error(), base::ErrNoRows())) return base::Fail(row.error());
      ++changed;
    } else if (row->Text(0) != f.ContentHash || (row->Int64(1) != 0) != f.Deleted) {
      ++changed;
    }
    TRY_STATUS(tx.Exec(
        "INSERT INTO verify_workspace_files (project_root, workspace_id, file_path, "
        "content_hash, deleted, updated_at) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(project_root, "
        "workspace_id, file_path) DO UPDATE SET content_hash = excluded.content_hash, deleted = "
        "excluded.deleted, updated_at = excluded.updated_at",
        root, id, path, f.ContentHash, f.Deleted, now));
  }
  if (changed > 0) {
    TRY_STATUS(tx.Exec(
        "UPDATE verify_workspaces SET local_generation = local_generation + 1, sync_state = "
        "'pending', updated_at = ? WHERE project_root = ? AND workspace_id = ?",
        now, root, id));
  }
  TRY_STATUS(tx.Commit());
  return changed;
}

Result<std::vector<VerifyWorkspaceFile>> VerifyWorkspaceRepo::ListFiles(std::string_view root,
                                                                        std::string_view id) const {
  std::vector<VerifyWorkspaceFile> out;
  DBHandle db = DB(root);
  if (!db) return out;
  ASSIGN_OR_RETURN(auto rows, db->Query("SELECT file_path, content_hash, deleted, updated_at FROM "
                                        "verify_workspace_files WHERE project_root = ? AND "
                                        "workspace_id = ? ORDER BY file_path",
                                        root, id));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back({rows.Text(0), rows.Text(1), rows.Int64(2) != 0, rows.Text(3)});
  }
  return out;
}

namespace {

struct SymbolCounts {
  int64_t passing = 0, warnings = 0, failed = 0, pending = 0, needsReview = 0, total = 0;
  int64_t issues() const { return warnings + failed + needsReview; }
};

Result<SymbolCounts> workspaceSymbolCounts(Tx& tx, std::string_view root, std::string_view id) {
  SymbolCounts c;
  ASSIGN_OR_RETURN(auto rows, tx.Query("SELECT state, COUNT(*) FROM verify_workspace_symbols "
                                       "WHERE project_root = ? AND workspace_id = ? GROUP BY "
                                       "state",
                                       root, id));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    const std::string state = rows.Text(0);
    const int64_t n = rows.Int64(1);
    c.total += n;
    if (state == "clean")
      c.passing += n;
    else if (state == "warning")
      c.warnings += n;
    else if (state == "failed")
      c.failed += n;
    else if (state == "pending_eval" || state == "pending_extraction")
      c.pending += n;
    else
      c.needsReview += n;
  }
  return c;
}

constexpr std::string_view kBumpGeneration =
    "local_generation = local_generation + 1, sync_state = 'pending', updated_at = ?";

Result<std::vector<VerifyWorkspaceSymbol>> listSymbolRows(const DBHandle& db, std::string sql,
                                                          const SqlArgs& args) {
  std::vector<VerifyWorkspaceSymbol> out;
  ASSIGN_OR_RETURN(auto rows, db->QueryArgs(sql, args));
  for (;;) {
    ASSIGN_OR_RETURN(bool has, rows.Next());
    if (!has) break;
    out.push_back(scanSymbol(rows));
  }
  return out;
}

}  // namespace

static Result<VerifyWorkspace> reloadOrFail(const VerifyWorkspaceRepo& repo, std::string_view root,
                                            std::string_view id, std::string_view disappeared) {
  ASSIGN_OR_RETURN(auto got, repo.GetWorkspace(root, id));
  if (!got.second) return base::Fail(std::string(disappeared));
  return got.first;
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::SeedWorkspaceFromMain(std::string_view root,
                                                                   std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  const std::string now = nowNano();
  {
    ASSIGN_OR_RETURN(auto tx, db->Begin());
    TRY_STATUS(
        tx.Exec("DELETE FROM verify_workspace_symbols WHERE project_root = ? AND workspace_id = ?",
                root, id));
    TRY_STATUS(tx.Exec(
        "INSERT INTO verify_workspace_symbols (project_root, workspace_id, symbol_id, file_path, "
        "code_hash, contract_input_hash, contract_hash, node_hash, state, name, qualified_name, "
        "line_start, line_end, complexity, rules_total, rules_failing, rules_blocking, "
        "rules_warnings, severity, risk_score, primary_category, reason, signature, signer, "
        "updated_at) SELECT project_root, ?, symbol_id, file_path, '', '', '', node_hash, state, "
        "name, qualified_name, line_start, line_end, complexity, rules_total, rules_failing, "
        "rules_blocking, rules_warnings, severity, risk_score, primary_category, reason, "
        "signature, signer, ? FROM verify_functions WHERE project_root = ?",
        id, now, root));
    ASSIGN_OR_RETURN(auto c, workspaceSymbolCounts(tx, root, id));
    TRY_STATUS(tx.Exec(
        fmt::format("UPDATE verify_workspaces SET passing = ?, warnings = ?, failed = ?, pending "
                    "= ?, needs_review = ?, base_passing = ?, base_warnings = ?, base_failed = ?, "
                    "base_pending = ?, base_needs_review = ?, functions_total = ?, "
                    "functions_affected = 0, exact = 1, {} WHERE project_root = ? AND "
                    "workspace_id = ?",
                    kBumpGeneration),
        c.passing, c.warnings, c.failed, c.pending, c.needsReview, c.passing, c.warnings, c.failed,
        c.pending, c.needsReview, c.total, now, root, id));
    TRY_STATUS(tx.Commit());
  }
  return reloadOrFail(*this, root, id, "verify workspace disappeared while seeding");
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::ReplaceWorkspaceFileSymbols(
    std::string_view root, std::string_view id, const std::vector<std::string>& affectedIn,
    const std::vector<VerifyWorkspaceSymbol>& symbols) const {
  std::set<std::string> affected;
  for (const auto& p : affectedIn) {
    auto n = normalizeVerifyWorkspacePath(p);
    if (!n.empty()) affected.insert(std::move(n));
  }
  if (affected.empty()) {
    ASSIGN_OR_RETURN(auto got, GetWorkspace(root, id));
    return got.first;
  }
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  const std::string now = nowNano();
  {
    ASSIGN_OR_RETURN(auto tx, db->Begin());
    for (const auto& p : affected) {
      TRY_STATUS(
          tx.Exec("DELETE FROM verify_workspace_symbols WHERE project_root = ? AND "
                  "workspace_id = ? AND file_path = ?",
                  root, id, p));
    }
    const std::string insert = fmt::format(
        "INSERT INTO verify_workspace_symbols (project_root, workspace_id, {}) VALUES (?, ?, ?, "
        "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        kSymbolColumns);
    std::set<std::string> seen;
    for (auto s : symbols) {
      s.SymbolID = std::string(base::TrimSpace(s.SymbolID));
      s.FilePath = normalizeVerifyWorkspacePath(s.FilePath);
      if (s.SymbolID.empty() || s.FilePath.empty()) {
        return base::Fail("verify workspace symbol id and file path are required");
      }
      if (!affected.contains(s.FilePath)) {
        return base::Fail(
            fmt::format("verify workspace symbol {} is outside affected files", s.SymbolID));
      }
      if (!seen.insert(s.SymbolID).second) {
        return base::Fail(fmt::format("duplicate verify workspace symbol {}", s.SymbolID));
      }
      if (s.State.empty()) s.State = "pending_extraction";
      TRY_STATUS(tx.Exec(insert, root, id, s.SymbolID, s.FilePath, s.CodeHash, s.ContractInputHash,
                         s.ContractHash, s.NodeHash, s.State, s.Name, s.QualifiedName, s.LineStart,
                         s.LineEnd, s.Complexity, s.RulesTotal, s.RulesFailing, s.RulesBlocking,
                         s.RulesWarnings, s.Severity, s.RiskScore, s.PrimaryCategory, s.Reason,
                         s.Signature, s.Signer, now));
    }
    ASSIGN_OR_RETURN(auto c, workspaceSymbolCounts(tx, root, id));
    TRY_STATUS(tx.Exec(
        fmt::format("UPDATE verify_workspaces SET passing = ?, warnings = ?, failed = ?, pending "
                    "= ?, needs_review = ?, functions_total = ?, functions_affected = ?, issues "
                    "= ?, exact = 1, {} WHERE project_root = ? AND workspace_id = ?",
                    kBumpGeneration),
        c.passing, c.warnings, c.failed, c.pending, c.needsReview, c.total,
        static_cast<int64_t>(symbols.size()), c.issues(), now, root, id));
    TRY_STATUS(tx.Commit());
  }
  return reloadOrFail(*this, root, id, "verify workspace disappeared while replacing symbols");
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::RefreshInheritedSymbolsFromMain(
    std::string_view root, std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  const std::string now = nowNano();
  {
    ASSIGN_OR_RETURN(auto tx, db->Begin());
    std::string set;
    for (const char* col :
         {"state", "name", "qualified_name", "line_start", "line_end", "complexity", "rules_total",
          "rules_failing", "rules_blocking", "rules_warnings", "severity", "risk_score",
          "primary_category", "reason", "signature", "signer"}) {
      set += fmt::format(
          "{0} = (SELECT f.{0} FROM verify_functions f WHERE f.project_root = "
          "verify_workspace_symbols.project_root AND f.symbol_id = "
          "verify_workspace_symbols.symbol_id), ",
          col);
    }
    ASSIGN_OR_RETURN(
        auto changed,
        tx.Exec(fmt::format(
                    "UPDATE verify_workspace_symbols SET {}updated_at = ? WHERE project_root = ? "
                    "AND workspace_id = ? AND code_hash = '' AND state IN (?, ?, ?) AND EXISTS "
                    "(SELECT 1 FROM verify_functions f WHERE f.project_root = "
                    "verify_workspace_symbols.project_root AND f.symbol_id = "
                    "verify_workspace_symbols.symbol_id) AND NOT EXISTS (SELECT 1 FROM "
                    "verify_workspace_files wf WHERE wf.project_root = "
                    "verify_workspace_symbols.project_root AND wf.workspace_id = "
                    "verify_workspace_symbols.workspace_id AND wf.file_path = "
                    "verify_workspace_symbols.file_path)",
                    set),
                now, root, id, "pending_extraction", "pending_eval", "unknown"));
    if (changed == 0) {
      (void)tx.Rollback();
      ASSIGN_OR_RETURN(auto got, GetWorkspace(root, id));
      return got.first;
    }
    ASSIGN_OR_RETURN(auto c, workspaceSymbolCounts(tx, root, id));
    TRY_STATUS(tx.Exec(
        fmt::format("UPDATE verify_workspaces SET passing = ?, warnings = ?, failed = ?, pending "
                    "= ?, needs_review = ?, functions_total = ?, issues = ?, {} WHERE "
                    "project_root = ? AND workspace_id = ?",
                    kBumpGeneration),
        c.passing, c.warnings, c.failed, c.pending, c.needsReview, c.total, c.issues(), now, root,
        id));
    TRY_STATUS(tx.Commit());
  }
  return reloadOrFail(*this, root, id,
                      "verify workspace disappeared while refreshing inherited symbols");
}

Result<VerifyWorkspace> VerifyWorkspaceRepo::RebaselineWorkspace(
    std::string_view root, std::string_view id, std::string_view baseRevision) const {
  DBHandle db = DB(root);
  if (!db) return base::Fail(errUnavailable());
  const std::string now = nowNano();
  {
    ASSIGN_OR_RETURN(auto tx, db->Begin());
    auto row = tx.QueryRow(
        "SELECT 1 FROM verify_workspaces WHERE project_root = ? AND workspace_id = ?", root, id);
    if (!row) {
      if (base::Is(row.error(), base::ErrNoRows())) {
        return base::Fail(fmt::format("verify workspace {} does not exist", id));
      }
      return base::Fail(row.error());
    }
    TRY_STATUS(
        tx.Exec("DELETE FROM verify_workspace_files WHERE project_root = ? AND workspace_id = ?",
                root, id));
    TRY_STATUS(tx.Exec(
        "UPDATE verify_workspace_symbols SET code_hash = '', contract_input_hash = '', "
        "contract_hash = '', signature = '', signer = '', updated_at = ? WHERE project_root = ? "
        "AND workspace_id = ? AND (code_hash <> '' OR contract_input_hash <> '' OR "
        "contract_hash <> '')",
        now, root, id));
    ASSIGN_OR_RETURN(auto c, workspaceSymbolCounts(tx, root, id));
    TRY_STATUS(tx.Exec(
        fmt::format("UPDATE verify_workspaces SET base_revision = ?, passing = ?, warnings = ?, "
                    "failed = ?, pending = ?, needs_review = ?, base_passing = ?, base_warnings "
                    "= ?, base_failed = ?, base_pending = ?, base_needs_review = ?, "
                    "functions_total = ?, functions_affected = 0, files_changed = 0, issues = ?, "
                    "{} WHERE project_root = ? AND workspace_id = ?",
                    kBumpGeneration),
        baseRevision, c.passing, c.warnings, c.failed, c.pending, c.needsReview, c.passing,
        c.warnings, c.failed, c.pending, c.needsReview, c.total, c.issues(), now, root, id));
    TRY_STATUS(tx.Commit());
  }
  return reloadOrFail(*this, root, id, "verify workspace disappeared while re-basing");
}

Result<std::vector<VerifyWorkspaceSymbol>> VerifyWorkspaceRepo::ListChangedSymbols(
    std::string_view root, std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyWorkspaceSymbol>{};
  std::string cols;
  for (auto c : base::Split(kSymbolColumns, ", ")) {
    if (!cols.empty()) cols += ", ";
    cols += "s." + std::string(c);
  }
  return listSymbolRows(
      db,
      fmt::format("SELECT {} FROM verify_workspace_symbols s WHERE s.project_root = ? AND "
                  "s.workspace_id = ? AND (s.code_hash <> '' OR (s.state = ? AND EXISTS (SELECT "
                  "1 FROM verify_workspace_files f WHERE f.project_root = s.project_root AND "
                  "f.workspace_id = s.workspace_id AND f.file_path = s.file_path AND f.deleted = "
                  "0))) ORDER BY s.file_path, s.symbol_id",
                  cols),
      {std::string(root), std::string(id), std::string("unknown")});
}

Result<std::vector<VerifyWorkspaceSymbol>> VerifyWorkspaceRepo::ListSymbols(
    std::string_view root, std::string_view id) const {
  DBHandle db = DB(root);
  if (!db) return std::vector<VerifyWorkspaceSymbol>{};
  return listSymbolRows(db,
                        fmt::format("SELECT {} FROM verify_workspace_symbols WHERE project_root "
                                    "= ? AND workspace_id = ? ORDER BY file_path, line_start, "
                                    "symbol_id",
                                    kSymbolColumns),
                        {std::string(root), std::string(id)});
}

}  // namespace tessivane::data
