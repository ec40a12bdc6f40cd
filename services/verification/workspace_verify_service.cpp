#include "services/verification/workspace_verify_service.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cloudsync/verify_sync.h"
#include "internal/gitexec/gitexec.h"
#include "internal/indexwatch/index_watcher.h"
#include "internal/verifywatch/verifywatch.h"
#include "services/app_neighbours.h"
#include "services/verification/verify_corpus.h"
#include "services/verification/workspace_fixed_on_main.h"
#include "services/verification/workspace_verify_paths.h"
#include "services/verify_signer.h"

namespace tessivane::services {

const base::Error& ErrAgentWorktreeMissing() {
  static const base::Error err = base::Error::Sentinel("agent worktree is missing");
  return err;
}

workspaceVerifyAnalysis materializeWorkspaceAnalysis(std::string_view runID,
                                                     const std::vector<std::string>& paths,
                                                     const std::set<std::string>& prepared,
                                                     const std::vector<funcOutcome>& outcomes,
                                                     const verify::attest::Signer* signer,
                                                     const indexer::Snapshot* snapshot) {
  workspaceVerifyAnalysis out;
  std::map<std::string, data::VerifyWorkspaceSymbol> byID;
  for (const auto& o : outcomes) {
    auto join = joinSymbolAt(symbolsInFile(o.filePath, snapshot), o.name, o.start);
    if (!join.ok) continue;
    auto sum = summaryWithEnforcedRules(o, join.id, o.filePath, false, o.rules);
    data::VerifyWorkspaceSymbol s;
    s.SymbolID = join.id;
    s.FilePath = o.filePath;
    s.CodeHash = o.codeHash;
    s.ContractInputHash = o.contractInput;
    s.ContractHash = o.contractHash;
    s.NodeHash = o.nodeHash;
    s.State = sum.State;
    s.Name = sum.Name;
    s.QualifiedName = sum.QualifiedName;
    s.LineStart = sum.LineStart;
    s.LineEnd = sum.LineEnd;
    s.Complexity = sum.Complexity;
    s.RulesTotal = sum.RulesTotal;
    s.RulesFailing = sum.RulesFailing;
    s.RulesBlocking = sum.RulesBlocking;
    s.RulesWarnings = sum.RulesWarnings;
    s.Severity = sum.Severity;
    s.RiskScore = sum.RiskScore;
    s.PrimaryCategory = sum.PrimaryCategory;
    s.Reason = sum.Reason;
    if (o.contractHit) ++out.contractHits;
    if (o.verdictHit) ++out.verdictHits;
    byID[s.SymbolID] = std::move(s);
  }
  for (const auto& p : paths) {
    if (!prepared.contains(p) || !snapshot) continue;
    auto it = snapshot->SymbolsByFile.find(p);
    if (it == snapshot->SymbolsByFile.end()) continue;
    for (const auto& rec : it->second) {
      if (byID.contains(rec.SymbolID)) continue;
      const auto& kind = rec.Kind;
      if (kind == "type" || kind == "module" || kind == "constant" || kind == "interface") continue;
      data::VerifyWorkspaceSymbol s;
      s.SymbolID = rec.SymbolID;
      s.FilePath = p;
      s.State = "unknown";
      s.Name = s.QualifiedName = rec.Name;
      s.LineStart = rec.LineStart;
      s.LineEnd = rec.LineEnd;
      s.Reason = "verification result could not be joined to the indexed function";
      byID[s.SymbolID] = std::move(s);
    }
  }
  for (auto& [_, s] : byID) {
    if (signer) signWorkspaceSymbol(runID, s, *signer);
    out.symbols.push_back(std::move(s));
  }
  std::sort(out.symbols.begin(), out.symbols.end(), [](const auto& a, const auto& b) {
    return std::tie(a.FilePath, a.SymbolID) < std::tie(b.FilePath, b.SymbolID);
  });
  return out;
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

workspaceVerifySession::~workspaceVerifySession() = default;

namespace {

// One verify-watch event of the run's worktree. "trigger" and "err" fill their own members; the
// other fields keep their type (counts as numbers, flags as booleans).
void logWatch(std::string_view event, const PluginRun& run,
              std::initializer_list<base::LogField> extra,
              const std::vector<std::string>& paths = {}) {
  verifywatch::Event ev;
  ev.Event = std::string(event);
  ev.Kind = "worktree";
  ev.Root = run.WorkDir;
  ev.RunID = run.ID;
  ev.Paths = paths;
  base::Json fields = base::Json::object();
  for (const auto& f : extra) {
    if (f.key == "trigger") {
      ev.Trigger = f.value;
    } else if (f.key == "err") {
      ev.Err = f.value;
    } else if (f.value == "true" || f.value == "false") {
      fields[f.key] = f.value == "true";
    } else if (!f.value.empty() && f.value.find_first_not_of("0123456789") == std::string::npos) {
      fields[f.key] = std::stoll(f.value);
    } else {
      fields[f.key] = f.value;
    }
  }
  if (!fields.empty()) ev.Fields = std::move(fields);
  verifywatch::Emit(std::move(ev));
}

bool runUsable(const PluginRun& run) {
  return run.Kind == "agent" && !run.ProjectRoot.empty() && !run.WorkDir.empty();
}

}  // namespace

base::OrderedJson ToJson(const AgentWorkspaceVerifySnapshot& s) {
  base::OrderedJson out = base::OrderedJson::object();
  out["workspace"] = data::ToJson(s.Workspace);
  out["delta"] = base::OrderedJson{{"passing", s.Delta.Passing},
                                   {"warnings", s.Delta.Warnings},
                                   {"failed", s.Delta.Failed},
                                   {"pending", s.Delta.Pending},
                                   {"needsReview", s.Delta.NeedsReview}};
  out["rules"] = base::OrderedJson{{"verified", s.Rules.Verified}, {"failing", s.Rules.Failing},
                                   {"warnings", s.Rules.Warnings}, {"unchecked", s.Rules.Unchecked},
                                   {"added", s.Rules.Added},       {"tracked", s.Rules.Tracked}};
  return out;
}

base::Result<std::string> WorkspaceVerifyService::activeRoot(const base::Context& ctx) const {
  if (!resolver_) return std::unexpected(base::Error("project resolver not wired"));
  return resolver_(ctx);
}

base::Result<AgentWorkspaceVerifySnapshot> WorkspaceVerifyService::GetForAgentRun(
    const base::Context& ctx, std::string_view runID) {
  if (!workspaces_) return AgentWorkspaceVerifySnapshot{};
  auto root = activeRoot(ctx);
  if (!root) return std::unexpected(root.error());
  return snapshotForRun(*root, runID);
}

base::Result<AgentWorkspaceVerifySnapshot> WorkspaceVerifyService::snapshotForRun(
    std::string_view root, std::string_view runID) {
  auto id = std::string(base::TrimSpace(runID));
  auto got = workspaces_->GetByAgentRun(root, id);
  if (!got) return std::unexpected(got.error());
  if (!got->second) return AgentWorkspaceVerifySnapshot{};
  auto row = got->first;
  if (!session(runID) && !row.WorktreePath.empty()) {
    PluginRun run{.ID = std::string(runID),
                  .Kind = "agent",
                  .ProjectRoot = std::string(root),
                  .WorkDir = row.WorktreePath};
    if (attachSession(base::Context::Background(), true, run)) {
      (void)CatchUpWorkspace(base::Context::Background(), "strip", run);
      if (auto again = workspaces_->GetByAgentRun(root, id); again && again->second)
        row = again->first;
    }
  }
  AgentWorkspaceVerifySnapshot snap;
  snap.Delta = row.Delta();
  snap.Rules = ruleLedgerForWorkspace(root, row.WorkspaceID);
  snap.Workspace = std::move(row);
  return snap;
}

base::Result<std::vector<FunctionState>> WorkspaceVerifyService::FunctionStatesForAgentRun(
    const base::Context& ctx, std::string_view runID) {
  if (!workspaces_) return std::vector<FunctionState>{};
  auto root = activeRoot(ctx);
  if (!root) return std::unexpected(root.error());
  auto got = workspaces_->GetByAgentRun(*root, base::TrimSpace(runID));
  if (!got) return std::unexpected(got.error());
  if (!got->second) return std::vector<FunctionState>{};
  auto symbols = workspaces_->ListSymbols(*root, got->first.WorkspaceID);
  if (!symbols) return std::unexpected(symbols.error());
  auto hashed = hashedWorkspaceFiles(workspaces_.get(), *root, got->first.WorkspaceID);
  if (!hashed) return std::unexpected(hashed.error());
  auto states = workspaceFunctionStates(*symbols, *hashed);
  annotateFixedOnMain(checks_.get(), *root, *symbols, states);
  return states;
}

WorkspaceVerifyService::WorkspaceVerifyService(
    std::shared_ptr<data::VerifyWorkspaceRepo> workspaces, std::shared_ptr<indexer::Pool> indexes,
    std::shared_ptr<Orchestrator> orch)
    : workspaces_(std::move(workspaces)), indexes_(std::move(indexes)), orch_(std::move(orch)) {
  analyze = [this](const base::Context& ctx, const PluginRun& run, indexer::Indexer* ix,
                   const std::vector<std::string>& paths) {
    return analyzeAffected(ctx, run, ix, paths);
  };
}

WorkspaceVerifyService::~WorkspaceVerifyService() {
  cancelAllPasses();
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins
  std::map<std::string, std::shared_ptr<workspaceVerifySession>, std::less<>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(sessions_);
  }
  for (auto& [_, s] : taken) {
    if (s->watcher) s->watcher->Stop();
    s->cancel();
  }
}

void WorkspaceVerifyService::SetIndexedHook(IndexedHook hook) {
  std::unique_lock lock(mu_);
  indexedHook_ = std::move(hook);
}

std::shared_ptr<workspaceVerifySession> WorkspaceVerifyService::session(
    std::string_view runID) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(runID);
  return it == sessions_.end() ? nullptr : it->second;
}

