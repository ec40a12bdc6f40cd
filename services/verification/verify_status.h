// The agents' verification status tool: counts of function states and the failing functions of
// the project an agent works on, scoped to the paths it names, refused when the verification
// engine watches another checkout than the agent's workspace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::services {

// One function's verification state as the verification service reports it.
struct FunctionState {
  std::string File;
  std::string QualifiedName;
  int64_t Line = 0;
  std::string State;  // "clean", "warning", "failed", "pending_extraction", "pending_eval", ...
  std::string Reason;
  std::string SymbolID;
  std::string Name;
  int64_t EndLine = 0;
  std::string Time;
  int64_t RulesTotal = 0, RulesFailing = 0, RulesBlocking = 0, RulesWarnings = 0, Severity = 0,
          RiskScore = 0;
  std::string PrimaryCategory;
  std::string Placeholder, PlaceholderEvidence, PlaceholderOverride;
  bool Changed = false;  // the function was verified (or left unsettled) in an agent worktree
  bool FixedOnMain = false;

  bool operator==(const FunctionState&) const = default;
};

// What the status tool reads of the stats of the active project.
struct VerifyStatusStats {
  std::string Phase;
  int64_t Revision = 0;
};

// What the status tool needs of the verification service of the calling window's project.
class VerifyStatusService {
 public:
  virtual ~VerifyStatusService() = default;
  // The project root the verification engine works on for the context's window.
  virtual base::Result<std::string> activeProjectRoot(const base::Context& ctx) = 0;
  virtual base::Result<VerifyStatusStats> Stats(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<FunctionState>> FunctionStates(const base::Context& ctx) = 0;
};

// The answer of the `verify_status` tool; errors of the service are returned unchanged.
base::Result<base::OrderedJson> VerifyStatusForAgent(const base::Context& ctx,
                                                     VerifyStatusService* verify,
                                                     std::string_view workspace,
                                                     const std::vector<std::string>& paths);

// The refusal when the engine's active root is another checkout than the workspace; none when
// they agree or either is unknown.
std::optional<base::OrderedJson> verifyStatusRootMismatch(const base::Context& ctx,
                                                          VerifyStatusService* verify,
                                                          std::string_view workspace);

// Whether two roots name the same folder once cleaned and with symbolic links resolved.
bool sameVerifyRoot(std::string_view a, std::string_view b);

// The states whose file is one of the paths or lies beneath one; all of them without paths.
std::vector<FunctionState> filterFunctionStatesToPaths(const std::vector<FunctionState>& states,
                                                       const std::vector<std::string>& paths);

}  // namespace tessivane::services
