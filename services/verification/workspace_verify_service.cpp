#include "services/verification/workspace_verify_service.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/gitexec/gitexec.h"
#include "services/verification/workspace_verify_paths.h"

namespace tessivane::services {

const base::Error& ErrAgentWorktreeMissing() {
  static const base::Error err = base::Error::Sentinel("agent worktree is missing");
  return err;
}

WorkspaceRuleLedger ruleLedgerFromSymbols(const std::vector<data::VerifyWorkspaceSymbol>& symbols) {
  WorkspaceRuleLedger l;
  for (const auto& s : symbols) {
    int64_t t = s.RulesTotal, f = s.RulesFailing, w = s.RulesWarnings;
    int64_t r = std::max<int64_t>(0, t - f - w);
    l.Failing += f;
    l.Warnings += w;
    l.Tracked += t;
    if (s.State == "clean" || s.State == "warning" || s.State == "failed") {
      l.Verified += r;
    } else {
      l.Unchecked += r + (t == 0 ? 1 : 0);
    }
  }
  return l;
}

std::string settledWorkspaceState(const data::VerifyWorkspace& row,
                                  const WorkspaceRuleLedger& ledger) {
  if (ledger.Failing > 0 || row.Failed - row.BaseFailed > 0 || ledger.Warnings > 0 ||
      row.Warnings - row.BaseWarnings > 0) {
    return "issues";
  }
  return ledger.Unchecked <= 0 ? "verified" : "incomplete";
}

std::string workspaceErrorText(std::string_view text) {
  constexpr size_t kMax = 700;
  auto t = base::TrimSpace(text);
  if (t.size() <= kMax) return std::string(t);
  return std::string(t.substr(0, kMax)) + "…";
}

std::string cleanWorktreeHead(const base::Context& ctx, std::string_view dir, std::string_view head,
                              std::string_view owner) {
  auto want = std::string(base::TrimSpace(head));
  if (want.empty()) return "";
  auto rev = gitexec::Run(ctx, dir, {"rev-parse", "HEAD"}, {.Owner = std::string(owner)});
  if (!rev || base::TrimSpace(*rev) != want) return "";
  auto status = gitexec::Run(ctx, dir, {"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                             {.Owner = std::string(owner)});
  if (!status || !status->empty()) return "";
  return want;
}

WorkspaceVerifyService::WorkspaceVerifyService(
    std::shared_ptr<data::VerifyWorkspaceRepo> workspaces)
    : workspaces_(std::move(workspaces)) {}

void WorkspaceVerifyService::SetEmitted(RowObserver observer) {
  std::unique_lock lock(mu_);
  emitted_ = std::move(observer);
}

WorkspaceVerifyService::Pass WorkspaceVerifyService::beginPass(const base::Context& ctx,
                                                               std::string_view runID) {
  auto [passCtx, cancel] = base::Context::WithCancel(ctx);
  uint64_t seq = 0;
  {
    std::unique_lock lock(mu_);
    seq = ++passSeq_;
    passes_[std::string(runID)][seq] = cancel;
  }
  auto once = std::make_shared<std::once_flag>();
  std::string run(runID);
  auto cancelFn = cancel;
  auto done = [this, once, run, seq, cancelFn] {
    std::call_once(*once, [&] {
      {
        std::unique_lock lock(mu_);
        auto it = passes_.find(run);
        if (it != passes_.end()) {
          it->second.erase(seq);
          if (it->second.empty()) passes_.erase(it);
        }
      }
      cancelFn();
    });
  };
  return Pass{passCtx, done};
}

void WorkspaceVerifyService::cancelPasses(std::string_view runID) {
  std::vector<base::CancelFunc> cancels;
  {
    std::shared_lock lock(mu_);
    auto it = passes_.find(runID);
    if (it != passes_.end()) {
      for (const auto& [_, c] : it->second) cancels.push_back(c);
    }
  }
  for (auto& c : cancels) c();
}

void WorkspaceVerifyService::cancelAllPasses() {
  std::vector<base::CancelFunc> cancels;
  {
    std::shared_lock lock(mu_);
    for (const auto& [_, run] : passes_) {
      for (const auto& [__, c] : run) cancels.push_back(c);
    }
  }
  for (auto& c : cancels) c();
}

bool WorkspaceVerifyService::workspacePassLive(std::string_view runID) const {
  std::shared_lock lock(mu_);
  auto it = passes_.find(runID);
  return it != passes_.end() && !it->second.empty();
}

bool WorkspaceVerifyService::workspacePassLive(std::string_view, std::string_view runID) {
  return workspacePassLive(base::TrimSpace(runID));
}

void WorkspaceVerifyService::emit(const data::VerifyWorkspace& row) const {
  RowObserver observer;
  {
    std::shared_lock lock(mu_);
    observer = emitted_;
  }
  if (observer) observer(row);
}

base::Result<bool> WorkspaceVerifyService::HasTrackedPluginWorkspace(const base::Context&,
                                                                     const PluginRun& run) const {
  if (!workspaces_ || base::TrimSpace(run.ProjectRoot).empty() || base::TrimSpace(run.ID).empty()) {
    return false;
  }
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got) return std::unexpected(got.error());
  return got->second;
}

base::Status WorkspaceVerifyService::seedPluginWorkspace(const base::Context& ctx,
                                                         const PluginRun& run) {
  data::VerifyWorkspace w;
  w.ProjectRoot = run.ProjectRoot;
  w.WorkspaceID = run.ID;
  w.AgentRunID = run.ID;
  w.WorktreePath = run.WorkDir;
  w.BaseRevision = workspaceRevision(ctx, run.WorkDir, run.ProjectRoot);
  w.State = "indexing";
  w.Phase = "inheriting";
  w.Running = true;
  w.SyncState = "pending";
  if (auto up = workspaces_->UpsertWorkspace(run.ProjectRoot, w); !up) {
    return std::unexpected(up.error());
  }
  if (auto seeded = workspaces_->SeedWorkspaceFromMain(run.ProjectRoot, run.ID); !seeded) {
    return std::unexpected(seeded.error());
  }
  return base::Ok();
}

base::Status WorkspaceVerifyService::markWorkspaceVerifying(const PluginRun& run) {
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got) return std::unexpected(got.error());
  if (!got->second) return base::Ok();
  auto row = got->first;
  row.State = "verifying";
  row.Phase = "verifying";
  row.Running = true;
  row.Error.clear();
  auto stored = workspaces_->UpsertWorkspace(run.ProjectRoot, row);
  if (!stored) return std::unexpected(stored.error());
  emit(*stored);
  return base::Ok();
}

void WorkspaceVerifyService::recordError(const base::Error& err, const PluginRun& run) {
  if (!workspaces_) return;
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got || !got->second) return;
  auto row = got->first;
  row.State = "incomplete";
  row.Phase =
      base::Is(err, base::ContextCanceled()) || base::Is(err, base::ContextDeadlineExceeded())
          ? "interrupted"
          : "error";
  row.Running = false;
  row.Error = workspaceErrorText(err.message());
  if (auto stored = workspaces_->UpsertWorkspace(run.ProjectRoot, row)) emit(*stored);
}

