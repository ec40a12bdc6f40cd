#include "services/verification/verify_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "services/app_neighbours.h"
#include "services/verification/verify_corpus.h"
#include "services/verification/verify_stats.h"

namespace tessivane::services {
namespace {

class verifyStatusOverService : public VerifyStatusService {
 public:
  explicit verifyStatusOverService(std::shared_ptr<VerifyService> svc) : svc_(std::move(svc)) {}

  base::Result<std::string> activeProjectRoot(const base::Context& ctx) override {
    ASSIGN_OR_RETURN(auto p, svc_->active(ctx));
    return p.RootPath;
  }
  base::Result<VerifyStatusStats> Stats(const base::Context& ctx) override {
    ASSIGN_OR_RETURN(auto stats, svc_->Stats(ctx));
    return VerifyStatusStats{stats.Phase, stats.Revision};
  }
  base::Result<std::vector<FunctionState>> FunctionStates(const base::Context& ctx) override {
    return svc_->FunctionStates(ctx);
  }

 private:
  std::shared_ptr<VerifyService> svc_;
};

}  // namespace

std::shared_ptr<VerifyStatusService> NewVerifyStatusService(std::shared_ptr<VerifyService> svc) {
  if (!svc) return nullptr;
  return std::make_shared<verifyStatusOverService>(std::move(svc));
}

namespace {

bool securityCategory(std::string_view c) {
  static const std::set<std::string_view> cats = {
      "security",       "authorization",  "injection", "memory_safety",
      "pointer_safety", "data_integrity", "data_loss"};
  return cats.contains(c);
}

bool isWorkspace(const ActiveProject& p) {
  return p.Workspace.has_value();
}

}  // namespace

VerifyService::VerifyService(std::shared_ptr<Orchestrator> orchestrator,
                             std::shared_ptr<data::VerifyFunctionsRepo> functions,
                             ProjectResolver resolver)
    : orchestrator_(std::move(orchestrator)), functions_(std::move(functions)) {
  if (resolver)
    resolver_ = [resolver =
                     std::move(resolver)](std::string_view window) -> base::Result<ActiveProject> {
      auto root = resolver(WithWindowName(base::Context::Background(), window));
      if (!root) return base::Fail(root.error());
      return ActiveProject{.RootPath = *root};
    };
}

VerifyService::VerifyService(std::shared_ptr<Orchestrator> orchestrator,
                             std::shared_ptr<data::VerifyFunctionsRepo> functions,
                             std::shared_ptr<data::VerifyWorkspaceRepo> workspaces,
                             std::shared_ptr<WorkspaceVerifyControl> workspaceVerify,
                             WindowProjectResolver resolver)
    : orchestrator_(std::move(orchestrator)),
      functions_(std::move(functions)),
      workspaces_(std::move(workspaces)),
      workspaceVerify_(std::move(workspaceVerify)),
      resolver_(std::move(resolver)) {}

base::Result<ActiveProject> VerifyService::active(const base::Context& ctx) const {
  if (!resolver_) return base::Fail("project resolver not wired");
  return resolver_(WindowNameFromContext(ctx));
}

base::Result<services::Stats> VerifyService::statsFor(std::string_view root) const {
  if (orchestrator_) return orchestrator_->SnapshotResult(root);
  if (functions_) {
    auto snap = functions_->Snapshot(root);
    if (!snap) return base::Fail(snap.error());
    return statsFromVerifySnapshot(root, *snap);
  }
  services::Stats s;
  s.ProjectRoot = std::string(root);
  s.Phase = "idle";
  s.PhaseLabel = "Verification idle";
  return s;
}

services::Stats missingWorkspaceStats(std::string_view root, const WorkspaceContext& w) {
  std::string word = "removed";
  const std::string path(base::TrimSpace(w.WorktreePath));
  if (!path.empty()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) word = "untracked";
    } else if (errno != ENOENT && errno != ENOTDIR) {
      word = "untracked";
    }
  }
  services::Stats s;
  s.ProjectRoot = std::string(root);
  s.Status = s.Phase = s.PhaseLabel = word;
  return s;
}

