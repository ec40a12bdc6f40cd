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
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/cloudsync/engine.h"
#include "internal/gitexec/gitexec.h"
#include "internal/paths/folders.h"
#include "internal/semantic/semantic.h"
#include "services/app_neighbours.h"
#include "services/contractchecks/contract_checks_sync.h"
#include "services/verification/verifier_llm.h"
#include "services/verification/verify_result_sync.h"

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
  return base::ReadFdBounded(fd.get(), r, kMaxScopeFileBytes,
                             base::Error("read project file " + base::Quote(rel) + ": oversized"));
}

std::string languageForPath(std::string_view path) {
  const auto* def = sourcelang::detail::definitionForPath(path, false);
  if (!def || def->SourceLanguage.empty()) return "unknown";
  return def->SourceLanguage;
}

void ContractChecksService::syncFunctionRow(std::string_view root,
                                            std::string_view symbolID) const {
  if (!verifyFns_) return;
  auto fn = verifyFns_->Get(root, symbolID);
  if (fn && fn->Found) enqueueVerifyFunctionSync(root, {fn->Function}, {});
}

// ---- The service --------------------------------------------------------------------------------

ContractChecksService::ContractChecksService(ServiceDeps deps)
    : g_(deps.Guardian),
      repo_(deps.Repo),
      verifyFns_(deps.VerifyFns),
      deps_(std::move(deps)),
      syncer_(deps_.Syncer),
      ixPool(deps_.Indexers) {}

ContractChecksService::~ContractChecksService() {
  background.Wait();
}

// ---- Wiring and callbacks -----------------------------------------------------------------------

void ContractChecksService::SetIndexerPool(IndexerForRoot pool) {
  std::unique_lock lk(indexerMu);
  ixPool = std::move(pool);
}

void ContractChecksService::SetVerifyFunctionsRepo(std::shared_ptr<data::VerifyFunctionsRepo> r) {
  verifyFns_ = std::move(r);
}

void ContractChecksService::SetPlaceholderOverridesRepo(
    std::shared_ptr<data::VerifyPlaceholderOverridesRepo> r) {
  placeholders_ = std::move(r);
}

std::shared_ptr<data::VerifyPlaceholderOverridesRepo> ContractChecksService::PlaceholderOverrides()
    const {
  return placeholders_;
}

void ContractChecksService::setVerifyStatsChanged(std::function<void(std::string_view)> fn) {
  std::unique_lock lk(verifyStatsMu);
  verifyStatsChanged = std::move(fn);
}

void ContractChecksService::setVerifySnapshotCommitted(
    std::function<void(std::string_view, const data::VerifySnapshot&)> fn) {
  std::unique_lock lk(verifyStatsMu);
  verifySnapshotCommitted = std::move(fn);
}

void ContractChecksService::emitVerifyStatsChanged(std::string_view root) const {
  if (root.empty()) return;
  std::function<void(std::string_view)> fn;
  {
    std::shared_lock lk(verifyStatsMu);
    fn = verifyStatsChanged;
  }
  if (fn) fn(root);
}

void ContractChecksService::emitVerifySnapshotCommitted(std::string_view root,
                                                        const data::VerifySnapshot& snap) const {
  if (root.empty()) return;
  std::function<void(std::string_view, const data::VerifySnapshot&)> fn;
  {
    std::shared_lock lk(verifyStatsMu);
    fn = verifySnapshotCommitted;
  }
  if (fn) fn(root, snap);
  if (deps_.SnapshotCommitted) deps_.SnapshotCommitted(root, snap);
}

std::shared_ptr<ruleQueue> ContractChecksService::rules() const {
  {
    std::shared_lock lk(ruleQueueMu);
    if (ruleQueueOverride) return ruleQueueOverride;
  }
  auto engine = cloudsync::Current();
  if (engine && engine->RulesEnabled()) return engineRuleQueue(engine);
  return nullptr;
}

void ContractChecksService::SetRuleQueueOverride(std::shared_ptr<ruleQueue> q) {
  std::unique_lock lk(ruleQueueMu);
  ruleQueueOverride = std::move(q);
}

base::Status ContractChecksService::ServiceStartup(const base::Context&) {
  return base::Ok();
}

