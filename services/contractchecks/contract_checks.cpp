// The service object, its store helpers and its neighbours: roots, saving and syncing rows,
// reading scope sources, the evidence cache, the verifier fleet gate and the write queue.
#include "services/contractchecks/contract_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/analytics/analytics.h"
#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/gitexec/gitexec.h"
#include "internal/paths/folders.h"
#include "internal/semantic/semantic.h"

namespace tessivane::services {
namespace {

// The model of an agent role when the configuration sets one (or the role's recommended model)
// and it resolves; empty otherwise.
std::string roleModel(const guardian::Guardian* g, std::string_view role) {
  if (!g) return "";
  auto cfg = g->GetConfig();
  if (auto it = cfg.AgentModelIDs.find(std::string(role)); it != cfg.AgentModelIDs.end()) {
    std::string id(base::TrimSpace(it->second));
    if (!id.empty() && std::get<2>(cfg.ResolveModel(id))) return id;
  }
  for (const auto& r : guardian::store::AgentModelRoles())
    if (r.ID == role && std::get<2>(cfg.ResolveModel(r.RecommendedModelID)))
      return r.RecommendedModelID;
  return "";
}

}  // namespace

// ---- Neighbours ---------------------------------------------------------------------------------

std::string ModelIDForAgent(const guardian::Guardian* g, std::string_view role) {
  return roleModel(g, role);
}

bool IsStarterRoot(std::string_view root) {
  std::string r(base::TrimSpace(root));
  if (r.empty()) return false;
  auto dir = paths::StarterProjectsDir();
  if (!dir || dir->empty()) return false;
  auto rel = base::filepath::Rel(base::filepath::Clean(*dir), base::filepath::Clean(r));
  return rel && *rel != "." && *rel != ".." && !base::HasPrefix(*rel, "../");
}

base::Result<std::string> runGitOut(const base::Context& ctx, std::string_view dir,
                                    const std::vector<std::string>& args, std::string_view owner) {
  return gitexec::Run(ctx, dir, args, {std::string(owner)});
}

std::string projectKeyFor(std::string_view root) {
  std::string r(base::TrimSpace(root));
  if (r.empty()) return "";
  std::string in = "tessivane/project-key/v1";
  in.push_back('\0');
  in += r;
  return base::Sha256Hex(in).substr(0, 16);
}

void trackEvent(std::string_view event, const base::Json& props) {
  analytics::Track(event, props);
}

// ---- Files beneath a root -----------------------------------------------------------------------

base::Result<std::string> readProjectFile(std::string_view root, std::string_view rel) {
  if (base::TrimSpace(root).empty()) return base::Fail("read project file: no project root");
  std::string r(rel);
  if (r.empty() || base::filepath::IsAbs(r))
    return base::Fail("read project file " + base::Quote(rel) + ": path is not inside the project");
  ASSIGN_OR_RETURN(auto dir, base::ConfinedRoot::Open(root));
  auto opened = dir.OpenAt(r, O_RDONLY);
  if (!opened) {
    // A link that stays inside the project is followed: its target, resolved and relative to
    // the resolved root, is opened again beneath the root without links.
    auto realRoot = base::filepath::EvalSymlinks(root);
    auto realPath = base::filepath::EvalSymlinks(base::filepath::Join(std::string(root), r));
    if (!realRoot || !realPath) return std::unexpected(opened.error());
    auto inside = base::filepath::Rel(*realRoot, *realPath);
    if (!inside || *inside == ".." || base::HasPrefix(*inside, "../") || *inside == r)
      return std::unexpected(opened.error());
    opened = dir.OpenAt(*inside, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
  }
  auto fd = std::move(*opened);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", r, errno));
  if (!S_ISREG(st.st_mode))
    return base::Fail("read project file " + base::Quote(rel) + ": not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxScopeFileBytes)
    return base::Fail("read project file " + base::Quote(rel) + ": oversized (" +
                      std::to_string(st.st_size) + " bytes)");
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", r, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxScopeFileBytes)
      return base::Fail("read project file " + base::Quote(rel) + ": oversized");
  }
  return out;
}

std::string languageForPath(std::string_view path) {
  const auto* def = sourcelang::detail::definitionForPath(path, false);
  if (!def || def->SourceLanguage.empty()) return "unknown";
  return def->SourceLanguage;
}

fileEvidenceCache::Lines fileEvidenceCache::sourceLines(std::string_view file) {
  std::string key(file);
  {
    std::lock_guard lk(mu_);
    if (auto it = lines_.find(key); it != lines_.end()) return it->second;
  }
  Lines l;
  if (auto text = readProjectFile(root_, file); text) {
    l.text = std::move(*text);
    for (auto piece : base::Split(l.text, "\n")) l.lines.emplace_back(piece);
    l.ok = true;
  }
  std::lock_guard lk(mu_);
  return lines_.emplace(key, std::move(l)).first->second;
}

std::vector<core::FunctionDependency> fileEvidenceCache::environmentFor(
    std::string_view path, std::string_view name,
    const std::function<std::vector<core::FunctionDependency>()>& compute) {
  std::string key = std::string(path) + '\0' + std::string(name);
  {
    std::lock_guard lk(mu_);
    if (auto it = envs_.find(key); it != envs_.end()) return it->second;
  }
  auto env = compute();
  std::lock_guard lk(mu_);
  return envs_.emplace(key, std::move(env)).first->second;
}

data::VerifyFunction summarizeExtractedChecks(const std::vector<ContractCheck>& rows,
                                              const data::VerifyFunction& stored) {
  data::VerifyFunction f = stored;
  f.RulesTotal = f.RulesFailing = f.RulesWarnings = f.RulesBlocking = 0;
  for (const auto& r : rows) {
    if (r.Kind != "rule" || !r.Enabled || r.Hidden() || isExtractedIntentSpec(r)) continue;
    ++f.RulesTotal;
    if (r.Status == "failing") {
      ++f.RulesFailing;
      if (r.Blocking) ++f.RulesBlocking;
    } else if (r.Status == "warning") {
      ++f.RulesWarnings;
    }
  }
  return f;
}

void ContractChecksService::syncFunctionRow(std::string_view root,
                                            std::string_view symbolID) const {
  if (!deps_.SyncFunctions || !verifyFns_) return;
  auto fn = verifyFns_->Get(root, symbolID);
  if (fn && fn->Found) deps_.SyncFunctions(root, {fn->Function}, {});
}

void ContractChecksService::emitVerifySnapshotCommitted(std::string_view root,
                                                        const data::VerifySnapshot& snap) const {
  if (deps_.SnapshotCommitted) deps_.SnapshotCommitted(root, snap);
}

// ---- The service --------------------------------------------------------------------------------

ContractChecksService::ContractChecksService(ServiceDeps deps)
    : g_(deps.Guardian), repo_(deps.Repo), verifyFns_(deps.VerifyFns), deps_(std::move(deps)) {}

ContractChecksService::~ContractChecksService() {
  background.Wait();
}

std::string ContractChecksService::projectRoot() const {
  std::lock_guard lk(rootMu);
  return activeRoot;
}

void ContractChecksService::SetActiveRoot(std::string_view root) {
  std::lock_guard lk(rootMu);
  activeRoot = base::filepath::Clean(std::string(base::TrimSpace(root)));
  if (base::TrimSpace(root).empty()) activeRoot.clear();
}

std::string ContractChecksService::modelID() const {
  std::string m = roleModel(g_.get(), "verification");
  return m.empty() ? "tessivane-verifier-level-1" : m;
}

void ContractChecksService::SetPersistedRuleEvalConcurrency(int n) {
  std::unique_lock lk(ruleEvalMu);
  ruleEvalConcurrency = n;
}
void ContractChecksService::SetPersistedRuleEvalObserver(persistedRuleEvalObserver o) {
  std::unique_lock lk(ruleEvalMu);
  ruleEvalObserver = std::move(o);
}
persistedRuleEvalObserver ContractChecksService::persistedRuleEvalHooks() const {
  std::shared_lock lk(ruleEvalMu);
  return ruleEvalObserver;
}

std::shared_ptr<indexer::Indexer> ContractChecksService::indexerForRoot(
    std::string_view root) const {
  if (!deps_.Indexers) return nullptr;
  return deps_.Indexers(root);
}

IndexSnapshotPtr ContractChecksService::snapshotForRoot(std::string_view root) const {
  auto idx = indexerForRoot(root);
  return idx ? idx->Current() : nullptr;
}

std::pair<indexer::core::SymbolRecord, bool> ContractChecksService::liveSymbolIdentity(
    std::string_view root, std::string_view id) const {
  auto snap = snapshotForRoot(root);
  if (!snap) return {{}, false};
  auto it = snap->SymbolByID.find(std::string(id));
  if (it == snap->SymbolByID.end() || it->second.LineStart <= 0) return {{}, false};
  return {it->second, true};
}

void ContractChecksService::emitCheckUpdated(std::string_view root) const {
  if (!deps_.Emit) return;
  std::string r(root);
  if (r.empty()) r = projectRoot();
  base::Json payload = {{"event", "contract-checks:updated"}, {"projectRoot", r}};
  deps_.Emit(payload);
}

void ContractChecksService::pushRuleMutations(const std::vector<ContractCheck>& rows,
                                              const std::vector<std::string>& deleted,
                                              bool flag) const {
  if (deps_.PushRules) deps_.PushRules(rows, deleted, flag);
}

base::Status ContractChecksService::saveAndSync(ContractCheck row) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  if (row.ProjectRoot.empty()) row.ProjectRoot = projectRoot();
  TRY_STATUS(repo_->Save(row));
  pushRuleMutations({row}, {}, true);
  emitCheckUpdated(row.ProjectRoot);
  return base::Ok();
}

base::Result<ContractChecksService::preparedRow> ContractChecksService::prepareDirectVerdictRow(
    ContractCheck row) const {
  if (row.ProjectRoot.empty()) row.ProjectRoot = projectRoot();
  if (row.ProjectRoot.empty()) return base::Fail("contract checks: verdict has no project root");
  std::string now = nowRFC();
  if (row.CreatedAt.empty()) row.CreatedAt = now;
  row.UpdatedAt = now;
  preparedRow out;
  if (row.Source == "extracted" && row.ScopeType == "symbol") {
    auto [live, ok] = liveSymbolIdentity(row.ProjectRoot, row.ScopeID);
    if (ok) {
      row.LineStart = live.LineStart;
      row.LineEnd = live.LineEnd;
      out.live = live;
      out.liveOK = true;
    }
  }
  out.row = std::move(row);
  return out;
}

base::Status ContractChecksService::saveRuleVerdictAndSync(ContractCheck row) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  auto prepared = prepareDirectVerdictRow(std::move(row));
  if (!prepared) return base::Fail("contract checks: service storage unavailable");
  const ContractCheck& r = prepared->row;
  if (r.Source == "extracted" && r.ScopeType == "symbol" && verifyFns_) {
    auto live = prepared->live;
    bool liveOK = prepared->liveOK;
    auto res = repo_->CommitExtractedRuleVerdictAndVerifyState(
        r.ProjectRoot, verifyFns_.get(), r,
        [live, liveOK](const data::VerifyFunction& stored, const std::vector<ContractCheck>& rows) {
          data::VerifyFunction f = summarizeExtractedChecks(rows, stored);
          if (liveOK) {
            f.LineStart = live.LineStart;
            f.LineEnd = live.LineEnd;
          }
          return f;
        });
    if (!res) return std::unexpected(res.error());
    if (res->Applied) {
      pushRuleMutations({r}, {}, false);
      syncFunctionRow(r.ProjectRoot, r.ScopeID);
      emitVerifySnapshotCommitted(r.ProjectRoot, res->Snapshot);
      return base::Ok();
    }
  }
  TRY_STATUS(repo_->Put(r));
  pushRuleMutations({r}, {}, false);
  return base::Ok();
}

