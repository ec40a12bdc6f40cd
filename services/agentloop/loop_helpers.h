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

struct commandPolicy {
  std::set<std::string> Allow;  // empty: every command
  CommandPolicyCheck Policy;    // may be empty

  std::string blockedReason(const std::string& command, const std::vector<std::string>& args,
                            const std::string& dir, const std::vector<std::string>& env,
                            const std::string& run_id, const std::string& workspace) const;
};

}  // namespace tessivane::services
