// Verification workspaces: the verification state of one agent worktree layered over the
// project's main state (`verify_workspaces`, `verify_workspace_files`,
// `verify_workspace_symbols`), their exchange snapshots and content hashes, and the shared
// verification cache records (`verify_cache_records`) exchanged with the back end.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"
#include "internal/data/project_pool.h"

namespace tessivane::data {

struct VerifyWorkspaceDelta {
  int64_t Passing = 0, Warnings = 0, Failed = 0, Pending = 0, NeedsReview = 0;
  bool operator==(const VerifyWorkspaceDelta&) const = default;
};

struct VerifyWorkspace {
  std::string ProjectRoot, WorkspaceID, AgentRunID, WorktreePath, BaseRevision;
  std::string State, Phase;
  bool Running = false, Exact = false;
  std::string InventoryHash, PatchHash;
  int64_t LocalGeneration = 0, ServerRevision = 0;
  std::string SyncState;
  int64_t FilesTotal = 0, FilesChanged = 0, FunctionsTotal = 0, FunctionsAffected = 0;
  int64_t ContractHits = 0, VerdictHits = 0, PendingContracts = 0, Issues = 0;
  int64_t Passing = 0, Warnings = 0, Failed = 0, Pending = 0, NeedsReview = 0;
  int64_t BasePassing = 0, BaseWarnings = 0, BaseFailed = 0, BasePending = 0, BaseNeedsReview = 0;
  std::string Error, StartedAt, UpdatedAt, CompletedAt;

  // Current counts minus the baseline.
  VerifyWorkspaceDelta Delta() const;
  bool operator==(const VerifyWorkspace&) const = default;
};

struct VerifyWorkspaceFile {
  std::string FilePath, ContentHash;
  bool Deleted = false;
  std::string UpdatedAt;
  bool operator==(const VerifyWorkspaceFile&) const = default;
};

struct VerifyWorkspaceSymbol {
  std::string SymbolID, FilePath, CodeHash, ContractInputHash, ContractHash, NodeHash, State;
  std::string Name, QualifiedName;
  int64_t LineStart = 0, LineEnd = 0;
  std::string Complexity;
  int64_t RulesTotal = 0, RulesFailing = 0, RulesBlocking = 0, RulesWarnings = 0, Severity = 0,
          RiskScore = 0;
  std::string PrimaryCategory, Reason, Signature, Signer, UpdatedAt;
  bool operator==(const VerifyWorkspaceSymbol&) const = default;
};

struct VerifyWorkspaceSyncSnapshot {
  VerifyWorkspace Workspace;
  std::vector<VerifyWorkspaceFile> Files;
  std::vector<VerifyWorkspaceSymbol> Symbols;
  std::string SummaryHash, Signature, Signer, DetailsHash, DetailsSignature;
};

struct VerifyCacheRecord {
  std::string Kind, ContentHash, EngineVersion;
  std::string Payload;  // bytes
  std::string PayloadHash, TrustState, Signature, Signer, SyncState, CreatedAt, UpdatedAt;
  bool operator==(const VerifyCacheRecord&) const = default;
};

// JSON forms (the worktree path is never written).
base::OrderedJson ToJson(const VerifyWorkspace& w);
base::OrderedJson ToJson(const VerifyWorkspaceFile& f);
base::OrderedJson ToJson(const VerifyWorkspaceSymbol& s);
base::OrderedJson ToJson(const VerifyWorkspaceSyncSnapshot& s);
base::OrderedJson ToJson(const VerifyCacheRecord& r);
base::Result<VerifyWorkspaceSyncSnapshot> DecodeVerifyWorkspaceSyncSnapshot(std::string_view text);
base::Result<VerifyCacheRecord> DecodeVerifyCacheRecord(std::string_view text);

// Backslashes to slashes, surrounding white space trimmed, one leading "./" removed.
std::string normalizeVerifyWorkspacePath(std::string_view path);

// The patch hash of the files and the inventory hash of the symbols chained to it.
std::pair<std::string, std::string> ComputeVerifyWorkspaceHashes(
    const std::vector<VerifyWorkspaceFile>& files,
    const std::vector<VerifyWorkspaceSymbol>& symbols);
std::string ComputeVerifyWorkspaceSummaryHash(const VerifyWorkspace& w);
// Empty when no symbol carries any display detail.
std::string ComputeVerifyWorkspaceDetailsHash(const std::vector<VerifyWorkspaceSymbol>& symbols);

class VerifyWorkspaceRepo {
 public:
  explicit VerifyWorkspaceRepo(ProjectPoolPtr pool) : pool_(std::move(pool)) {}
  explicit operator bool() const { return pool_ != nullptr; }