base::Status ContractChecksService::ServiceShutdown() {
  if (auto engine = cloudsync::Current()) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(1500));
    engine->FlushRulesBrief(ctx);
    cancel();
  }
  return base::Ok();
}

void ContractChecksService::enqueueVerifyFunctionSync(
    std::string_view root, const std::vector<data::VerifyFunction>& rows,
    const std::vector<std::string>& deletedSymbols) const {
  if (rows.empty() && deletedSymbols.empty()) return;
  if (deps_.SyncFunctions) {
    deps_.SyncFunctions(root, rows, deletedSymbols);
    return;
  }
  services::enqueueVerifyFunctionSync(
      outboxResultSync([this](std::string_view r) { return projectUIDForRoot(r).first; }), root,
      rows, deletedSymbols);
}

// ---- Roots, indexers and the model --------------------------------------------------------------

std::string ContractChecksService::projectRoot() const {
  {
    std::lock_guard lk(rootMu);
    if (!activeRoot.empty()) return activeRoot;
  }
  return deps_.Indexer ? deps_.Indexer->Root() : "";
}

void ContractChecksService::SetActiveRoot(std::string_view root) {
  std::lock_guard lk(rootMu);
  activeRoot = base::filepath::Clean(std::string(base::TrimSpace(root)));
  if (base::TrimSpace(root).empty()) activeRoot.clear();
}

void ContractChecksService::setActiveRoot(const base::Context& ctx) {
  if (!deps_.Resolver) return;
  auto project = deps_.Resolver(WindowNameFromContext(ctx));
  if (!project || project->Empty || project->RootPath.empty()) return;
  std::lock_guard lk(rootMu);
  activeRoot = project->RootPath;
}

std::string ContractChecksService::modelID() const {
  if (auto profile = CurrentSFTCaptureProfile(); profile.Enabled && !profile.Model.empty())
    return profile.Model;
  std::string m = roleModel(g_.get(), "verification");
  return m.empty() ? "tessivane-verifier-level-1" : m;
}

void ContractChecksService::SetPersistedRuleEvalConcurrency(int n) {
  std::unique_lock lk(ruleEvalMu);
  ruleEvalConcurrency = n;
}
void ContractChecksService::SetPersistedRuleEvalObserver(verifyRuleEvalObserver o) {
  std::unique_lock lk(ruleEvalMu);
  ruleEvalObserver = std::move(o);
}
verifyRuleEvalObserver ContractChecksService::persistedRuleEvalHooks() const {
  std::shared_lock lk(ruleEvalMu);
  return ruleEvalObserver;
}

std::shared_ptr<indexer::Indexer> ContractChecksService::indexerForRoot(
    std::string_view root) const {
  IndexerForRoot pool;
  {
    std::shared_lock lk(indexerMu);
    pool = ixPool;
  }
  if (pool && !base::TrimSpace(root).empty()) return pool(root);
  return deps_.Indexer;
}

IndexSnapshotPtr ContractChecksService::defaultIndexSnapshot() const {
  return deps_.Indexer ? deps_.Indexer->Current() : nullptr;
}

IndexSnapshotPtr ContractChecksService::snapshotForRoot(std::string_view root) const {
  auto idx = indexerForRoot(root);
  return idx ? idx->Current() : nullptr;
}

std::pair<indexer::core::SymbolRecord, bool> ContractChecksService::liveSymbolIdentity(
    std::string_view root, std::string_view id) const {
  if (base::TrimSpace(id).empty()) return {{}, false};
  auto snap = snapshotForRoot(root);
  if (!snap) return {{}, false};
  auto it = snap->SymbolByID.find(std::string(id));
  if (it == snap->SymbolByID.end() || it->second.LineStart <= 0) return {{}, false};
  return {it->second, true};
}

// ---- Saving, deleting and announcing ------------------------------------------------------------

