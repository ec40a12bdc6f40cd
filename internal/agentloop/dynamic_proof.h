// Which planned validations the host can run itself as dynamic proof (a targeted test, or the
// whole Go suite with a seeded or goal-authored test file), the whole-suite command a goal may
// name, and the normalisation of evidence artifact paths.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/agentloop/planned_validation.h"

namespace tessivane::agentloop {

bool RunnableDynamicProofValidation(const PlannedValidation& v);
bool RunnableTargetedTestValidation(const PlannedValidation& v);
bool RunnableHostSeededGoSuiteValidation(const PlannedValidation& v);
bool RunnableGoalAuthoredGoSuiteValidation(const PlannedValidation& v);

// "go test -v ./..." or "go test -race -v ./..." when the command is a whole-suite go test.
std::optional<std::string> CanonicalHostSeededGoSuiteCommand(std::string_view command);
// The one canonical whole-suite command a goal's text names, when every mention agrees and none
// runs on into more shell text.
std::optional<std::string> HostSeededGoSuiteGoalCommand(std::string_view goal);

// Target selection over a canonical argument list.
bool GoTestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target);
bool NodeTestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target);
bool VitestCommandSelectsTarget(std::span<const std::string> argv, std::string_view target);

// The clean relative path of a test or probe file, or empty when the path is absolute, escapes,
// or names no evidence artifact.
std::string NormalizeEvidenceArtifactPath(std::string_view path);
bool IsEvidenceArtifactPath(std::string_view path);

namespace detail {

bool goTestPatternSelectsExactTarget(std::string_view pattern, std::string_view target);
std::string stripEvidencePathDecoration(std::string_view text);
bool hostSeededGoSuiteGoalCommandHasUnsafeContinuation(std::string_view rest, bool after_backtick);
bool hostSeededGoSuiteGoalCommandHasSafeMarkdownBulletContinuation(std::string_view rest);
bool hostSeededGoSuiteGoalCommandUnsafeLead(char c);

}  // namespace detail
}  // namespace tessivane::agentloop
