// The worktree verification service: one verification overlay row per agent run working in an
// isolated worktree, the registry of the passes running for a run, the rule ledger and settled
// state of a row, cancellation and the re-baseline after the worktree's commit was merged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/indexer/pool.h"
#include "internal/verify/attest/attest.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verify_result_sync.h"
#include "services/verification/verify_service.h"

namespace tessivane::indexwatch {
class indexWatcher;
}

namespace tessivane::services {

// The agent run the worktree service tracks: its id, kind, project root and worktree folder.
struct PluginRun {
  std::string ID, Kind, ProjectRoot, WorkDir;
};

struct WorkspaceRuleLedger {
  int64_t Verified = 0, Failing = 0, Warnings = 0, Unchecked = 0, Added = 0, Tracked = 0;
  bool operator==(const WorkspaceRuleLedger&) const = default;
};

// The verification state of an agent run's worktree for the user interface.
struct AgentWorkspaceVerifySnapshot {
  data::VerifyWorkspace Workspace;
  data::VerifyWorkspaceDelta Delta;
  WorkspaceRuleLedger Rules;
};
base::OrderedJson ToJson(const AgentWorkspaceVerifySnapshot& s);

// "agent worktree is missing".
const base::Error& ErrAgentWorktreeMissing();

// The ledger of the changed symbols of the workspace.
WorkspaceRuleLedger ruleLedgerFromSymbols(const std::vector<data::VerifyWorkspaceSymbol>& symbols);
// The state a row settles in after a pass: "issues", "verified" or "incomplete".
std::string settledWorkspaceState(const data::VerifyWorkspace& row,
                                  const WorkspaceRuleLedger& ledger);
// The stored form of a pass's error text: trimmed, cut after 700 bytes and marked "…".
std::string workspaceErrorText(std::string_view text);
// The trimmed head when the worktree's HEAD is exactly that commit and nothing is uncommitted;
// the worktree's ".git" link must lead beneath `owner`.
std::string cleanWorktreeHead(const base::Context& ctx, std::string_view dir, std::string_view head,
                              std::string_view owner);

struct workspaceVerifyAnalysis {
  std::vector<data::VerifyWorkspaceSymbol> symbols;
  int contractHits = 0;
  int verdictHits = 0;
};

// The symbols of an analysis: joined outcomes summarised with their rules, and the other indexed
// functions of the prepared paths as "unknown"; sorted by file and id.
workspaceVerifyAnalysis materializeWorkspaceAnalysis(std::string_view runID,
                                                     const std::vector<std::string>& paths,
                                                     const std::set<std::string>& prepared,
                                                     const std::vector<funcOutcome>& outcomes,
                                                     const verify::attest::Signer* signer,
                                                     const indexer::Snapshot* snapshot);

// One tracked agent run: its worktree indexer and the watcher that re-verifies what changes.
struct workspaceVerifySession {
  PluginRun run;
  std::shared_ptr<indexer::Indexer> ix;
  std::unique_ptr<indexwatch::indexWatcher> watcher;
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  std::mutex mu;  // held for each pass and the post-merge rebaseline
  ~workspaceVerifySession();
};

class WorkspaceVerifyService : public WorkspaceVerifyControl {
 public:
  using RowObserver = std::function<void(const data::VerifyWorkspace&)>;
  using AnalyzeFunc = std::function<base::Result<workspaceVerifyAnalysis>(
      const base::Context&, const PluginRun&, indexer::Indexer*, const std::vector<std::string>&)>;
  using IndexedHook = std::function<void(const std::string&, const std::vector<std::string>&)>;

  explicit WorkspaceVerifyService(std::shared_ptr<data::VerifyWorkspaceRepo> workspaces,
                                  std::shared_ptr<indexer::Pool> indexes = nullptr,
                                  std::shared_ptr<Orchestrator> orch = nullptr);
  ~WorkspaceVerifyService() override;

  using RootResolver = std::function<base::Result<std::string>(const base::Context&)>;
  void SetIndexedHook(IndexedHook hook);
  // The project root of the calling window.
  void SetResolver(RootResolver resolver) { resolver_ = std::move(resolver); }
  void SetProjectChecks(std::shared_ptr<data::ContractChecksRepo> checks) {
    checks_ = std::move(checks);
  }
  using SignerFunc = std::function<std::optional<verify::attest::Signer>(std::string_view root)>;
  // The project's attestation signer used when a row is persisted (default: the project's own
  // key); none leaves the row unsynchronised.
  void SetSigner(SignerFunc signer) { signerFor_ = std::move(signer); }
  // Where persisted rows and pending cache records are queued (default: the process-wide
  // outbox, looked up at each persist).
  void SetResultSync(VerifyResultSync sync) { resultSync_ = std::move(sync); }