WorkspaceRuleLedger WorkspaceVerifyService::ruleLedgerForWorkspace(
    std::string_view root, std::string_view workspaceID) const {
  if (!workspaces_ || workspaceID.empty()) return {};
  auto symbols = workspaces_->ListChangedSymbols(root, workspaceID);
  if (!symbols) return {};
  return ruleLedgerFromSymbols(*symbols);
}

std::string WorkspaceVerifyService::settledState(const data::VerifyWorkspace& row) const {
  auto id = row.WorkspaceID.empty() ? row.AgentRunID : row.WorkspaceID;
  return settledWorkspaceState(row, ruleLedgerForWorkspace(row.ProjectRoot, id));
}

base::Result<data::VerifyWorkspace> WorkspaceVerifyService::persistAndEnqueue(
    const PluginRun& run, const data::VerifyWorkspace& row) {
  auto files = workspaces_->ListFiles(run.ProjectRoot, run.ID);
  if (!files) return std::unexpected(files.error());
  auto symbols = workspaces_->ListChangedSymbols(run.ProjectRoot, run.ID);
  if (!symbols) return std::unexpected(symbols.error());
  auto w = row;
  std::tie(w.PatchHash, w.InventoryHash) = data::ComputeVerifyWorkspaceHashes(*files, *symbols);
  w.SyncState = "pending";
  return workspaces_->UpsertWorkspace(run.ProjectRoot, w);
}

