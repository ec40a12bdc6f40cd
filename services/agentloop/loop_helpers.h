// Small helpers of the agent-loop service's gates and scripts: test-evidence clamping, the
// canonical contract baseline, review verdict decoding and the command policy's refusal text.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {
class Engine;
}

namespace tessivane::services {

// The text when it fits `limit` bytes, else exactly `limit` bytes: a head of a quarter of the
// limit (1 to 1000 bytes), "\n…(N chars elided)…\n" with N the bytes over the limit, and the
// tail; the first `limit` bytes when no tail fits.
std::string clampTestEvidenceLimit(std::string_view text, size_t limit);
// Trimmed, non-empty, unique rule identifiers in byte order; nullopt when none remain.
std::optional<std::vector<std::string>> canonicalLoopContractBaseline(
    const std::vector<std::string>& ids);

// What a baseline test-suite run ended with, as far as its capture error goes.
struct SuiteOutcome {
  std::optional<base::Error> Err;  // the runner's own failure
  std::string SuiteError;          // the suite's failure text
};
// "runner context ended: …", "runner error: …", "suite error: …", or "".
std::string baselineSuiteCaptureError(const base::Context& ctx, const SuiteOutcome& outcome);

struct ReviewVerdict {
  std::string Verdict;
  std::optional<bool> Block;
  nlohmann::json Findings;
  std::vector<nlohmann::json> Citations;
  std::optional<std::string> FindingKind;
};
base::Status extractReviewVerdict(std::string_view reply, ReviewVerdict* target);

// The refusal of a command a loop wants to run, or "" when it may run. A policy decision point
// (action "run_command") is consulted last when given: it returns (reason, rule) of a refusal, or
// an empty reason.
struct PolicyRefusal {
  std::string Reason;
  std::string Rule;
};
using CommandPolicyCheck = std::function<base::Result<PolicyRefusal>(
    const std::string& command_line, const std::string& run_id, const std::string& workspace)>;

// The decision point's answer on a fully resolved script: the payload of the action
// "run_command" (JSON text) and its context object.
using ResolvedCommandCheck = std::function<base::Result<PolicyRefusal>(
    const std::string& payload, const nlohmann::json& context)>;

struct confinedScriptRequest;
struct confinedScriptResult;

inline constexpr const char* kUnconfiguredCommandPolicy =
    "no agent-loop command allowlist or policy is configured";

struct commandPolicy {
  std::set<std::string> Allow;    // empty: no allowlist (then a policy must be set)
  CommandPolicyCheck Policy;      // may be empty
  ResolvedCommandCheck Resolved;  // may be empty: no second check

  // Neither an allowlist nor a policy decision point: every command is refused.
  bool unconfigured() const { return Allow.empty() && !Policy && !Resolved; }
  // The rules that need no decision point: the command's form, the allowlist, the folder and the
  // environment.
  std::string basicBlockedReason(const std::string& command, const std::vector<std::string>& args,
                                 const std::string& dir,
                                 const std::vector<std::string>& env) const;
  std::string blockedReason(const std::string& command, const std::vector<std::string>& args,
                            const std::string& dir, const std::vector<std::string>& env,
                            const std::string& run_id, const std::string& workspace) const;

  // The one runner of local programs for loops (confined_script.cpp).
  confinedScriptResult runConfinedScript(const base::Context& ctx, agentloop::Engine& e,
                                         bool read_only, const confinedScriptRequest& req) const;
  std::string blockedResolvedScriptReason(const std::string& command, const std::string& executable,
                                          const std::vector<std::string>& args,
                                          const std::string& stdin_text, const std::string& workdir,
                                          const std::string& execution_workspace,
                                          const std::string& run_id) const;
};

}  // namespace tessivane::services
