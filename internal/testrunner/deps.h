// Whether a Node project's test runner is installed, what a run's output says about missing
// dependencies, and installing them with the project's own package manager.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner {

// A sentence telling the user to install Jest or Vitest, or "" when nothing is missing.
std::string Preflight(const std::string& dir, const Runner* runner);
// Whether installing the project's dependencies is likely to make the runner available.
bool NeedsInstall(const std::string& dir, const Runner* runner);

struct InstallResult {
  bool ok = false;
  std::string command;
  int exit_code = 0;  // -1 for a signal
  std::string output;
  std::string err;
};
// Runs the project's lockfile-respecting install in `dir`.
InstallResult InstallNodeDeps(const base::Context& ctx, const std::string& dir);

// The install program and its arguments; an empty program when no manager can be chosen.
std::pair<std::string, std::vector<std::string>> installArgv(const std::string& dir);
std::string installCmd(const std::string& dir);
bool hasLockfile(const std::string& dir);
std::string missingDepsHint(const std::string& dir, const std::string& pkg);
// An explanation of a run that produced nothing, or "".
std::string depErrorFromOutput(const std::string& dir, const std::string& output);
bool isPlatformSpecificPackage(std::string_view name);

}  // namespace tessivane::testrunner