void WorkspaceVerifyService::stopSession(std::string_view runID,
                                         const workspaceVerifySession* only) {
  if (!only) cancelPasses(runID);
  std::shared_ptr<workspaceVerifySession> s;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(runID);
    if (it == sessions_.end() || (only && it->second.get() != only)) return;
    s = it->second;
    sessions_.erase(it);
  }
  if (only) cancelPasses(runID);
  if (s->watcher) s->watcher->Stop();
  s->cancel();
  if (indexes_) indexes_->Remove(s->run.WorkDir);
}

base::Status WorkspaceVerifyService::attachSession(const base::Context&, bool publish,
                                                   const PluginRun& run) {
  if (!workspaces_ || !indexes_ || !runUsable(run)) return base::Ok();
  std::error_code ec;
  if (!std::filesystem::is_directory(run.WorkDir, ec)) {
    logWatch("worktree.missing", run, {{"err", "agent worktree is missing"}});
    return std::unexpected(base::Wrap(ErrAgentWorktreeMissing(), run.WorkDir));
  }
  if (session(run.ID)) return base::Ok();
  indexer::SnapshotPtr snap = indexes_->ForRoot(run.ProjectRoot)->Current();
  if (!snap) snap = std::make_shared<const indexer::Snapshot>();
  auto s = std::make_shared<workspaceVerifySession>();
  s->run = run;
  s->ix = indexes_->ForRootSeeded(run.WorkDir, snap);
  std::tie(s->ctx, s->cancel) = base::Context::WithCancel(base::Context::Background());
  s->watcher = std::make_unique<indexwatch::indexWatcher>();
  s->watcher->ix = s->ix;
  s->watcher->root = run.WorkDir;
  s->watcher->kind = "worktree";
  s->watcher->runID = run.ID;
  std::weak_ptr<workspaceVerifySession> weak = s;
  s->watcher->rebuild = [weak](const std::vector<std::string>& paths) -> base::Status {
    auto live = weak.lock();
    if (!live) return base::Ok();
    return live->ix->RebuildPaths(paths);
  };
  s->watcher->onRebuilt = [this, weak](const std::string&, const std::vector<std::string>& paths) {
    auto live = weak.lock();
    if (!live || live->ctx.Done()) return;
    verifyIndexed(live->ctx, live, paths);
  };
  std::shared_ptr<workspaceVerifySession> replaced;
  {
    std::unique_lock lock(mu_);
    auto& slot = sessions_[run.ID];
    replaced = slot;
    slot = s;
  }
  if (replaced) {
    if (replaced->watcher) replaced->watcher->Stop();
    replaced->cancel();
  }
  filewatch::Options opts;
  opts.SkipDir = [](std::string_view rel) {
    auto name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    return verifySkipDir(name) || name.starts_with(".");
  };
  // After a failure this attach ends its own session, and the run's stored session only while
  // that is still its own: a racing attach of the run may have replaced it.
  auto abandon = [&](base::Error err) -> base::Status {
    stopSession(run.ID, s.get());
    s->watcher->Stop();
    s->cancel();
    return std::unexpected(std::move(err));
  };
  if (auto st = s->watcher->Start(run.WorkDir, opts); !st) {
    return abandon(base::Wrap(st.error(), "watch agent Verify workspace"));
  }
  if (session(run.ID) != s) {
    // Replaced while its watcher started: the other attach's session stays and this one's watcher
    // stops here, before the session is let go (its own watcher task must never release it last).
    s->watcher->Stop();
    s->cancel();
    return base::Ok();
  }
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got) return abandon(got.error());
  if (!got->second) return abandon(base::Error("this agent has no isolated worktree to attach"));
  if (publish) {
    auto row = got->first;
    row.State = "verified";
    row.Phase = "watching";
    row.Running = false;
    auto stored = persistAndEnqueue(run, row);
    if (!stored) return abandon(stored.error());
    emit(*stored);
  }
  return base::Ok();
}