base::Status WorkspaceVerifyService::ForgetPluginWorkspace(const base::Context&,
                                                           const PluginRun& run) {
  cancelPasses(run.ID);
  base::Log("verify-watch")
      .Info("worktree.forget", {{"kind", "worktree"}, {"root", run.WorkDir}, {"run", run.ID}});
  if (!workspaces_ || run.ProjectRoot.empty() || run.ID.empty()) return base::Ok();
  if (auto st = workspaces_->DeleteWorkspace(run.ProjectRoot, run.ID); !st) return st;
  data::VerifyWorkspace gone;
  gone.ProjectRoot = run.ProjectRoot;
  gone.WorkspaceID = run.ID;
  gone.AgentRunID = run.ID;
  emit(gone);
  return base::Ok();
}

base::Status WorkspaceVerifyService::scheduleWorkspaceRetry(std::string_view, std::string_view,
                                                            std::string_view) {
  return std::unexpected(base::Error("worktree verification retry is not available yet"));
}

base::Status WorkspaceVerifyService::cancelWorkspaceVerification(std::string_view root,
                                                                 std::string_view runID) {
  if (!workspaces_) return std::unexpected(base::Error("worktree verification is unavailable"));
  auto id = std::string(base::TrimSpace(runID));
  cancelPasses(id);
  auto got = workspaces_->GetByAgentRun(root, id);
  if (!got) return std::unexpected(got.error());
  if (!got->second) {
    return std::unexpected(base::Error("this agent has no isolated worktree to verify"));
  }
  auto row = got->first;
  if (!row.Running) return base::Ok();
  row.State = "incomplete";
  row.Phase = "interrupted";
  row.Running = false;
  row.Error = "Verification was cancelled.";
  auto stored = workspaces_->UpsertWorkspace(root, row);
  if (!stored) return std::unexpected(stored.error());
  emit(*stored);
  return base::Ok();
}

base::Status WorkspaceVerifyService::rebaselineMergedWorkspace(const base::Context& ctx,
                                                               std::string_view head,
                                                               const PluginRun& run) {
  if (!workspaces_ || run.ProjectRoot.empty() || run.ID.empty() || run.WorkDir.empty()) {
    return base::Ok();
  }
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto clean = cleanWorktreeHead(ctx, run.WorkDir, head, run.ProjectRoot);
  if (clean.empty()) return base::Ok();
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got) return std::unexpected(got.error());
  if (!got->second) return base::Ok();
  auto rebased = workspaces_->RebaselineWorkspace(run.ProjectRoot, got->first.WorkspaceID, clean);
  if (!rebased) return std::unexpected(rebased.error());
  auto row = *rebased;
  row.State = "verified";
  row.Phase = "watching";
  row.Running = false;
  row.Error.clear();
  auto stored = persistAndEnqueue(run, row);
  if (!stored) return std::unexpected(stored.error());
  base::Log("verify-watch")
      .Info("worktree.rebaseline", {{"kind", "worktree"},
                                    {"root", run.WorkDir},
                                    {"run", run.ID},
                                    {"head", stored->BaseRevision}});
  emit(*stored);
  return base::Ok();
}

}  // namespace tessivane::services