base::Status ContractChecksService::Delete(std::string_view root, std::string_view id) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  std::string r(root);
  if (r.empty()) r = projectRoot();
  auto row = repo_->Get(r, id);
  if (!row) return base::Ok();
  TRY_STATUS(repo_->Delete(r, id));
  pushRuleMutations({}, {std::string(id)}, true);
  refreshSidecar(row->ScopeType, row->ScopeID, row->FilePath);
  emitCheckUpdated(r);
  return base::Ok();
}

void ContractChecksService::refreshSidecar(std::string_view scopeType, std::string_view scopeID,
                                           std::string_view filePath) {
  // Older versions wrote the agent-facing rules of a scope into a file beside it; those files are
  // removed whenever a scope's rules change. Removal stays beneath the root and never follows a
  // link.
  std::lock_guard lk(mu);
  std::string root = projectRoot();
  if (root.empty()) return;
  auto dir = base::ConfinedRoot::Open(root);
  if (!dir) return;
  if (scopeType == "directory") {
    std::string folder(base::Trim(scopeID, "/"));
    (void)dir->Remove(folder.empty() ? "AGENT_REQUIRED_RULES.md"
                                     : folder + "/AGENT_REQUIRED_RULES.md");
    return;
  }
  std::string owner;
  if (scopeType == "file") {
    owner = std::string(scopeID);
  } else if (scopeType == "symbol") {
    owner = std::string(filePath);
    if (owner.empty())
      if (auto snap = snapshotForRoot(root))
        if (auto it = snap->SymbolByID.find(std::string(scopeID)); it != snap->SymbolByID.end())
          owner = it->second.FilePath;
  }
  if (owner.empty()) return;
  std::string folder = base::filepath::Dir(owner);
  std::string name = base::filepath::Base(owner) + "_AGENT_REQUIRED_RULES.md";
  (void)dir->Remove(folder == "." ? name : folder + "/" + name);
}