base::Status WorkspaceVerifyService::CatchUpWorkspace(const base::Context& ctx,
                                                      std::string_view reason,
                                                      const PluginRun& run) {
  auto s = session(run.ID);
  if (!s) {
    if (auto st = attachSession(ctx, true, run); !st) return st;
    s = session(run.ID);
    if (!s) {
      return std::unexpected(base::Error("could not start the verify watcher for this worktree"));
    }
  }
  return catchUpSession(ctx, s, reason);
}

base::Status WorkspaceVerifyService::catchUpSession(
    const base::Context& ctx, const std::shared_ptr<workspaceVerifySession>& s,
    std::string_view reason) {
  if (!s) return base::Ok();
  auto pass = beginPass(ctx, s->run.ID);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{pass.done};
  if (auto err = pass.ctx.Err()) return std::unexpected(*err);
  const auto& run = s->run;
  bool force = reason == "button";
  if (force) {
    if (auto st = markWorkspaceVerifying(run); !st) return st;
  }
  std::vector<std::vector<std::string>> lists{
      workspaceChangedFiles(pass.ctx, run.WorkDir, run.ProjectRoot), unsettledHashedFiles(run)};
  if (force) lists.push_back(hashedFilePaths(run));
  auto paths = unionVerifyPaths(lists);
  logWatch("index.catchup", run,
           {{"trigger", reason}, {"count", static_cast<int64_t>(paths.size())}, {"force", force}},
           paths);
  if (!paths.empty()) {
    auto rebuilt = s->ix->RebuildPaths(paths);
    logWatch("index.rebuild", run,
             {{"trigger", reason},
              {"ok", bool(rebuilt)},
              {"count", static_cast<int64_t>(paths.size())},
              {"err", rebuilt ? std::string() : rebuilt.error().message()}},
             paths);
    if (!rebuilt) return rebuilt;
    if (auto st = verifyIndexedWorkspace(pass.ctx, s, paths, force); !st) return st;
    if (reason == "strip" || reason == "create" || reason == "restore") {
      IndexedHook hook;
      {
        std::shared_lock lock(mu_);
        hook = indexedHook_;
      }
      if (hook) hook(run.ID, paths);
    }
  }
  return sweepLeftoverWorkspaceEval(s);
}