void ContractChecksService::emitCheckUpdated(std::string_view root) const {
  std::string r(root);
  if (r.empty()) r = projectRoot();
  base::Json payload = {{"projectRoot", r}};
  if (deps_.Emit) {
    deps_.Emit(payload);
    return;
  }
  if (auto events = AppEvents()) events->Emit("contract-checks:updated", {payload});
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
  std::string root = row.ProjectRoot.empty() ? projectRoot() : row.ProjectRoot;
  if (root.empty()) return base::Fail("contract checks: verdict has no project root");
  row.ProjectRoot = root;
  std::string now = nowRFC();
  if (row.CreatedAt.empty()) row.CreatedAt = now;
  row.UpdatedAt = now;
  preparedRow out;
  if (row.Source == "extracted" && row.ScopeType == "symbol") {
    auto [live, ok] = liveSymbolIdentity(root, row.ScopeID);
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

namespace {

// The summary callback of an atomic single-verdict commit: the summarizer's row, with the lines
// (and file and name, when known) of the live symbol.
data::ExtractedSummary liveSummary(
    std::function<data::VerifyFunction(const std::vector<ContractCheck>&,
                                       const data::VerifyFunction&)>
        summarize,
    indexer::core::SymbolRecord live, bool liveOK) {
  return [summarize = std::move(summarize), live = std::move(live), liveOK](
             const data::VerifyFunction& stored, const std::vector<ContractCheck>& rows) {
    data::VerifyFunction f = summarize(rows, stored);
    if (liveOK) applyLiveSymbolIdentity(f, live);
    return f;
  };
}

}  // namespace

base::Status ContractChecksService::saveRuleVerdictAndSync(ContractCheck row) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  if (row.Source == "extracted" && row.ScopeType == "symbol" && verifyFns_) {
    ASSIGN_OR_RETURN(auto prepared, prepareDirectVerdictRow(std::move(row)));
    const ContractCheck& r = prepared.row;
    ASSIGN_OR_RETURN(auto res, repo_->CommitExtractedRuleVerdictAndVerifyState(
                                   r.ProjectRoot, verifyFns_.get(), r,
                                   liveSummary(summarizeDirectExtractedVerdict, prepared.live,
                                               prepared.liveOK)));
    if (res.Applied) {
      pushRuleMutations({r}, {}, true);
      emitCheckUpdated(r.ProjectRoot);
      emitVerifySnapshotCommitted(r.ProjectRoot, res.Snapshot);
      return base::Ok();
    }
    return saveAndSync(prepared.row);
  }
  return saveAndSync(std::move(row));
}

base::Status ContractChecksService::deleteAndSync(std::string_view root, std::string_view id) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  auto stored = repo_->Get(root, id);
  TRY_STATUS(repo_->Delete(root, id));
  std::string storedRoot = stored ? stored->ProjectRoot : "";
  pushDelete(firstNonEmpty({storedRoot, root}), id);
  emitCheckUpdated(storedRoot);
  return base::Ok();
}

base::Status ContractChecksService::Delete(std::string_view root, std::string_view id) {
  if (!repo_) return base::Fail("contract checks: service storage unavailable");
  std::string r(root);
  if (r.empty()) r = projectRoot();
  auto row = repo_->Get(r, id);
  if (!row) return base::Ok();
  TRY_STATUS(deleteAndSync(r, id));
  refreshSidecar(row->ScopeType, row->ScopeID, row->FilePath);
  return base::Ok();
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

// ---- Write queue --------------------------------------------------------------------------------

namespace {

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
  base::Result<data::VerifySnapshot> commitExtractedMaterialization(
      std::string_view root, const std::vector<ContractCheck>& upserts,
      const std::vector<std::string>& deleted, const std::vector<data::VerifyFunction>& functions,
      const std::vector<std::string>& deletedSymbols) override {
    if (!svc_) return base::Fail("contract checks: service unavailable");
    return svc_->commitExtractedMaterialization(root, upserts, deleted, functions,
                                                deletedSymbols);
  }
  base::Result<data::VerifySnapshot> commitExtractedMaterializationBatch(
      std::string_view root, const std::vector<data::ExtractedFileMutation>& mutations) override {
    if (!svc_) return base::Fail("contract checks: service unavailable");
    return svc_->commitExtractedMaterializationBatch(root, mutations);
  }
  base::Status reconcileExtractedRules(std::string_view root,
                                       const std::vector<ContractCheck>& upserts,
                                       const std::vector<std::string>& deleted) override {
    if (!svc_) return base::Fail("contract checks: service unavailable");
    return svc_->reconcileExtractedRules(root, upserts, deleted);
  }
  data::VerifyFunction summarizeDirectExtractedVerdict(
      const std::vector<ContractCheck>& rules, const data::VerifyFunction& row) const override {
    return services::summarizeDirectExtractedVerdict(rules, row);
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
