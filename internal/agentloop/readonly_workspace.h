// A read-only view of a workspace for commands that must not change it: a private copy in the
// temporary folder (files cloned copy-on-write where the file system can, copied otherwise), in
// which the command runs confined so that it can write only inside the private area and the
// folders allowed explicitly, without network. The copy's manifest before and after the run
// tells which paths the command tried to change.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/workspace_command.h"
#include "internal/base/error.h"
#include "internal/base/hash.h"

namespace tessivane::agentloop {

struct readOnlyWorkspaceEntry {
  uint8_t kind = 0;  // 1 directory, 2 regular file, 3 symbolic link
  mode_t mode = 0;
  int64_t size = 0;
  int64_t mtime = 0;  // nanoseconds since the Unix epoch
  base::Sha256Digest digest{};
  std::string target;
  bool operator==(const readOnlyWorkspaceEntry&) const = default;
};

using readOnlyManifest = std::map<std::string, readOnlyWorkspaceEntry>;

class ReadOnlyWorkspace {
 public:
  ReadOnlyWorkspace() = default;
  ReadOnlyWorkspace(ReadOnlyWorkspace&& o) noexcept { *this = std::move(o); }
  ReadOnlyWorkspace& operator=(ReadOnlyWorkspace&& o) noexcept {
    if (this != &o) {
      Close();
      root_ = std::exchange(o.root_, {});
      workdir_ = std::exchange(o.workdir_, {});
      sourcePaths_ = std::exchange(o.sourcePaths_, {});
      before_ = std::exchange(o.before_, {});
      writable_ = std::exchange(o.writable_, {});
    }
    return *this;
  }
  ~ReadOnlyWorkspace() { Close(); }

  const std::string& root() const { return root_; }
  const std::string& workdir() const { return workdir_; }
  const std::vector<std::string>& sourcePaths() const { return sourcePaths_; }

  // Rewrites a prepared, not yet started command to run confined to this workspace. Where the
  // confiner cannot enforce confinement the command is refused: there is no unconfined fallback.
  base::Status ConstrainCommand(WorkspaceCommand& cmd,
                                std::shared_ptr<const platform::sandbox::Confiner> confiner =
                                    platform::sandbox::Default()) const;
  // Adds an absolute folder the command may write; returns it resolved.
  base::Result<std::string> AllowWritableDir(std::string_view dir);
  // Refuses texts (arguments, program path, input) that name the real workspace.
  base::Status RejectSourceReferences(const std::vector<std::string>& texts) const;
  // The sorted relative paths that changed in the copy.
  base::Result<std::vector<std::string>> AttemptedWrites() const;
  // Removes the private root.
  void Close();

 private:
  friend base::Result<ReadOnlyWorkspace> BeginReadOnlyWorkspace(std::string_view path);
  std::string root_;
  std::string workdir_;
  std::vector<std::string> sourcePaths_;
  readOnlyManifest before_;
  std::vector<std::string> writable_;
};

// Copies the workspace into a fresh private root and takes the copy's manifest.
base::Result<ReadOnlyWorkspace> BeginReadOnlyWorkspace(std::string_view path);

// Path rules shared with the workspace commands.
bool pathWithinWorkspace(std::string_view root, std::string_view path);
base::Result<std::string> resolvePathWithMissingTail(std::string_view path);
bool pathTargetsWorkspace(std::string_view workspace, std::string_view path);
std::vector<std::string> absolutePathCandidates(std::string_view text);
bool workspacePathReference(std::string_view text, std::string_view source);
base::Result<readOnlyManifest> captureReadOnlyWorkspaceManifest(std::string_view top);

// Copies one file of the view: a copy-on-write clone, or a byte copy that keeps the modification
// time when the clone fails.
base::Status cloneReadOnlyWorkspaceFile(const std::string& src, const std::string& dst,
                                        mode_t perm);
// The clone step (FICLONE from `in` into `out`; 0 on success). Replaceable to exercise the
// fallback on file systems that do clone.
extern std::function<int(int out, int in)> readOnlyWorkspaceClone;

}  // namespace tessivane::agentloop