services::Stats withVerifyScope(services::Stats s, const ActiveProject& p) {
  if (!p.Workspace) {
    s.ScopeKind = "project";
    return s;
  }
  s.ScopeKind = "agent";
  std::string who(base::TrimSpace(p.Workspace->AgentTitle));
  if (who.empty()) who = std::string(base::TrimSpace(p.Workspace->AgentID));
  if (who.empty()) who = "Agent";
  s.ScopeLabel = "Agent: " + who;
  return s;
}

base::Result<services::Stats> VerifyService::workspaceStats(const ActiveProject& p) const {
  const std::string& root = p.RootPath;
  if (!workspaces_ || !p.Workspace) {
    services::Stats s;
    s.ProjectRoot = root;
    s.Phase = "idle";
    s.PhaseLabel = "Verification idle";
    return s;
  }
  auto found = workspaces_->GetByAgentRun(root, p.Workspace->AgentRunID);
  if (!found) return base::Fail(found.error());
  if (!found->second) return missingWorkspaceStats(root, *p.Workspace);
  const auto& row = found->first;
  auto symbols = workspaces_->ListSymbols(root, row.WorkspaceID);
  if (!symbols) return base::Fail(symbols.error());
  services::Stats s;
  s.ProjectRoot = root;
  s.Revision = s.Generation = row.LocalGeneration;
  s.Status = row.State;
  s.Phase = s.PhaseLabel = row.Phase;
  s.Running = row.Running;
  s.Total = s.FilesProcessed = static_cast<int64_t>(symbols->size());
  s.LastValidatedAt = row.CompletedAt;
  if (row.Running) {
    if (!workspaceVerify_ || workspaceVerify_->workspacePassLive(root, p.Workspace->AgentRunID)) {
      s.PassKind = "functions";
    } else {
      s.Running = false;
      s.Status = "incomplete";
      s.Phase = s.PhaseLabel = "interrupted";
    }
  }
  for (const auto& sym : *symbols) {
    if (sym.State == "clean")
      ++s.Clean;
    else if (sym.State == "failed")
      ++s.Failed;
    else if (sym.State == "warning")
      ++s.Warning;
    else if (sym.State == "pending_eval")
      ++s.PendingEval;
    else if (sym.State == "pending_extraction")
      ++s.PendingExtraction;
    else
      ++s.Unknown;
    if ((sym.State == "failed" || sym.State == "warning") && securityCategory(sym.PrimaryCategory))
      ++s.Security;
    s.RulesTotal += sym.RulesTotal;
    s.RulesFailing += sym.RulesFailing;
    s.RulesWarnings += sym.RulesWarnings;
  }
  return s;
}

base::Result<services::Stats> VerifyService::Scan(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (isWorkspace(p)) {
    if (!workspaceVerify_) return base::Fail("worktree verification is unavailable");
    if (auto st = workspaceVerify_->scheduleWorkspaceRetry(p.RootPath, p.Workspace->AgentRunID,
                                                           p.Workspace->WorktreePath);
        !st)
      return base::Fail(st.error());
    auto s = workspaceStats(p);
    if (!s) return base::Fail(s.error());
    return withVerifyScope(*s, p);
  }
  if (orchestrator_)
    if (auto st = orchestrator_->schedule(p.RootPath, std::nullopt, true,
                                          ActivityCause{.Trigger = "requested"});
        !st)
      return base::Fail(st.error());
  return statsFor(p.RootPath);
}

base::Result<services::Stats> VerifyService::CancelScan(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (isWorkspace(p)) {
    if (!workspaceVerify_) return base::Fail("worktree verification is unavailable");
    if (auto st =
            workspaceVerify_->cancelWorkspaceVerification(p.RootPath, p.Workspace->AgentRunID);
        !st)
      return base::Fail(st.error());
    auto s = workspaceStats(p);
    if (!s) return base::Fail(s.error());
    return withVerifyScope(*s, p);
  }
  if (orchestrator_) orchestrator_->CancelRoot(p.RootPath);
  auto s = statsFor(p.RootPath);
  if (!s) return base::Fail(s.error());
  return withVerifyScope(*s, p);
}