  base::Result<AgentWorkspaceVerifySnapshot> GetForAgentRun(const base::Context& ctx,
                                                            std::string_view runID);
  base::Result<std::vector<FunctionState>> FunctionStatesForAgentRun(const base::Context& ctx,
                                                                     std::string_view runID);
  base::Result<AgentWorkspaceVerifySnapshot> snapshotForRun(std::string_view root,
                                                            std::string_view runID);
  base::Result<std::string> activeRoot(const base::Context& ctx) const;
  // A forced pass over the worktree of the calling window's project's run, then its snapshot.
  base::Result<AgentWorkspaceVerifySnapshot> ReindexAgentWorkspace(const base::Context& ctx,
                                                                   std::string_view runID);
  void settleForcedPass(const base::Status& err, const PluginRun& run);
  base::Status ServiceShutdown();
  base::Status TrackPluginWorkspace(const base::Context& ctx, const PluginRun& run);
  base::Status AttachPluginWorkspace(const base::Context& ctx, const PluginRun& run) {
    return attachSession(ctx, true, run);
  }
  base::Status CatchUpWorkspace(const base::Context& ctx, std::string_view reason,
                                const PluginRun& run);
  base::Status FinalizePluginWorkspace(const base::Context& ctx, const PluginRun& run);

  std::shared_ptr<workspaceVerifySession> session(std::string_view runID) const;
  // Ends the run's session; with `only`, only while that is the run's stored session.
  void stopSession(std::string_view runID, const workspaceVerifySession* only = nullptr);
  base::Status attachSession(const base::Context& ctx, bool publish, const PluginRun& run);
  base::Status catchUpSession(const base::Context& ctx,
                              const std::shared_ptr<workspaceVerifySession>& s,
                              std::string_view reason);
  void verifyIndexed(const base::Context& ctx, const std::shared_ptr<workspaceVerifySession>& s,
                     const std::vector<std::string>& paths);
  base::Status verifyIndexedWorkspace(const base::Context& ctx,
                                      const std::shared_ptr<workspaceVerifySession>& s,
                                      const std::vector<std::string>& paths, bool force);
  base::Result<workspaceVerifyAnalysis> analyzeAffected(const base::Context& ctx,
                                                        const PluginRun& run, indexer::Indexer* ix,
                                                        const std::vector<std::string>& paths);
  base::Status sweepLeftoverWorkspaceEval(const std::shared_ptr<workspaceVerifySession>& s);
  std::vector<std::string> hashedFilePaths(const PluginRun& run) const;
  std::vector<std::string> unsettledHashedFiles(const PluginRun& run) const;
  bool hasUnsettledHashedFiles(const std::vector<std::string>& paths, const PluginRun& run) const;

  AnalyzeFunc analyze;

  void SetEmitted(RowObserver observer);

  base::Result<bool> HasTrackedPluginWorkspace(const base::Context& ctx,
                                               const PluginRun& run) const;
  base::Status ForgetPluginWorkspace(const base::Context& ctx, const PluginRun& run);

  // WorkspaceVerifyControl.
  base::Status scheduleWorkspaceRetry(std::string_view root, std::string_view runID,
                                      std::string_view worktree) override;
  base::Status cancelWorkspaceVerification(std::string_view root, std::string_view runID) override;
  bool workspacePassLive(std::string_view root, std::string_view runID) override;

  // Pass registry. `done` may be called any number of times; it acts once.
  struct Pass {
    base::Context ctx;
    std::function<void()> done;
  };
  Pass beginPass(const base::Context& ctx, std::string_view runID);
  void cancelPasses(std::string_view runID);
  void cancelAllPasses();
  bool workspacePassLive(std::string_view runID) const;

  base::Status seedPluginWorkspace(const base::Context& ctx, const PluginRun& run);
  base::Status markWorkspaceVerifying(const PluginRun& run);
  void recordError(const base::Error& err, const PluginRun& run);
  void emit(const data::VerifyWorkspace& row) const;
  WorkspaceRuleLedger ruleLedgerForWorkspace(std::string_view root,
                                             std::string_view workspaceID) const;
  std::string settledState(const data::VerifyWorkspace& row) const;
  base::Result<data::VerifyWorkspace> persistAndEnqueue(const PluginRun& run,
                                                        const data::VerifyWorkspace& row);
  base::Status rebaselineMergedWorkspace(const base::Context& ctx, std::string_view head,
                                         const PluginRun& run);

 private:
  std::shared_ptr<data::VerifyWorkspaceRepo> workspaces_;
  std::shared_ptr<indexer::Pool> indexes_;
  std::shared_ptr<Orchestrator> orch_;
  std::shared_ptr<data::ContractChecksRepo> checks_;
  RootResolver resolver_;
  SignerFunc signerFor_;
  std::optional<VerifyResultSync> resultSync_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<workspaceVerifySession>, std::less<>> sessions_;
  IndexedHook indexedHook_;
  std::mutex seedMu_;  // held while a track looks for its row and seeds it
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
  std::map<std::string, std::map<uint64_t, base::CancelFunc>, std::less<>> passes_;
  uint64_t passSeq_ = 0;
  RowObserver emitted_;
};

}  // namespace tessivane::services