base::Status ContractChecksService::refreshExtractedFunctionSummary(std::string_view root,
                                                                    const ContractCheck& row) {
  if (!repo_ || !verifyFns_ || row.ScopeType != "symbol") return base::Ok();
  auto res = repo_->ResummarizeExtractedFunction(
      root, verifyFns_.get(), row.ScopeID,
      [](const data::VerifyFunction& stored, const std::vector<ContractCheck>& rows) {
        return summarizeExtractedChecks(rows, stored);
      });
  if (!res) return std::unexpected(res.error());
  if (res->Applied) {
    syncFunctionRow(root, row.ScopeID);
    emitVerifySnapshotCommitted(root, res->Snapshot);
  }
  return base::Ok();
}

void ContractChecksService::resolveScopeNames(std::string_view root,
                                              std::vector<ContractCheck>& rows) const {
  for (auto& r : rows) {
    r.ScopeName = data::ScopeNameFor(r);
    if (r.ScopeType == "symbol") {
      auto [live, ok] = liveSymbolIdentity(r.ProjectRoot.empty() ? root : r.ProjectRoot, r.ScopeID);
      if (ok && !live.Name.empty()) r.ScopeName = live.Name;
    }
  }
}

base::Result<ContractChecksService::scopeSource>
ContractChecksService::readScopeSourceForValidationAtWith(std::string_view scopeType,
                                                          std::string_view scopeID,
                                                          std::string_view filePath,
                                                          std::string_view root,
                                                          fileEvidenceCache* cache) const {
  IndexSnapshotPtr snap;
  if (scopeType == "file") cache = nullptr;
  if (scopeType != "file") {
    auto idx = indexerForRoot(root);
    if (!idx) return base::Fail("project indexer unavailable");
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(45));
    auto ready = idx->WaitForReady(ctx);
    cancel();
    if (!ready) return base::Fail(base::Wrap(ready.error(), "project index is not ready"));
    snap = *ready;
  }
  ASSIGN_OR_RETURN(auto read, readScopeSourceFromSnapshotWith(scopeType, scopeID, filePath, root,
                                                              cache, snap.get()));
  return scopeSource{read.source, read.sourceHash, read.language};
}

