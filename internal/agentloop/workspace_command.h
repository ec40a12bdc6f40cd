// Running a command in a workspace: its working folder resolved inside the workspace, its whole
// process tree ended when it ends, and (for read-only workspaces) its confinement.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"
#include "internal/platform/sandbox/sandbox.h"

namespace tessivane::agentloop {

struct WorkspaceCommand {
  base::Command command;
  // Set by ReadOnlyWorkspace::ConstrainCommand: the command starts confined by this policy.
  std::shared_ptr<const platform::sandbox::Confiner> confiner;
  platform::sandbox::Policy policy;
};

// The absolute working folder of a workspace command: dir (relative, "" for the top) inside the
// workspace root, links resolved, refused when it leads outside.
base::Result<std::string> ResolveWorkspaceWorkdir(std::string_view root, std::string_view dir);

// Starts the command in a process group of its own (killed whole when the context ends), follows
// its process tree, waits for it and kills every descendant left. A command that exited with
// status 0 while a leftover child still held its output open succeeds. A non-zero exit is in the
// result (see ProcessResult::ExitStatus), not an error.
base::Result<base::ProcessResult> RunWorkspaceCommand(const base::Context& ctx,
                                                      WorkspaceCommand cmd);

}  // namespace tessivane::agentloop
