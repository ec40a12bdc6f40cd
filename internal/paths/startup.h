// Start-up conveniences over the folder functions: the list of application folders for a
// report, and the launch project with its state folder ensured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/system.h"

namespace tessivane::paths {

struct NamedFolder {
  std::string name;  // the function's name, e.g. "AppDataDir"
  std::string path;  // "" for a packaged resource that is not shipped
};

// Every folder and packaged resource of the program, computed (not created) from `sys`. Fails
// only when the user's home folder is needed and cannot be determined.
base::Result<std::vector<NamedFolder>> ApplicationFolders();
base::Result<std::vector<NamedFolder>> ApplicationFolders(const base::System& sys);

struct LaunchProject {
  std::string root;      // absolute project root
  std::string source;    // "environment" or "demo"
  std::string stateDir;  // the ensured project state folder
};

// The explicit project root from the environment, else the demo project; its project state
// folder is created and described. nullopt when there is neither.
base::Result<std::optional<LaunchProject>> PrepareLaunchProject();
base::Result<std::optional<LaunchProject>> PrepareLaunchProject(const base::System& sys);

}  // namespace tessivane::paths