void WorkspaceVerifyService::verifyIndexed(const base::Context& ctx,
                                           const std::shared_ptr<workspaceVerifySession>& s,
                                           const std::vector<std::string>& paths) {
  (void)verifyIndexedWorkspace(ctx, s, paths, false);
  IndexedHook hook;
  {
    std::shared_lock lock(mu_);
    hook = indexedHook_;
  }
  if (hook && s && !s->run.ID.empty()) hook(s->run.ID, paths);
}

base::Status WorkspaceVerifyService::TrackPluginWorkspace(const base::Context& ctx,
                                                          const PluginRun& run) {
  if (!workspaces_ || !indexes_ || !runUsable(run)) return base::Ok();
  auto pass = beginPass(ctx, run.ID);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{pass.done};
  {
    // Looking for the row and seeding it are one step: a second track of the run racing this one
    // must find the seeded row rather than seed it again over a row already published.
    std::lock_guard seeding(seedMu_);
    auto tracked = HasTrackedPluginWorkspace(pass.ctx, run);
    if (!tracked) return std::unexpected(tracked.error());
    if (!*tracked) {
      if (auto st = seedPluginWorkspace(pass.ctx, run); !st) return st;
    }
  }
  if (auto st = attachSession(pass.ctx, true, run); !st) return st;
  return CatchUpWorkspace(pass.ctx, "create", run);
}

