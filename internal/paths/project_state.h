// Per-project state folders: the project state folder under the application data folder and the
// container runtime's project folder under the product home folder, both named after the
// project's absolute root (a readable slug plus a short digest), with the one-time migrations of
// older layouts, removal and comparison of roots.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::paths {

// The name of the identity marker in both project folders: the absolute root and a line feed.
inline constexpr std::string_view kProjectRootFile = "project-root.txt";
// The description written once into a new project state folder.
inline constexpr std::string_view kProjectJSONFile = "project.json";
// The code indexer's scan-cache manifest in the project state folder.
inline constexpr std::string_view kScanCacheFile = "scan-cache.gob";

// Application data + "projects" + state folder name. Creates nothing.
base::Result<std::string> ProjectStateDir(std::string_view root);
base::Result<std::string> ProjectStateDir(const base::System& sys, std::string_view root);

// Creates the project state folder (migrating a legacy-named one), keeps "project-root.txt"
// exact and writes "project.json" when missing. Returns the folder.
base::Result<std::string> EnsureProjectStateDir(std::string_view root);
base::Result<std::string> EnsureProjectStateDir(const base::System& sys, std::string_view root);

// Product home + "container-runtime/projects" + state folder name. Creates nothing.
base::Result<std::string> ContainerProjectStateDir(std::string_view root);
base::Result<std::string> ContainerProjectStateDir(const base::System& sys, std::string_view root);

// Creates the container project folder and the project state folder, moves legacy plugin state
// across once and keeps the folder's "project-root.txt" exact.
base::Result<std::string> EnsureContainerProjectStateDir(std::string_view root);
base::Result<std::string> EnsureContainerProjectStateDir(const base::System& sys,
                                                         std::string_view root);

// Product home + "container-runtime/agents".
base::Result<std::string> ContainerAgentStateDir();
base::Result<std::string> ContainerAgentStateDir(const base::System& sys);

// Creates the container agent folder, moving the legacy application data + "agents" once.
base::Result<std::string> EnsureContainerAgentStateDir();
base::Result<std::string> EnsureContainerAgentStateDir(const base::System& sys);

// Removes both project folders of the root; folders that do not exist are no error.
base::Status RemoveProjectStateDirs(std::string_view root);
base::Status RemoveProjectStateDirs(const base::System& sys, std::string_view root);

// The scan-cache path in the root's state folder when that folder exists, else "".
std::string ProjectScanCachePath(std::string_view root);
std::string ProjectScanCachePath(const base::System& sys, std::string_view root);

// Whether two roots name the same folder: equal after normalising, or equal after resolving
// symbolic links. Blank or unresolvable roots are never the same.
bool SameRoot(std::string_view a, std::string_view b);
bool SameRoot(const base::System& sys, std::string_view a, std::string_view b);

namespace detail {

struct StateDirNames {
  std::string name;    // slug + "-" + 8 hex digits, or 16 hex digits when the slug is empty
  std::string legacy;  // 16 hex digits
};

base::Result<StateDirNames> projectStateDirName(const base::System& sys, std::string_view root);
std::string slugifyDirName(std::string_view name);
// The trimmed root, cleaned and made absolute ("project root required",
// "resolve project root: %w").
base::Result<std::string> absProjectRoot(const base::System& sys, std::string_view root);
// The state folder joined with `file` when the folder exists, else "".
std::string existingProjectStateFile(const base::System& sys, std::string_view root,
                                     std::string_view file);
// The bytes of a new project.json for an absolute root and an RFC 3339 time.
std::string projectJSON(std::string_view absRoot, std::string_view createdAt);

}  // namespace detail

}  // namespace tessivane::paths
