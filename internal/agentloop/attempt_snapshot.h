// Attempt snapshots of a workspace and the fail-closed plans that take denied changes back to
// them. A snapshot holds the content of every file and link as a tree in a shadow repository of
// its own, the permission bits of every folder and file, and the identity of the workspace
// folder. A plan lists the operations that undo every denied change; each operation carries the
// fingerprint (content digest, kind, mode and file identity) of what the path held when planned,
// and is applied only while the path still holds exactly that. Every workspace access goes
// through a confined root, so no path or planted link leads outside the workspace. File contents
// are hashed as streams and never held whole in memory.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/workspace_lease.h"
#include "internal/base/confined_root.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"

namespace tessivane::agentloop {

using modeMap = std::map<std::string, mode_t>;

struct attemptWorkspaceSnapshot {
  std::string dir;   // the snapshot's shadow folder
  std::string tree;  // tree id in its shadow repository
  std::vector<std::string> excludes;
  std::optional<modeMap> dirModes;   // absent for a checkpoint restore
  std::optional<modeMap> fileModes;  // absent for a checkpoint restore
  std::optional<struct stat> rootIdentity;
  WorkspaceLease lease;
  uint64_t generation = 0;
  bool preserveEvidence = false;
  bool persistent = false;
};

enum class shadowTreeEntryKind : uint8_t { shadowTreeFile = 1, shadowTreeSymlink = 2 };

struct shadowTreeEntry {
  std::string path;
  std::string oid;
  shadowTreeEntryKind kind = shadowTreeEntryKind::shadowTreeFile;
  mode_t mode = 0;
  // Once loaded: a link's target text, or a file blob's length and SHA-256 (the blob itself is
  // streamed from the shadow repository when written back).
  std::string linkTarget;
  int64_t size = 0;
  base::Sha256Digest digest{};
  bool loaded = false;
};

enum class workspaceEntryKind : uint8_t {
  workspaceEntryMissing = 0,
  workspaceEntryFile = 1,
  workspaceEntryDirectory = 2,
  workspaceEntrySymlink = 3,
  workspaceEntryOther = 4,
};

struct workspaceEntryFingerprint {
  workspaceEntryKind kind = workspaceEntryKind::workspaceEntryMissing;
  mode_t mode = 0;
  int64_t size = 0;
  base::Sha256Digest digest{};
  std::string linkTarget;
  std::optional<struct stat> identity;
};

struct baselineWorkspaceDirectory {
  mode_t mode = 0;
  bool exact = false;
};

enum class workspaceRestoreOperationKind : uint8_t {
  restoreCreateDirectory = 1,
  restoreRemovePath = 2,
  restoreRemoveDirectory = 3,
  restoreShadowEntry = 4,
  restoreMode = 5,
};

struct workspaceRestoreOperation {
  workspaceRestoreOperationKind kind = workspaceRestoreOperationKind::restoreRemovePath;
  std::string path;
  workspaceEntryFingerprint expected;
  std::optional<shadowTreeEntry> entry;
  mode_t mode = 0;
};

struct attemptWorkspaceRestorePlan {
  attemptWorkspaceSnapshot* snapshot = nullptr;
  base::ConfinedRoot root;
  std::string workdir;
  std::vector<std::string> allowed;
  std::vector<std::string> restored;
  std::vector<std::string> restoredByContent;
  std::vector<workspaceRestoreOperation> operations;