base::Status WorkspaceVerifyService::FinalizePluginWorkspace(const base::Context& ctx,
                                                             const PluginRun& run) {
  auto s = session(run.ID);
  std::error_code ec;
  if (!s && !run.WorkDir.empty() && std::filesystem::is_directory(run.WorkDir, ec)) {
    if (auto st = attachSession(ctx, true, run);
        !st && !base::Is(st.error(), ErrAgentWorktreeMissing()))
      return st;
    s = session(run.ID);
  }
  if (!s) return base::Ok();
  if (s->watcher) s->watcher->Stop();
  if (auto st = catchUpSession(ctx, s, "finalize"); !st) {
    recordError(st.error(), run);
    stopSession(run.ID);
    return st;
  }
  stopSession(run.ID);
  return base::Ok();
}

base::Status WorkspaceVerifyService::ServiceShutdown() {
  cancelAllPasses();
  std::map<std::string, std::shared_ptr<workspaceVerifySession>, std::less<>> taken;
  {
    std::unique_lock lock(mu_);
    taken.swap(sessions_);
  }
  auto [deadline, cancel] =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(8));
  for (auto& [_, s] : taken) {
    (void)catchUpSession(deadline, s, "shutdown");
    if (s->watcher) s->watcher->Stop();
    s->cancel();
    if (indexes_) indexes_->Remove(s->run.WorkDir);
  }
  cancel();
  return base::Ok();
}

std::vector<std::string> WorkspaceVerifyService::hashedFilePaths(const PluginRun& run) const {
  auto set = hashedWorkspaceFiles(workspaces_.get(), run.ProjectRoot, run.ID);
  if (!set) return {};
  return {set->begin(), set->end()};
}

std::vector<std::string> WorkspaceVerifyService::unsettledHashedFiles(const PluginRun& run) const {
  if (!workspaces_) return {};
  auto hashed = hashedWorkspaceFiles(workspaces_.get(), run.ProjectRoot, run.ID);
  if (!hashed || hashed->empty()) return {};
  auto symbols = workspaces_->ListSymbols(run.ProjectRoot, run.ID);
  if (!symbols) return {};
  std::set<std::string> out;
  for (const auto& s : *symbols) {
    if (hashed->contains(s.FilePath) &&
        (s.State == "unknown" || s.State == "pending_eval" || s.State == "pending_extraction"))
      out.insert(s.FilePath);
  }
  return {out.begin(), out.end()};
}

bool WorkspaceVerifyService::hasUnsettledHashedFiles(const std::vector<std::string>& paths,
                                                     const PluginRun& run) const {
  if (!workspaces_ || paths.empty()) return false;
  auto unsettled = unsettledHashedFiles(run);
  for (const auto& p : paths)
    if (std::binary_search(unsettled.begin(), unsettled.end(), p)) return true;
  return false;
}

base::Status WorkspaceVerifyService::sweepLeftoverWorkspaceEval(
    const std::shared_ptr<workspaceVerifySession>& s) {
  if (!workspaces_ || !s || s->run.ProjectRoot.empty() || s->run.ID.empty()) return base::Ok();
  auto row = workspaces_->RefreshInheritedSymbolsFromMain(s->run.ProjectRoot, s->run.ID);
  if (!row) return std::unexpected(row.error());
  emit(*row);
  return base::Ok();
}