base::Result<services::Stats> VerifyService::ScanFile(const base::Context& ctx,
                                                      std::string_view path) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (isWorkspace(p)) return workspaceStats(p);
  if (orchestrator_) {
    auto prepared = prepareVerifyFile(p.RootPath, path);
    if (!prepared) return base::Fail(prepared.error());
    if (auto st = orchestrator_->ScheduleFile(p.RootPath, prepared->rel, prepared->bytes); !st)
      return base::Fail(st.error());
  }
  return statsFor(p.RootPath);
}

base::Result<services::Stats> VerifyService::Stats(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  auto s = isWorkspace(p) ? workspaceStats(p) : statsFor(p.RootPath);
  if (!s) return base::Fail(s.error());
  return withVerifyScope(*s, p);
}

std::vector<FunctionState> functionStates(const std::vector<data::VerifyFunction>& rows) {
  std::vector<FunctionState> out;
  out.reserve(rows.size());
  for (const auto& f : rows) {
    FunctionState s;
    s.SymbolID = f.SymbolID;
    s.File = f.FilePath;
    s.Name = f.Name;
    s.QualifiedName = f.QualifiedName;
    s.Line = f.LineStart;
    s.EndLine = f.LineEnd;
    s.State = f.State;
    s.Reason = f.Reason;
    s.Time = f.Complexity;
    s.RulesTotal = f.RulesTotal;
    s.RulesFailing = f.RulesFailing;
    s.RulesBlocking = f.RulesBlocking;
    s.RulesWarnings = f.RulesWarnings;
    s.Severity = f.Severity;
    s.RiskScore = f.RiskScore;
    s.PrimaryCategory = f.PrimaryCategory;
    s.Placeholder = data::EffectivePlaceholder(f.PlaceholderClass, f.PlaceholderOverride).first;
    s.PlaceholderEvidence = f.PlaceholderEvidence;
    s.PlaceholderOverride = f.PlaceholderOverride;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<FunctionState> workspaceFunctionStates(
    const std::vector<data::VerifyWorkspaceSymbol>& symbols, const std::set<std::string>& hashed) {
  std::vector<FunctionState> out;
  out.reserve(symbols.size());
  for (const auto& r : symbols) {
    FunctionState s;
    s.SymbolID = r.SymbolID;
    s.File = r.FilePath;
    s.Name = r.Name;
    s.QualifiedName = r.QualifiedName;
    s.Line = r.LineStart;
    s.EndLine = r.LineEnd;
    s.State = r.State;
    s.Reason = r.Reason;
    s.Time = r.Complexity;
    s.RulesTotal = r.RulesTotal;
    s.RulesFailing = r.RulesFailing;
    s.RulesBlocking = r.RulesBlocking;
    s.RulesWarnings = r.RulesWarnings;
    s.Severity = r.Severity;
    s.RiskScore = r.RiskScore;
    s.PrimaryCategory = r.PrimaryCategory;
    s.Changed = !r.CodeHash.empty() || (r.State == "unknown" && hashed.contains(r.FilePath));
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::set<std::string>> hashedWorkspaceFiles(const data::VerifyWorkspaceRepo* repo,
                                                         std::string_view root,
                                                         std::string_view workspaceID) {
  std::set<std::string> out;
  if (!repo) return out;
  auto files = repo->ListFiles(root, workspaceID);
  if (!files) return base::Fail(files.error());
  for (const auto& f : *files)
    if (!f.Deleted && !f.FilePath.empty()) out.insert(f.FilePath);
  return out;
}

base::Result<std::vector<data::VerifyWorkspaceSymbol>> VerifyService::workspaceRows(
    const ActiveProject& p, std::string* workspaceID) const {
  std::vector<data::VerifyWorkspaceSymbol> none;
  if (!workspaces_ || !p.Workspace) return none;
  auto found = workspaces_->GetByAgentRun(p.RootPath, p.Workspace->AgentRunID);
  if (!found) return base::Fail(found.error());
  if (!found->second) return none;
  if (workspaceID) *workspaceID = found->first.WorkspaceID;
  return workspaces_->ListSymbols(p.RootPath, found->first.WorkspaceID);
}

base::Result<std::vector<FunctionState>> VerifyService::workspaceOverlayStates(
    const ActiveProject& p) const {
  std::string id;
  auto rows = workspaceRows(p, &id);
  if (!rows) return base::Fail(rows.error());
  std::set<std::string> hashed;
  if (!id.empty()) {
    auto h = hashedWorkspaceFiles(workspaces_.get(), p.RootPath, id);
    if (!h) return base::Fail(h.error());
    hashed = std::move(*h);
  }
  return workspaceFunctionStates(*rows, hashed);
}

base::Result<std::vector<FunctionState>> VerifyService::FunctionStates(
    const base::Context& ctx) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (isWorkspace(p)) return workspaceOverlayStates(p);
  if (!functions_) return std::vector<FunctionState>{};
  auto rows = functions_->ListForRoot(p.RootPath);
  if (!rows) return base::Fail(rows.error());
  return functionStates(*rows);
}

base::Result<std::vector<FunctionState>> VerifyService::FileStates(const base::Context& ctx,
                                                                   std::string_view path) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (isWorkspace(p)) {
    auto all = workspaceOverlayStates(p);
    if (!all) return base::Fail(all.error());
    std::vector<FunctionState> out;
    for (auto& s : *all)
      if (s.File == path) out.push_back(std::move(s));
    return out;
  }
  if (!functions_) return std::vector<FunctionState>{};
  auto rows = functions_->ListForFile(p.RootPath, path);
  if (!rows) return base::Fail(rows.error());
  return functionStates(*rows);
}

std::pair<std::vector<FunctionState>, int64_t> pagedFunctionStates(
    const std::vector<FunctionState>& states, std::string_view filter, std::string_view query,
    int64_t page, int64_t size) {
  const std::string q = base::ToLower(base::TrimSpace(query));
  std::vector<const FunctionState*> kept;
  for (const auto& s : states) {
    bool match;
    if (filter.empty() || filter == "all")
      match = true;
    else if (filter == "pending")
      match = s.State == "pending_extraction" || s.State == "pending_eval" || s.State == "unknown";
    else if (filter == "security")
      match = (s.State == "failed" || s.State == "warning") && securityCategory(s.PrimaryCategory);
    else
      match = s.State == filter;
    if (!match) continue;
    if (!q.empty() && base::ToLower(s.Name).find(q) == std::string::npos &&
        base::ToLower(s.QualifiedName).find(q) == std::string::npos &&
        base::ToLower(s.File).find(q) == std::string::npos)
      continue;
    kept.push_back(&s);
  }
  const int64_t total = static_cast<int64_t>(kept.size());
  const int64_t start = std::min((page - 1) * size, total);
  const int64_t end = std::min(start + size, total);
  std::vector<FunctionState> out;
  for (int64_t i = start; i < end; ++i) out.push_back(*kept[static_cast<size_t>(i)]);
  return {std::move(out), total};
}

base::Result<VerifyService::Page> VerifyService::FunctionStatesPaged(const base::Context& ctx,
                                                                     std::string_view filter,
                                                                     std::string_view query,
                                                                     int64_t page,
                                                                     int64_t size) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  if (size <= 0) size = 50;
  if (size > 500) size = 500;
  if (page <= 0) page = 1;
  if (isWorkspace(p)) {
    auto all = workspaceOverlayStates(p);
    if (!all) return base::Fail(all.error());
    auto [states, total] = pagedFunctionStates(*all, filter, query, page, size);
    return Page{std::move(states), total};
  }
  if (!functions_) return Page{};
  auto rows = functions_->ListForRootPaged(p.RootPath, filter, query, (page - 1) * size, size);
  if (!rows) return base::Fail(rows.error());
  return Page{functionStates(rows->Functions), rows->Total};
}

base::Result<std::pair<std::string, std::shared_ptr<data::VerifyPlaceholderOverridesRepo>>>
VerifyService::placeholderStore(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(ActiveProject p, active(ctx));
  auto svc = orchestrator_ ? orchestrator_->contractChecksService() : nullptr;
  if (!svc) return base::Fail("verify: rules service not wired");
  auto repo = svc->placeholderOverridesRepo();
  if (!repo) return base::Fail("verify: placeholder overrides are not available");
  return std::pair{p.RootPath, std::move(repo)};
}

base::Result<std::string> readConfinedProjectFile(std::string_view root, std::string_view path) {
  const std::string q = base::Quote(path);
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty() || base::filepath::IsAbs(trimmed))
    return base::Fail("path must be project-relative: " + q);
  const std::string clean = base::filepath::Clean(trimmed);
  if (clean == "." || clean == ".." || clean.starts_with("../"))
    return base::Fail("path escapes project: " + q);
  auto absRoot = base::filepath::Abs(root);
  if (!absRoot) return base::Fail(absRoot.error());
  auto realRoot = base::filepath::EvalSymlinks(base::filepath::Clean(*absRoot));
  if (!realRoot) return base::Fail(realRoot.error());
  auto realFull = base::filepath::EvalSymlinks(base::filepath::Join(*realRoot, clean));
  if (!realFull) return base::Fail(realFull.error());
  if (!verifyPathWithin(*realRoot, *realFull)) return base::Fail("symlink escapes project: " + q);
  return base::ReadFile(*realFull);
}

