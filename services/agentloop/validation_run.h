// Running a proof carrier's command in the validation workspace: finding its executable (the
// project's own node_modules/.bin runners included), collecting both output streams into one
// bounded sink while the validation's cancellation is honoured and stuck pipes are cut off, and
// judging afterwards what a failure means and whether the output meets an expected result.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/process.h"

namespace tessivane::services {

struct contractRulesValidationOutcome {
  std::string Output;              // head, marker when truncated, tail
  std::optional<base::Error> Err;  // none for a zero exit
};

// Runs the prepared command (see configureEvalCommand) with both streams in one bounded sink.
// The error is the context's error when it ended first (with the output so far), the start
// failure, or the exit error of a non-zero exit.
contractRulesValidationOutcome runContractRulesValidationCommand(const base::Context& ctx,
                                                                 const base::Command& cmd);

// "transient", "verification_unavailable" or "rule_violation" for a failed run.
std::string contractRulesDynamicValidationCommandFailureDisposition(
    const base::Context& ctx, const base::Command* cmd, const std::optional<base::Error>& err,
    std::string_view output);
bool contractRulesRuntimeVersionProbe(std::string_view executable);
bool contractRulesDynamicValidationNeedsRuntimeHealthProbe(const base::Command* cmd,
                                                           const std::optional<base::Error>& err,
                                                           std::string_view output);
bool contractRulesDynamicValidationResourceExhausted(const std::optional<base::Error>& err,
                                                     std::string_view output);
// The runtime's "--version" under a 10-second limit.
contractRulesValidationOutcome contractRulesDynamicValidationRuntimeHealth(
    const base::Context& ctx, const base::Command* cmd);

// The executable to start for the command parts in the runner folder. A missing Node runner is
// installed first, in the grader environment `install_env` with package scripts off.
base::Result<std::string> contractRulesPrepareWorkspaceRunner(
    const base::Context& ctx, const std::string& folder, const std::vector<std::string>& parts,
    const std::vector<std::string>& install_env);
bool contractRulesNodeWorkspace(const std::string& folder);
std::vector<std::string> contractRulesWorkspaceNodeBinPathEnv(std::vector<std::string> env,
                                                              const std::string& folder);

bool contractRulesExpectedResultSatisfied(std::string_view expected, std::string_view output);
bool contractRulesGenericSuccessProse(std::string_view normalized);

struct contractRulesNodeTAPCounts {
  int64_t Tests = 0, Pass = 0, Fail = 0;
  bool Complete = false;
};
contractRulesNodeTAPCounts contractRulesNodeTAPSummary(std::string_view output);

struct contractRulesPytestCounts {
  int64_t Passed = 0, FailedOrErrors = 0;
  bool Found = false;
};
contractRulesPytestCounts contractRulesPytestSummary(std::string_view output);

}  // namespace tessivane::services
