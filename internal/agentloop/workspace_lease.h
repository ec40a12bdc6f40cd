// Exclusive per-workspace ownership for the engine's own changes to a workspace, and the private
// shadow git repositories that hold snapshots of a work tree (a bare "shadow.git" with its own
// index "shadow.index" inside a shadow folder). The project's own repository is never touched:
// git sees the workspace only as a work tree through GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tessivane::agentloop {

// Names that snapshots and restores leave alone, as whole path components at any depth.
const std::vector<std::string>& defaultShadowExcludes();

// The absolute, link-free, clean form of a workspace path.
base::Result<std::string> canonicalWorkspaceRoot(std::string_view path);

struct workspaceMutationCoordinator;

// What the holder of a root's lease owns. Closing it (or destroying it) gives the lease back.
struct workspaceMutationLease {
  std::shared_ptr<workspaceMutationCoordinator> coordinator;
  std::string root;
  struct stat rootIdentity {};
  uint64_t generation = 0;
  bool closed = false;

  workspaceMutationLease() = default;
  workspaceMutationLease(const workspaceMutationLease&) = delete;
  workspaceMutationLease& operator=(const workspaceMutationLease&) = delete;
  ~workspaceMutationLease() { close(); }

  // Gives the lease back; later calls do nothing.
  void close();
  // The coordinator's generation (the holder alone reads and advances it).
  uint64_t coordinatorGeneration() const;
  // Advances the coordinator's generation by one and adopts the new value.
  void advanceGeneration();
};

using WorkspaceLease = std::shared_ptr<workspaceMutationLease>;

// Waits for and takes the lease of the workdir's canonical root; the context bounds the wait.
base::Result<WorkspaceLease> acquireWorkspaceMutation(const base::Context& ctx,
                                                      std::string_view workdir);

// The registry's reference counting, used by acquire and close only.
std::shared_ptr<workspaceMutationCoordinator> retainWorkspaceMutationCoordinator(
    const std::string& root);
void releaseWorkspaceMutationCoordinator(
    const std::string& root, const std::shared_ptr<workspaceMutationCoordinator>& coordinator);

// Whether two status records name the same file (device and inode).
inline bool sameFileIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The git command that shadowGit runs (for callers that stream its output elsewhere).
base::Command shadowGitCommand(std::string_view shadowDir, std::string_view workTree,
                               const std::vector<std::string>& args);
// The error text of a failed shadow git command.
base::Error shadowGitError(const std::vector<std::string>& args, const base::Error& cause,
                           std::string_view output);

// Runs one git command against the shadow repository of shadowDir with the given work tree and
// returns its standard output and error together.
base::Result<std::string> shadowGit(std::string_view shadowDir, std::string_view workTree,
                                    const std::vector<std::string>& args);

// The pathspec "-- . :(exclude)X :(glob,exclude)**/X/** ..." for the exclude names.
std::vector<std::string> shadowPathspec(const std::vector<std::string>& excludes);

// Snapshots the work tree into the shadow repository (created when missing) and returns the id
// of the root tree object. No commit or reference is written.
base::Result<std::string> shadowSnapshotWithExcludes(std::string_view shadowDir,
                                                     std::string_view workTree,
                                                     const std::vector<std::string>& excludes);

// The checkpoint snapshot: under the work tree's lease (waiting as long as needed), with the
// default excludes.
base::Result<std::string> shadowSnapshot(std::string_view shadowDir, std::string_view workTree);

}  // namespace tessivane::agentloop
