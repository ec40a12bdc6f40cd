// The one runner of local programs for loops (script nodes and route scripts): the command policy
// first, then, for read-only runs, an isolated copy of the workspace with a private home and
// temporary folder, confined so that nothing outside the private area can be written; every way
// of not completing comes back as a typed failure record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/agentloop/loop_helpers.h"

namespace tessivane::services {

enum class confinedFailureKind {
  confinedFailureBlocked = 1,     // refused by the command policy
  confinedFailureIsolation = 2,   // read-only isolation could not be set up or refused an input
  confinedFailureStart = 3,       // the program could not start (or ended without a status)
  confinedFailureDeltaCheck = 4,  // the program ran; its isolated changes could not be listed
  confinedFailureWrites = 5,      // the program ran and changed paths of the isolated copy
};

struct confinedScriptFailure {
  confinedFailureKind Kind = confinedFailureKind::confinedFailureBlocked;
  std::string Command;
  std::string Reason;
  std::vector<std::string> Attempted;
  bool Ran = false;
};

struct confinedScriptRequest {
  std::string Command;
  std::string DisplayCommand;
  std::vector<std::string> Args;
  std::string Stdin;
  std::string Dir;
  int TimeoutS = 0;
  bool InspectStdin = false;
  std::string WritableDir;
  std::vector<std::string> Env;
  int64_t OutputLimit = 0;
  bool RequireExecutable = false;
};

struct confinedScriptResult {
  std::string Stdout;
  std::string Stderr;
  int Exit = 0;
  bool TimedOut = false;
  bool Signalled = false;
  std::optional<confinedScriptFailure> Failure;
};

// The environment of an isolated run: home, temporary and per-user data folders in the private
// root (the parent of `copy_workspace`), git repository variables dropped, values naming the live
// workspace pointed into the copy, PWD the working folder.
std::vector<std::string> readOnlyScriptEnvironment(const std::vector<std::string>& environ_list,
                                                   std::string_view live_workspace,
                                                   std::string_view copy_workspace,
                                                   std::string_view workdir);
std::pair<std::string, bool> remapReadOnlyWorkspacePath(std::string_view value,
                                                        std::string_view live_workspace,
                                                        std::string_view copy_workspace);
std::pair<std::string, bool> remapReadOnlyWorkspaceSinglePath(std::string_view value,
                                                              std::string_view live_workspace,
                                                              std::string_view copy_workspace);
// The list less every entry named `name` (letter case ignored), then name=value.
std::vector<std::string> withEnvironmentValue(const std::vector<std::string>& env,
                                              std::string_view name, std::string_view value);

// This process's environment as name=value texts.
std::vector<std::string> processEnvironment();

}  // namespace tessivane::services