judgeEvidence ContractChecksService::buildJudgeEvidence(
    const base::Context&, fileEvidenceCache*, std::string_view root, std::string_view filePath,
    std::string_view, std::string_view scopeID, int,
    const std::vector<core::FunctionDependency>& deps) const {
  judgeEvidence ev;
  ev.UsedBindings = llm::CompactUTF8Section(formatUsedBindings(deps), 768);
  ev.CalleeIntents = formatJudgeCalleeIntents(extractedIntentsInFile(root, filePath, scopeID));
  return ev;
}

void ContractChecksService::runValidation(std::string_view root, std::string_view id,
                                          std::string_view prev) {
  if (!repo_) return;
  std::string r(root);
  if (r.empty()) r = projectRoot();
  auto row = repo_->Get(r, id);
  if (!row) return;
  if (row->Kind == "test") {
    runFileTests(r, id);
    return;
  }
  runRuleValidationsWithEvidenceGated(r, row->ScopeType, row->ScopeID, row->FilePath,
                                      {{std::string(id), std::string(prev), ""}}, nullptr);
}

// ---- Write queue --------------------------------------------------------------------------------

namespace {

bool extractedRuleStillPending(const std::vector<ContractCheck>& rules) {
  for (const auto& r : rules) {
    if (r.Source != "extracted" || !r.Enabled || isExtractedIntentSpec(r)) continue;
    if (r.Status == "stale" || r.Status == "not_run" || r.Status == "running") return true;
  }
  return false;
}

// The service's write side as the verification writers reach it.
class serviceWriteStore : public verifyWriteStore {
 public:
  explicit serviceWriteStore(ContractChecksService* svc) : svc_(svc) {}
  std::shared_ptr<data::ContractChecksRepo> contractChecksRepo() const override {
    return svc_ ? svc_->repo() : nullptr;
  }
  std::shared_ptr<data::VerifyFunctionsRepo> verifyFunctionsRepo() const override {
    return svc_ ? svc_->verifyFunctions() : nullptr;
  }
  void emitCheckUpdated(std::string_view root) const override {
    if (svc_) svc_->emitCheckUpdated(root);
  }
  void pushRuleMutations(const std::vector<ContractCheck>& rows,
                         const std::vector<std::string>& deleted, bool immediate) const override {
    if (svc_) svc_->pushRuleMutations(rows, deleted, immediate);
  }
  void emitVerifySnapshotCommitted(std::string_view root,
                                   const data::VerifySnapshot& snap) const override {
    if (svc_) svc_->emitVerifySnapshotCommitted(root, snap);
  }
  // A function judged one verdict further: pending rows stay pending; a clean summary with rules
  // still waiting for a verdict is pending evaluation.
  data::VerifyFunction summarizeDirectExtractedVerdict(
      const std::vector<ContractCheck>& rules, const data::VerifyFunction& row) const override {
    if (row.State == "pending_eval" || row.State == "pending_extraction") return row;
    data::VerifyFunction next = summarizeExtractedChecks(rules, row);
    if (next.State == "clean" && extractedRuleStillPending(rules)) {
      next.State = "pending_eval";
      next.Reason.clear();
      next.UpdatedAt.clear();
      next.Signature.clear();
      next.Signer.clear();
    }
    return next;
  }

 private:
  ContractChecksService* svc_;
};

}  // namespace

std::unique_ptr<verifyWriteQueue> newVerifyWriteQueue(ContractChecksService* svc) {
  verifyTelemetrySink telemetry;
  telemetry.rootKey = [](std::string_view root) { return projectKeyFor(root); };
  return newVerifyWriteQueue(std::make_shared<serviceWriteStore>(svc), std::move(telemetry));
}

}  // namespace tessivane::services
