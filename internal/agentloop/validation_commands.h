// Approved validation commands: one canonical form (no shell syntax, no expansion, at most the
// GO111MODULE=off prefix for go test, verbose output forced where a targeted run must show its
// tests) and the recognition of test-runner invocations.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::agentloop {

inline constexpr std::string_view kGoModuleOffPrefix = "GO111MODULE=off";

struct ValidationCommandParts {
  std::vector<std::string> Env;   // empty, or the one word "GO111MODULE=off"
  std::vector<std::string> Argv;  // the executable and its arguments after rewriting
  std::string Canonical;          // Env and Argv joined by single spaces
  friend bool operator==(const ValidationCommandParts&, const ValidationCommandParts&) = default;
};

// The canonical parts of a command; an empty or blank command gives empty parts. Fails (with
// nothing returned) on shell syntax, "$" expansion, other environment assignments, a non-bare
// executable or a go test that turns verbose output off.
base::Result<ValidationCommandParts> CanonicalValidationCommandParts(std::string_view command);
// True when the command canonicalises and invokes a test runner.
bool IsTestValidationCommand(std::string_view command);

namespace detail {

using Args = std::span<const std::string>;

base::Status validateValidationCommandDollarUsage(Args args, bool go_test);
base::Result<std::vector<std::string>> canonicalGoTestValidationArgv(Args args);
std::vector<std::string> canonicalPytestValidationArgv(Args args);
std::vector<std::string> canonicalVitestValidationArgv(Args args);
bool isPytestRun(Args args);
bool isVitestRun(Args args);
bool validationTestArgv(Args args);
bool packageManagerTestArgv(Args args);
bool wrappedTestRunnerArgv(Args args);
bool directTestRunnerArgv(Args args);
bool vitestFileLikeToken(std::string_view word);
bool testTaskName(std::string_view word);
bool validationHasArg(Args args, std::initializer_list<std::string_view> options);

}  // namespace detail
}  // namespace tessivane::agentloop