base::Status WorkspaceVerifyService::verifyIndexedWorkspace(
    const base::Context& ctx, const std::shared_ptr<workspaceVerifySession>& s,
    const std::vector<std::string>& pathsIn, bool force) {
  if (!s) return base::Ok();
  std::lock_guard sessionLock(s->mu);
  auto pass = beginPass(ctx, s->run.ID);
  struct Done {
    std::function<void()> f;
    ~Done() { f(); }
  } guard{pass.done};
  if (auto err = pass.ctx.Err()) return std::unexpected(*err);
  const PluginRun run = s->run;
  auto paths = staticVerifyPaths(pathsIn);
  if (paths.empty()) return base::Ok();
  auto files = hashWorkspacePaths(run.WorkDir, paths);
  auto n = workspaces_->ApplyFileDelta(run.ProjectRoot, run.ID, files);
  if (!n) {
    recordError(n.error(), run);
    return std::unexpected(n.error());
  }
  if (*n == 0 && !force && !hasUnsettledHashedFiles(paths, run)) return base::Ok();
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got) return std::unexpected(got.error());
  auto row = got->first;
  row.State = "verifying";
  row.Phase = "affected-closure";
  row.Running = true;
  row.Error.clear();
  auto started = workspaces_->UpsertWorkspace(run.ProjectRoot, row);
  if (!started) return std::unexpected(started.error());
  emit(*started);
  auto related = staticVerifyPaths(s->ix->RelatedFiles(paths));
  logWatch("verify.closure", run,
           {{"changed", static_cast<int64_t>(paths.size())},
            {"related", static_cast<int64_t>(related.size())}},
           related);
  logWatch("verify.pipeline", run,
           {{"stage", "start"}, {"files", static_cast<int64_t>(related.size())}}, related);
  auto analysis = analyze(pass.ctx, run, s->ix.get(), related);
  if (!analysis) {
    logWatch("verify.pipeline", run,
             {{"stage", "end"}, {"ok", false}, {"err", analysis.error().message()}});
    recordError(analysis.error(), run);
    return std::unexpected(analysis.error());
  }
  logWatch("verify.pipeline", run,
           {{"stage", "end"},
            {"ok", true},
            {"symbols", static_cast<int64_t>(analysis->symbols.size())}});
  auto replaced =
      workspaces_->ReplaceWorkspaceFileSymbols(run.ProjectRoot, run.ID, related, analysis->symbols);
  if (!replaced) {
    recordError(replaced.error(), run);
    return std::unexpected(replaced.error());
  }
  auto settled = *replaced;
  settled.ContractHits += analysis->contractHits;
  settled.VerdictHits += analysis->verdictHits;
  settled.FilesChanged += *n;
  settled.FunctionsAffected = static_cast<int64_t>(analysis->symbols.size());
  settled.Running = false;
  settled.Phase = "watching";
  settled.Exact = true;
  settled.State = settledState(settled);
  auto stored = persistAndEnqueue(run, settled);
  if (!stored) return std::unexpected(stored.error());
  emit(*stored);
  return base::Ok();
}

