// The project of a window as the shell resolves it: the project record and, when the window shows
// an agent's worktree, the workspace context of that agent run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::services {

struct WorkspaceContext {
  std::string ProjectRoot;
  std::string AgentRunID;
  std::string PluginID;
  std::string AgentID;
  std::string AgentTitle;
  std::string WorktreePath;
  std::string WorktreeBranch;
};

struct ActiveProject {
  std::string ID;
  std::string Name;
  std::string Provider;
  std::string RootPath;
  std::string WindowID;
  bool Empty = false;
  std::string RecolloProjectID;
  std::optional<WorkspaceContext> Workspace;
};

// The active project of a window ("" means "main"), or why there is none.
using WindowProjectResolver = std::function<base::Result<ActiveProject>(std::string_view window)>;

}  // namespace tessivane::services
