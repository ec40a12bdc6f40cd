// Git in folders that someone else controls (an agent's workspace, a project a rule judges).
// Everything git would read there that starts a program is switched off: the file-system
// monitor, hooks, clean/smudge/process filters, external diff and text-conversion drivers,
// pagers, editors, credential helpers and the like. System and global configuration are not
// read, inherited GIT_* variables are dropped, and a ".git" file that points outside the owning
// repository is refused before git runs at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::gitexec {

struct Options {
  // The repository that owns the folder (a project whose worktrees agents use). A ".git" file in
  // the folder must point beneath it; empty: beneath the folder itself.
  std::string Owner;
};

// Runs git with `args` in `dir` under the neutral configuration; standard output, or an error
// with git's standard error for a failed start or a non-zero exit.
base::Result<std::string> Run(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args, const Options& opts = {});

// The "-c" arguments that neutralise program-running settings of the configuration keys given
// (as `git config --name-only --list` prints them), always including core.fsmonitor=false and
// an empty hooks folder.
std::vector<std::string> NeutralConfigArgs(const std::vector<std::string>& keys);

// Refuses a ".git" file in `dir` whose target lies outside `owner` (or `dir`).
base::Status CheckGitLink(std::string_view dir, std::string_view owner);

}  // namespace tessivane::gitexec