base::Result<workspaceVerifyAnalysis> WorkspaceVerifyService::analyzeAffected(
    const base::Context& ctx, const PluginRun& run, indexer::Indexer* ix,
    const std::vector<std::string>& paths) {
  if (!orch_) return std::unexpected(base::Error("workspace Verify orchestrator is unavailable"));
  indexer::SnapshotPtr snap = ix ? ix->Current() : nullptr;
  if (!snap) snap = std::make_shared<const indexer::Snapshot>();
  std::vector<parse::FileSource> sources;
  std::set<std::string> prepared;
  for (const auto& p : paths) {
    auto file = prepareVerifyFile(run.WorkDir, p);
    if (!file) {
      std::error_code ec;
      if (!std::filesystem::exists(std::filesystem::path(run.WorkDir) / p, ec)) continue;
      if (base::Is(file.error(), errVerifyFileExcluded())) continue;
      return std::unexpected(file.error());
    }
    sources.push_back(parse::FileSource{.Path = file->rel, .Src = file->bytes});
    prepared.insert(p);
  }
  auto producer = orch_->producerForWorkspace(run.ProjectRoot, run.WorkDir, snap);
  if (verifyOracleEnabled()) {
    verifyOracleConfig oracle = orch_->currentOracle();
    if (oracle.llm) {
      producer->llm = std::move(oracle.llm);
      producer->modelID = std::move(oracle.modelID);
      producer->oracleConcurrency = orch_->oracleConcurrency();
    }
  }
  auto outcomes = producer->runPipelineSources(ctx, run.ProjectRoot, sources);
  if (!outcomes) return std::unexpected(outcomes.error());
  const verify::attest::Signer* signer = producer->signer ? &*producer->signer : nullptr;
  return materializeWorkspaceAnalysis(run.ID, paths, prepared, *outcomes, signer, snap.get());
}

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
  if (auto events = AppEvents()) {
    base::Json payload = base::Json::object();
    payload["projectRoot"] = row.ProjectRoot;
    payload["agentRunId"] = row.AgentRunID;
    payload["workspaceId"] = row.WorkspaceID;
    payload["generation"] = row.LocalGeneration;
    events->Emit("verify:workspace-updated", {payload});
  }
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
  const bool interrupted =
      base::Is(err, base::ContextCanceled()) || base::Is(err, base::ContextDeadlineExceeded());
  // A cancelled row keeps the reason it was cancelled with.
  if (interrupted && !row.Running && row.Phase == "interrupted") return;
  row.State = "incomplete";
  row.Phase = interrupted ? "interrupted" : "error";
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
  const auto signer =
      signerFor_ ? signerFor_(run.ProjectRoot) : projectSignerForRoot(run.ProjectRoot);
  std::vector<data::VerifyWorkspaceSymbol> withheld;
  if (signer) {
    auto split = cloudsync::PublishableVerifyWorkspaceSymbols(base::TrimSpace(row.WorkspaceID),
                                                              signer->PublicHex(), *symbols);
    *symbols = std::move(split.first);
    withheld = std::move(split.second);
  }
  auto w = row;
  std::tie(w.PatchHash, w.InventoryHash) = data::ComputeVerifyWorkspaceHashes(*files, *symbols);
  w.SyncState = "pending";
  auto stored = workspaces_->UpsertWorkspace(run.ProjectRoot, w);
  if (!stored || !signer) return stored;
  if (!withheld.empty()) {
    std::vector<std::string> paths;
    for (const auto& sym : withheld) paths.push_back(sym.FilePath);
    logWatch("worktree.sync.withheld", run,
             {{"symbols", static_cast<int64_t>(withheld.size())},
              {"generation", stored->LocalGeneration}},
             unionVerifyPaths({paths}));
  }
  const auto snapshot = cloudsync::SignVerifyWorkspaceSnapshot(*files, *symbols, *signer, *stored);
  const auto sync = resultSync_ ? *resultSync_ : outboxResultSync([](std::string_view root) {
    return projectUIDForRoot(root).first;
  });
  enqueueVerifyWorkspaceSync(sync, run.ProjectRoot, snapshot);
  enqueuePendingVerifyCacheSync(sync, run.ProjectRoot, workspaces_.get(), signer);
  return stored;
}

base::Status WorkspaceVerifyService::ForgetPluginWorkspace(const base::Context&,
                                                           const PluginRun& run) {
  stopSession(run.ID);
  logWatch("worktree.forget", run, {});
  if (!workspaces_ || run.ProjectRoot.empty() || run.ID.empty()) return base::Ok();
  if (auto st = workspaces_->DeleteWorkspace(run.ProjectRoot, run.ID); !st) return st;
  data::VerifyWorkspace gone;
  gone.ProjectRoot = run.ProjectRoot;
  gone.WorkspaceID = run.ID;
  gone.AgentRunID = run.ID;
  emit(gone);
  return base::Ok();
}

