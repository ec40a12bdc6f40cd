// Reads a project's folders to decide which JavaScript package manager it uses (and in which
// version), how to install its dependencies, which Node version it requires and how to run its
// Python. Only files are read; nothing is run.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::projecttoolchain {

// The detected package-manager configuration of a project.
struct NodeConfig {
  std::string Manager;   // "npm", "pnpm", "yarn" or "bun"
  std::string Version;   // declared manager version (may carry "+sha..." or be a range); "" if none
  std::string Source;    // "package.json:packageManager", "package.json:devEngines.packageManager",
                         // a lockfile name, or "package.json" for the default
  std::string Root;      // folder where the decision was made
  std::string Lockfile;  // lockfile of this manager found in Root; "" if none

  // The install command, program first.
  std::vector<std::string> InstallCommand(bool without_lockfile) const;
  // The command that runs a package.json script: manager, "run", script.
  std::vector<std::string> RunScript(std::string_view script) const;

  bool operator==(const NodeConfig&) const = default;
};

// The manager part of a declaration ("pnpm@9.1.0" gives "pnpm"); "" unless it is exactly one of
// "bun", "npm", "pnpm", "yarn".
std::string ManagerName(std::string_view value);

// The configuration assumed when nothing is declared: npm, source "package.json", Root = folder.
NodeConfig DefaultNodeConfig(std::string_view folder);

// Detects the package manager of the project containing `folder`. Callers that fall back on an
// error use DefaultNodeConfig.
base::Result<NodeConfig> DetectNode(std::string_view folder);

// The project's required Node version and where it was declared; both empty when none.
std::pair<std::string, std::string> NodeRuntime(std::string_view folder);

// The argument list that runs this project's Python, followed by `args`.
std::vector<std::string> PythonCommand(std::string_view folder,
                                       const std::vector<std::string>& args);

namespace detail {
// The folder made absolute and each parent in turn, ending at the first folder holding ".git"
// or at the root. A blank or unresolvable folder gives nothing.
std::vector<std::string> projectDirs(std::string_view folder);
bool modernYarn(const NodeConfig& cfg);
}  // namespace detail

}  // namespace tessivane::projecttoolchain
