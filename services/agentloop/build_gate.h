// The build gate and the run-start baselines: `build_check` compiles or type-checks the workspace
// inside a host mutation boundary and fails only on a break the run introduced;
// `baseline_capture` records the verification, test and build baselines later gates compare
// with; `seedBuildBaseline` records the build baseline at run start.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/host_boundary.h"
#include "services/agentloop/toolchain_preflight.h"
#include "services/agentloop/unit_test_guard.h"
#include "services/verification/verify_self_check.h"

namespace tessivane::services {

struct buildOutcome {
  bool Ran = false;
  std::string Command;
  int ExitCode = 0;
  std::string Output;
  bool TimedOut = false;
  bool Broke() const { return Ran && !TimedOut && ExitCode != 0; }
};

std::optional<std::vector<std::string>> detectBuildCommand(const std::string& workdir);
buildOutcome runBuildCheckBounded(const base::Context& ctx, const std::string& workdir,
                                  const std::vector<std::string>& command,
                                  std::chrono::nanoseconds bound);
buildOutcome runBuildCheck(const base::Context& ctx, const std::string& workdir,
                           const std::vector<std::string>& command);

using BuildRunner = std::function<buildOutcome(const base::Context&, const std::string&,
                                               const std::vector<std::string>&)>;

class buildCheckValidator : public agentloop::Validator {
 public:
  commandPolicy policy;
  std::set<std::string> allow;
  hostWorkspaceMutationPolicy beginHostMutation = beginHostWorkspaceMutationBoundary;
  std::function<std::optional<std::vector<std::string>>(const std::string&)> detect =
      detectBuildCommand;
  std::function<base::Status(const std::string&)> ensureDeps;
  BuildRunner run = runBuildCheck;

  std::string Name() const override { return "build_check"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;

 private:
  agentloop::ValidationResult validateCore(const base::Context& ctx,
                                           const agentloop::ValidateContext& vc);
};

class baselineCaptureValidator : public agentloop::Validator {
 public:
  SuiteRunner runSuite;
  VerifyStatusFunc verifySelfCheck;
  ToolLookup lookPath;
  std::string Name() const override { return "baseline_capture"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
};

agentloop::ValidatorRegistry::Factory newBuildCheckFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist);
agentloop::ValidatorRegistry::Factory newBaselineCaptureFactory(VerifyStatusFunc verify_status);

std::string captureTestBaseline(const base::Context& ctx, const agentloop::ValidateContext* vc,
                                const SuiteRunner& runner);
std::string captureBuildBaseline(const base::Context& ctx, const agentloop::ValidateContext* vc);
void seedBuildBaseline(agentloop::Engine* engine, const std::string& workdir);

}  // namespace tessivane::services
