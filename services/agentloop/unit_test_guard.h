// The unit-test gate: runs the project's test suite in the run's workdir and judges it against
// the suite's state before the run began, tolerating failures that already existed; and the
// lazy baseline built from the pristine run-start tree when no baseline was seeded.
#pragma once

#include <chrono>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/validators.h"
#include "internal/base/context.h"
#include "internal/testrunner/suite.h"
#include "services/agentloop/loop_helpers.h"
#include "services/agentloop/run_source_inventory.h"
#include "services/agentloop/test_command.h"

namespace tessivane::guardian::pdp {
class Policy;
}

namespace tessivane::services {

using SuiteRunner =
    std::function<testrunner::SuiteOutcome(const base::Context&, const std::string& dir)>;

// The extracted tree of the commit a run started from.
struct pristineRunStartTree {
  std::string Dir;
  std::string Provenance;
  std::function<void()> Cleanup;
};
using PristineBuilder = std::function<base::Result<pristineRunStartTree>(
    const base::Context&, const agentloop::ValidateContext*)>;


class unitTestGuardValidator : public agentloop::Validator {
 public:
  commandPolicy policy;  // its Allow is unused: `allow` is the test-runner allowlist
  std::set<std::string> allow;
  bool requireGreen = false;
  std::function<std::optional<std::vector<std::string>>(const std::string&)> detect;
  SuiteRunner runSuite;
  std::chrono::milliseconds suiteTimeout{0};
  PristineBuilder pristine;

  std::string Name() const override { return "unit_tests"; }
  base::Result<agentloop::ValidationResult> Validate(const base::Context& ctx,
                                                     const agentloop::ValidateContext& vc) override;
  std::chrono::milliseconds effectiveSuiteTimeout(const agentloop::ValidateContext* vc) const;
  void ensureLazyBaseline(const base::Context& ctx, const agentloop::ValidateContext* vc,
                          const SuiteRunner& runner, const testrunner::SuiteOutcome& current);

 private:
  agentloop::ValidationResult validateCore(const base::Context& ctx,
                                           const agentloop::ValidateContext& vc);
  agentloop::ValidationResult gateOnSuite(const base::Context& bounded,
                                          const agentloop::ValidateContext& vc,
                                          const testrunner::SuiteOutcome& outcome);
  std::string guardReason(const std::vector<std::string>& command,
                          const agentloop::ValidateContext& vc) const;
};

agentloop::ValidatorRegistry::Factory newUnitTestGuardFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy, const std::vector<std::string>& allowlist);

std::vector<std::string> suiteFailureKeys(const testrunner::SuiteOutcome& outcome);
std::string baselineSuiteCaptureError(const base::Context& ctx,
                                      const testrunner::SuiteOutcome& outcome);
testrunner::SuiteOutcome runRawTestCommand(const base::Context& ctx, const std::string& workdir,
                                           const std::vector<std::string>& command);

// ---- lazy baseline and pristine run start ----

// Writes a value to the run's blackboard (the validate context's, or the engine's).
using BlackboardSetter = std::function<void(const std::string&, nlohmann::json)>;

void recordTestBaselineOutcome(const BlackboardSetter& set, std::chrono::milliseconds elapsed,
                               const std::string& dir, const testrunner::SuiteOutcome& outcome);
bool suiteOutcomeClean(const testrunner::SuiteOutcome& o);
bool suiteNeverProducedResults(const testrunner::SuiteOutcome& o);
std::string suiteCrashSignature(const std::vector<std::string>& roots,
                                const testrunner::SuiteOutcome& o);
std::optional<std::string> preExistingSuiteCrash(const agentloop::ValidateContext* vc,
                                                 const testrunner::SuiteOutcome& o);
base::Result<pristineRunStartTree> materializePristineRunStart(
    const base::Context& ctx, const agentloop::ValidateContext* vc);
std::string runSourceInventoryContentDiff(const RunSourceInventory& start,
                                          const RunSourceInventory& other);
base::Result<std::string> pristineTreeDir(const std::string& workspace);
base::Result<std::string> pristineGit(const base::Context& ctx, const std::string& dir,
                                      const std::vector<std::string>& args);
base::Status extractGitArchive(const base::Context& ctx, const std::string& repo,
                               const std::string& commit, const std::string& target);
// Reads a tar stream through `read` (bytes into the buffer, 0 at the end, or an error) and
// writes its entries below `target`.
using TarReadFunc = std::function<base::Result<size_t>(std::span<char>)>;
base::Status extractTar(const TarReadFunc& read, const std::string& target);

}  // namespace tessivane::services
