// The gate validators: the registry of built-in validator types and the executor that runs a
// gate node's validator.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"

namespace tessivane::agentloop {

// Runs a program for a gate and reports its exit code against the expected one.
class CommandValidator : public Validator {
 public:
  std::string Label;
  std::string Cmd;
  std::vector<std::string> Args;
  std::string Dir;
  std::vector<std::string> Env;
  int PassExit = 0;
  int TimeoutS = 0;

  std::string Name() const override { return Label.empty() ? "command:" + Cmd : Label; }
  base::Result<ValidationResult> Validate(const base::Context& ctx,
                                          const ValidateContext& vc) override;
};

// Fails when a node touched files it did not declare.
class DiffScopeValidator : public Validator {
 public:
  std::string Label;
  std::string NodeID;
  std::string TouchedKey;

  std::string Name() const override { return Label.empty() ? "diff_scope" : Label; }
  base::Result<ValidationResult> Validate(const base::Context& ctx,
                                          const ValidateContext& vc) override;
};

// Asks the role's model whether a blackboard value meets the criteria; the first line of the
// reply must be PASS or FAIL.
class LLMJudgeValidator : public Validator {
 public:
  std::string Label;
  std::string Criteria;
  std::string SubjectKey;
  std::string Model;

  std::string Name() const override { return Label.empty() ? "llm_judge" : Label; }
  base::Result<ValidationResult> Validate(const base::Context& ctx,
                                          const ValidateContext& vc) override;
};

// Compares two PNG screenshots pixel by pixel; a pixel matches when its 16-bit premultiplied red,
// green and blue differ by at most `Tolerance` × 256 (one 8-bit step is 257 in 16-bit terms).
// Paths resolve against the process's folder.
class ScreenshotOverlapValidator : public Validator {
 public:
  std::string Label;
  std::string ExpectedPath;
  std::string ActualPath;
  double Threshold = 0;
  int Tolerance = 0;

  std::string Name() const override { return Label.empty() ? "screenshot_overlap" : Label; }
  base::Result<ValidationResult> Validate(const base::Context& ctx,
                                          const ValidateContext& vc) override;
};

// The model-call annotations of a validation.
nlohmann::json LLMCompletionMeta(const ValidateContext* vc);

// One gate command as its node gives it: the folder as written (empty: the working folder)
// and the environment additions.
struct GateCommand {
  std::string Program;
  std::vector<std::string> Args;
  std::string Dir;
  std::vector<std::string> Env;
  std::string Workdir;
  std::string RunID;
};

// Decides whether a gate command may run. Set by the program while it is assembled (the host's
// command allowlist and policy decision point); unset, every command that passes the folder and
// environment checks runs.
using CommandAuthorizer = std::function<base::Status(const base::Context&, const GateCommand&)>;
void SetCommandAuthorizer(CommandAuthorizer authorizer);

// The registry with the built-in validator types.
std::shared_ptr<ValidatorRegistry> NewValidatorRegistry();

// The executor of the gate kinds "test", "rule" and "verify".
base::Status execValidation(const base::Context& ctx, ExecContext& ec);

std::string validationLLMRole(const Node& node);
std::string validationLLMModel(Engine& e, const Node& node, const std::string& role,
                               const nlohmann::json& bb);
std::vector<std::string> canonicalValidationArtifactRefs(const std::vector<std::string>& refs);
// The error class of a failed verdict's disposition.
std::string ValidationDispositionErrClass(std::string_view disposition);

}  // namespace tessivane::agentloop
