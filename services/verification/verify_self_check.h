// The verification self-check of an agent-loop task: before review, the verification engine is
// asked about the task's changed files, and a function that fails now but did not fail when the
// run started blocks the task. The failures at the run's start are captured into the run's
// blackboard by the baseline-capture gate.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::services {

// The engine's status answer for a working directory and paths (none: the whole workspace).
using VerifyCheckFunc = std::function<base::Result<nlohmann::json>(
    const base::Context&, const std::string& root, const std::vector<std::string>& paths)>;
// The accepted changed files of the task a validation runs for.
using TaskChangedFilesFunc =
    std::function<base::Result<std::vector<std::string>>(const agentloop::ValidateContext&)>;

inline constexpr std::string_view kBaselineFailingVerifyKey = "baseline:failing_verify";

// One failing function of a status answer. The answer lists them under "failingFunctions" with
// "file" (the path), "name" (the qualified name), "reason" and an optional "state" ("failed"
// when absent); each value is printed in its default form and trimmed ("<nil>" when missing).
struct verifyFailingEntry {
  std::string QualifiedName;
  std::string Path;
  std::string State;
  std::string Reason;
};
std::vector<verifyFailingEntry> verifyFailingEntries(const nlohmann::json& answer);

class verifySelfCheckValidator : public agentloop::Validator {
 public:
  verifySelfCheckValidator(VerifyCheckFunc check, TaskChangedFilesFunc changedFiles)
      : check(std::move(check)), changedFiles(std::move(changedFiles)) {}
  std::string Name() const override { return "verify_self_check"; }
  // Never an error: without an engine to ask it passes and says why.
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

  VerifyCheckFunc check;
  TaskChangedFilesFunc changedFiles;
};

std::shared_ptr<agentloop::Validator> newVerifySelfCheckValidator(
    VerifyCheckFunc check, TaskChangedFilesFunc changedFiles);
// The registry's factory: its configuration is ignored.
agentloop::ValidatorRegistry::Factory newVerifySelfCheckFactory(VerifyCheckFunc check,
                                                                TaskChangedFilesFunc changedFiles);

// Stores the sorted keys of the functions failing in the whole workspace under
// "baseline:failing_verify" (an empty list without a check or when it fails).
void captureVerificationBaseline(const base::Context& ctx, const VerifyCheckFunc& check,
                                 const agentloop::ValidateContext* vc);
std::set<std::string> baselineFailingVerify(const agentloop::ValidateContext* vc);
// The lines of the failing entries that are neither suspected, placeholders nor in the baseline;
// sorted.
std::vector<std::string> blockingVerifyFindings(const nlohmann::json& answer,
                                                const std::set<std::string>& baseline);
std::string verifyFindingKey(std::string_view path, std::string_view qualifiedName);

}  // namespace tessivane::services