void VerifyService::reverifyAfterOverride(std::string_view root, std::string_view path) const {
  if (!orchestrator_ || base::TrimSpace(path).empty()) return;
  auto bytes = readConfinedProjectFile(root, path);
  if (!bytes) {
    base::LogLine("[verify] placeholder override: re-read " + std::string(path) + ": " +
                  bytes.error().message());
    return;
  }
  if (auto st = orchestrator_->ReverifyFile(root, path, *bytes); !st)
    base::LogLine("[verify] placeholder override: re-verify " + std::string(path) + ": " +
                  st.error().message());
}

base::Status VerifyService::SetPlaceholderOverride(
    const base::Context& ctx, std::string_view symbolID, std::string_view filePath,
    std::string_view qualifiedName, std::string_view verdict, std::string_view note) const {
  if (base::TrimSpace(symbolID).empty()) return base::Fail("verify: symbol id required");
  const std::string v(base::TrimSpace(verdict));
  if (v != data::kPlaceholderVerdictImplemented && v != data::kPlaceholderVerdictPlaceholder)
    return base::Fail("verify: invalid placeholder verdict " + base::Quote(verdict));
  ASSIGN_OR_RETURN(auto store, placeholderStore(ctx));
  data::PlaceholderOverride o;
  o.SymbolID = std::string(symbolID);
  o.FilePath = std::string(filePath);
  o.QualifiedName = std::string(qualifiedName);
  o.Verdict = v;
  o.Note = std::string(note);
  if (auto st = store.second->Set(store.first, o); !st) return st;
  reverifyAfterOverride(store.first, filePath);
  return base::Ok();
}

base::Status VerifyService::ClearPlaceholderOverride(const base::Context& ctx,
                                                     std::string_view symbolID,
                                                     std::string_view filePath) const {
  if (base::TrimSpace(symbolID).empty()) return base::Fail("verify: symbol id required");
  ASSIGN_OR_RETURN(auto store, placeholderStore(ctx));
  if (auto st = store.second->Clear(store.first, symbolID); !st) return st;
  reverifyAfterOverride(store.first, filePath);
  return base::Ok();
}

}  // namespace tessivane::services