  DBHandle DB(std::string_view root) const;

  base::Result<VerifyWorkspace> UpsertWorkspace(std::string_view root, VerifyWorkspace w) const;
  base::Result<std::pair<VerifyWorkspace, bool>> GetWorkspace(std::string_view root,
                                                              std::string_view id) const;
  base::Result<std::pair<VerifyWorkspace, bool>> GetByAgentRun(std::string_view root,
                                                               std::string_view runID) const;
  base::Status DeleteWorkspace(std::string_view root, std::string_view id) const;
  base::Result<VerifyWorkspace> ConfirmWorkspace(std::string_view root, std::string_view id,
                                                 int64_t expectedGeneration,
                                                 int64_t serverRevision) const;
  // The workspace after the call and whether the snapshot was applied. An inventory conflict is
  // an error (the row is then marked "conflicted").
  struct ApplyOutcome {
    VerifyWorkspace Workspace;
    bool Applied = false;
  };
  base::Result<ApplyOutcome> ApplyServerSnapshot(std::string_view root,
                                                 VerifyWorkspaceSyncSnapshot snapshot,
                                                 int64_t serverRevision) const;
  base::Result<int64_t> ApplyFileDelta(std::string_view root, std::string_view id,
                                       const std::vector<VerifyWorkspaceFile>& files) const;
  base::Result<std::vector<VerifyWorkspaceFile>> ListFiles(std::string_view root,
                                                           std::string_view id) const;
  // Symbol layering over the project's main verification state.
  base::Result<VerifyWorkspace> SeedWorkspaceFromMain(std::string_view root,
                                                      std::string_view id) const;
  base::Result<VerifyWorkspace> ReplaceWorkspaceFileSymbols(
      std::string_view root, std::string_view id, const std::vector<std::string>& affected,
      const std::vector<VerifyWorkspaceSymbol>& symbols) const;
  base::Result<VerifyWorkspace> RefreshInheritedSymbolsFromMain(std::string_view root,
                                                                std::string_view id) const;
  base::Result<VerifyWorkspace> RebaselineWorkspace(std::string_view root, std::string_view id,
                                                    std::string_view baseRevision) const;
  // Rows verified in the workspace, and "unknown" rows of recorded, present files; by file path
  // and symbol id.
  base::Result<std::vector<VerifyWorkspaceSymbol>> ListChangedSymbols(std::string_view root,
                                                                      std::string_view id) const;
  // Every symbol row of the workspace ordered by file path, first line and symbol id.
  base::Result<std::vector<VerifyWorkspaceSymbol>> ListSymbols(std::string_view root,
                                                               std::string_view id) const;

  // Cache records.
  base::Status PutCacheRecords(std::string_view root,
                               const std::vector<VerifyCacheRecord>& records) const;
  struct CacheLookup {
    std::map<std::string, VerifyCacheRecord> Found;
    std::vector<std::string> Missing;
  };
  base::Result<CacheLookup> GetCacheRecords(std::string_view root, std::string_view kind,
                                            std::string_view engineVersion,
                                            const std::vector<std::string>& hashes) const;
  base::Status ConfirmCacheRecords(std::string_view root,
                                   const std::vector<VerifyCacheRecord>& records) const;
  base::Result<int64_t> ConfirmDeliveredCacheRecords(
      std::string_view root, const std::vector<VerifyCacheRecord>& records) const;
  base::Result<std::vector<VerifyCacheRecord>> ListPendingCacheRecords(std::string_view root,
                                                                       int limit) const;
  base::Result<std::vector<VerifyCacheRecord>> ListPendingCacheRecordsAfter(
      std::string_view root, std::string_view kindAfter, std::string_view hashAfter,
      int limit) const;
  base::Status RetireUnpushableCacheRecords(std::string_view root,
                                            const std::vector<VerifyCacheRecord>& records) const;
  base::Status AttestCacheRecords(std::string_view root,
                                  const std::vector<VerifyCacheRecord>& records) const;

 private:
  ProjectPoolPtr pool_;
};

}  // namespace tessivane::data