  void close() { root.Close(); }
};

struct restoreResult {
  std::vector<std::string> allowed;
  std::vector<std::string> restored;
  std::vector<std::string> restoredByContent;
};

// True when a change to the relative path is denied.
using pathDeniedFunc = std::function<bool(const std::string& path)>;
// True when the new content of the file at the relative path is denied.
using contentDeniedFunc = std::function<bool(const std::string& path, const std::string& content)>;

// Snapshots the workdir into a fresh "scope-attempt-*" folder inside shadowDir (or the temporary
// folder). A blank workdir gives no snapshot. With a lease, it must be open and for this root.
base::Result<std::unique_ptr<attemptWorkspaceSnapshot>> beginAttemptWorkspaceSnapshotOwned(
    std::string_view shadowDir, std::string_view workdir, const std::vector<std::string>& excludes,
    WorkspaceLease lease);

// Removes the snapshot's shadow folder unless it is persistent or holds retained evidence.
void closeAttemptSnapshot(attemptWorkspaceSnapshot* snapshot);

// Marks the snapshot to keep its shadow folder and names it in the error.
base::Error retainRestoreEvidence(attemptWorkspaceSnapshot* snapshot, base::Error err);

// Plans the operations that take every denied change back to the snapshot. Reads the workspace
// and writes only the shadow index.
base::Result<std::unique_ptr<attemptWorkspaceRestorePlan>> prepareDeniedSideEffectRestore(
    attemptWorkspaceSnapshot* snapshot, std::string_view workdir, const pathDeniedFunc& pathDenied,
    const contentDeniedFunc& contentDenied);

// Applies the plan fail-closed.
base::Result<restoreResult> applyRestorePlan(attemptWorkspaceRestorePlan* plan);

// The entry points of the engine.
base::Result<restoreResult> restoreDeniedSideEffects(attemptWorkspaceSnapshot* snapshot,
                                                     std::string_view workdir,
                                                     const pathDeniedFunc& pathDenied,
                                                     const contentDeniedFunc& contentDenied);
base::Result<std::vector<std::string>> restoreAllSideEffects(attemptWorkspaceSnapshot* snapshot,
                                                             std::string_view workdir);
base::Result<std::vector<std::string>> shadowRestore(std::string_view shadowDir,
                                                     std::string_view workdir,
                                                     std::string_view tree);

// Supporting operations.
bool workspaceSnapshotPathExcluded(std::string_view path, const std::vector<std::string>& excludes);
base::Status snapshotWorkspaceModesAt(const base::ConfinedRoot& root,
                                      const std::vector<std::string>& excludes, modeMap& dirModes,
                                      modeMap& fileModes);
base::Status snapshotWorkspaceModes(std::string_view workdir,
                                    const std::vector<std::string>& excludes, modeMap& dirModes,
                                    modeMap& fileModes);
base::Result<std::map<std::string, shadowTreeEntry>> readShadowTreeEntries(
    std::string_view shadowDir, std::string_view workdir, std::string_view tree);
base::Status loadShadowTreeEntry(std::string_view shadowDir, std::string_view workdir,
                                 shadowTreeEntry* entry);
base::Result<workspaceEntryFingerprint> fingerprintWorkspaceEntry(const base::ConfinedRoot& root,
                                                                  std::string_view path);
bool sameWorkspaceFingerprint(const workspaceEntryFingerprint& expected,
                              const workspaceEntryFingerprint& current);
base::Result<std::string> rootedWorkspacePath(std::string_view path);
base::Status rejectSymlinkParents(const base::ConfinedRoot& root, std::string_view path,
                                  const std::set<std::string>& planned);
std::map<std::string, baselineWorkspaceDirectory> baselineWorkspaceDirectories(
    const std::map<std::string, shadowTreeEntry>& entries, const modeMap* dirModes);
base::Result<bool> workspaceDirectoryContainsExcluded(const base::ConfinedRoot& root,
                                                      std::string_view dir,
                                                      const std::vector<std::string>& excludes);
std::vector<std::string> splitNULPaths(std::string_view out);

// Applying plans.
void sortWorkspaceRestoreOperations(std::vector<workspaceRestoreOperation>& ops);
base::Result<bool> applyWorkspaceRestoreOperation(const base::ConfinedRoot& root,
                                                  std::string_view shadowDir,
                                                  std::string_view workdir,
                                                  const workspaceRestoreOperation& op);
base::Status ensureWorkspaceParents(const base::ConfinedRoot& root, std::string_view path);
base::Result<bool> chmodWorkspaceEntry(const base::ConfinedRoot& root, std::string_view path,
                                       mode_t mode, workspaceEntryKind expectedKind);

}  // namespace tessivane::agentloop