base::Status WorkspaceVerifyService::scheduleWorkspaceRetry(std::string_view root,
                                                            std::string_view runID,
                                                            std::string_view workDir) {
  if (!workspaces_) return std::unexpected(base::Error("worktree verification is unavailable"));
  auto id = std::string(base::TrimSpace(runID));
  auto got = workspaces_->GetByAgentRun(root, id);
  if (!got) return std::unexpected(got.error());
  const base::Error noWorktree("this agent has no isolated worktree to verify");
  if (!got->second) return std::unexpected(noWorktree);
  auto folder = std::string(base::TrimSpace(got->first.WorktreePath));
  if (folder.empty()) folder = std::string(base::TrimSpace(workDir));
  if (folder.empty()) return std::unexpected(noWorktree);
  PluginRun run{.ID = id, .Kind = "agent", .ProjectRoot = std::string(root), .WorkDir = folder};
  auto pass = beginPass(base::Context::Background(), run.ID);
  auto s = session(run.ID);
  if (!s) {
    if (auto st = attachSession(pass.ctx, false, run); !st) {
      pass.done();
      return st;
    }
    s = session(run.ID);
    if (!s) {
      pass.done();
      return std::unexpected(base::Error("could not start the verify watcher for this worktree"));
    }
  }
  if (auto st = markWorkspaceVerifying(run); !st) {
    pass.done();
    return st;
  }
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back([this, pass, s, run] {
    auto result = catchUpSession(pass.ctx, s, "button");
    settleForcedPass(result, run);
    pass.done();
  });
  return base::Ok();
}

void WorkspaceVerifyService::settleForcedPass(const base::Status& err, const PluginRun& run) {
  auto got = workspaces_->GetByAgentRun(run.ProjectRoot, run.ID);
  if (!got || !got->second || !got->first.Running) return;
  if (!err) {
    recordError(err.error(), run);
    return;
  }
  auto row = got->first;
  row.Running = false;
  row.Phase = "watching";
  row.Error.clear();
  if (row.WorkspaceID.empty()) row.WorkspaceID = run.ID;
  row.State = settledState(row);
  auto stored = persistAndEnqueue(run, row);
  if (!stored) {
    recordError(stored.error(), run);
    return;
  }
  emit(*stored);
}

base::Result<AgentWorkspaceVerifySnapshot> WorkspaceVerifyService::ReindexAgentWorkspace(
    const base::Context& ctx, std::string_view runID) {
  if (!workspaces_) return std::unexpected(base::Error("workspace verify service is unavailable"));
  auto id = std::string(base::TrimSpace(runID));
  if (id.empty()) return std::unexpected(base::Error("run id is required"));
  auto root = activeRoot(ctx);
  if (!root) {
    auto s = session(id);
    if (!s) return std::unexpected(root.error());
    root = s->run.ProjectRoot;
  }
  auto got = workspaces_->GetByAgentRun(*root, id);
  if (!got) return std::unexpected(got.error());
  if (!got->second || got->first.WorktreePath.empty()) {
    return std::unexpected(base::Error("this agent has no isolated worktree to re-index"));
  }
  PluginRun run{
      .ID = id, .Kind = "agent", .ProjectRoot = *root, .WorkDir = got->first.WorktreePath};
  auto result = CatchUpWorkspace(ctx, "button", run);
  settleForcedPass(result, run);
  if (!result) return std::unexpected(result.error());
  return snapshotForRun(*root, id);
}

base::Status WorkspaceVerifyService::cancelWorkspaceVerification(std::string_view root,
                                                                 std::string_view runID) {
  if (!workspaces_) return std::unexpected(base::Error("worktree verification is unavailable"));
  auto id = std::string(base::TrimSpace(runID));
  // The row is marked before the passes end, so that a pass reporting its own cancellation finds
  // it interrupted already and leaves the reason as the user's.
  auto got = workspaces_->GetByAgentRun(root, id);
  if (!got) {
    cancelPasses(id);
    return std::unexpected(got.error());
  }
  if (!got->second) {
    cancelPasses(id);
    return std::unexpected(base::Error("this agent has no isolated worktree to verify"));
  }
  auto row = got->first;
  if (!row.Running) {
    cancelPasses(id);
    return base::Ok();
  }
  row.State = "incomplete";
  row.Phase = "interrupted";
  row.Running = false;
  row.Error = "Verification was cancelled.";
  auto stored = workspaces_->UpsertWorkspace(root, row);
  cancelPasses(id);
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
  verifywatch::Event ev;
  ev.Event = "worktree.rebaseline";
  ev.Kind = "worktree";
  ev.Root = run.WorkDir;
  ev.RunID = run.ID;
  ev.Fields = base::Json{{"head", stored->BaseRevision}};
  verifywatch::Emit(std::move(ev));
  emit(*stored);
  return base::Ok();
}

}  // namespace tessivane::services
