#include "services/agentloop/observed_execution.h"

#include <re2/re2.h>

#include "internal/agentloop/dynamic_proof.h"
#include "internal/agentloop/validation_commands.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "services/agentloop/validation_run.h"

namespace tessivane::services {

namespace {

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

bool matches(std::string_view output, const std::string& pattern) {
  RE2 re(pattern);
  return re.ok() && RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), re);
}

// Escapes the regular-expression metacharacters of literal text (and nothing else, so the
// pattern of a carrier's command reads as its author wrote it).
std::string quoteMeta(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(R"(\.+*?()|[]{}^$)").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// Whether the output reports a count of zero tests ("0 tests" where the 0 is not the last digit
// of a larger number).
bool reportsZeroTests(std::string_view low) {
  for (size_t at = low.find("0 tests"); at != std::string_view::npos;
       at = low.find("0 tests", at + 1))
    if (at == 0 || low[at - 1] < '0' || low[at - 1] > '9') return true;
  return false;
}

}  // namespace

base::Status contractRulesCarrierCommandSupportsProofKind(
    const agentloop::ResolvedProofCarrierComponent& c) {
  if (c.ProofKind != "race_test") return base::Ok();
  if (c.RunnerID != "gotest" || c.Command.size() <= 2 ||
      lower(base::filepath::Base(c.Command[0])) != "go")
    return base::Fail("race proof requires a host-defined race-enabled runner");
  for (size_t i = 2; i < c.Command.size(); ++i)
    if (c.Command[i] == "-race") return base::Ok();
  return base::Fail("Go race proof command does not enable -race");
}

base::Status contractRulesObservedCarrierExecution(
    std::string_view output, const agentloop::ResolvedProofCarrierComponent& c) {
  TRY_STATUS(contractRulesCarrierCommandSupportsProofKind(c));
  if (c.RunnerID == "nodetest") {
    const auto& cmd = c.Command;
    if (cmd.size() != 5 || lower(base::filepath::Base(cmd[0])) != "node" || cmd[1] != "--test" ||
        cmd[2] != "--test-reporter=tap" ||
        cmd[3] != "--test-name-pattern=^" + quoteMeta(c.Target) + "$")
      return base::Fail("native Node carrier does not exactly select semantic test " +
                        base::Quote(c.Target));
    std::string evidence = c.EvidencePath;
    const std::string root(base::TrimSpace(c.RunnerRoot));
    if (!root.empty() && root != ".") {
      auto rel = base::filepath::Rel(root, evidence);
      if (!rel)
        return base::Fail(base::Wrap(rel.error(), "derive native Node carrier evidence path"));
      evidence = *rel;
    }
    const std::string selected = agentloop::NormalizeEvidenceArtifactPath(cmd[4]);
    if (selected.empty() || selected != agentloop::NormalizeEvidenceArtifactPath(evidence))
      return base::Fail("native Node carrier does not select its exact evidence artifact");
    if (!matches(output, "(?m)^[ \\t]*(?:# Subtest:\\s*|ok\\s+[0-9]+\\s+-\\s+)" +
                             quoteMeta(c.Target) + "(?:\\s|$)"))
      return base::Fail("native Node TAP output does not report semantic test " +
                        base::Quote(c.Target));
    const auto tap = contractRulesNodeTAPSummary(output);
    if (!tap.Complete || tap.Tests <= 0 || tap.Pass != 1 || tap.Fail != 0)
      return base::Fail("native Node TAP output does not prove exactly one matched passing test");
    return base::Ok();
  }
  agentloop::PlannedValidation v{.ID = c.CandidateID,
                                 .Target = c.Target,
                                 .EvidencePath = c.EvidencePath,
                                 .EvidenceMode = c.EvidenceMode,
                                 .ExpectedResult = c.ExpectedResult,
                                 .RequireGreen = c.RequireGreen};
  return contractRulesObservedTestExecution(c.Command, output, v);
}

bool contractRulesHierarchicalTargetReported(std::string_view output, std::string_view target) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t at = target.find(" > ", start);
    parts.emplace_back(target.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 3;
  }
  if (parts.size() < 2) return false;
  size_t from = 0;
  for (const auto& p : parts) {
    const std::string_view t = base::TrimSpace(p);
    if (t.empty()) return false;
    const size_t at = output.find(t, from);
    if (at == std::string_view::npos) return false;
    from = at + t.size();
  }
  return true;
}

base::Status contractRulesObservedHostSeededGoSuiteExecution(std::string_view output) {
  if (!matches(output, "(?m)^=== RUN\\s+\\S+") || !matches(output, "(?m)^--- PASS:\\s+\\S+") ||
      !matches(output, "(?m)^ok\\s+\\S+") || matches(output, "(?m)^(?:--- FAIL:|FAIL(?:\\s|$))"))
    return base::Fail("Go suite output does not prove a non-empty passing verbose test execution");
  return base::Ok();
}

base::Status contractRulesObservedTestExecution(const std::vector<std::string>& parts,
                                                std::string_view output,
                                                const agentloop::PlannedValidation& v) {
  const std::string target(base::TrimSpace(v.Target));
  if (target.empty()) return base::Fail("approved validation has no test/probe target identity");
  const std::string low = lower(output);
  if (low.find("[no tests to run]") != std::string::npos ||
      low.find("[no test files]") != std::string::npos || reportsZeroTests(low))
    return base::Fail("approved target " + base::Quote(target) + " produced no executed tests");
  const std::string runner = parts.empty() ? "" : lower(base::filepath::Base(parts[0]));
  if (v.EvidenceMode == "host_seeded_go_suite") {
    if (runner == "go") return contractRulesObservedHostSeededGoSuiteExecution(output);
    return base::Fail("host-seeded Go suite does not invoke go test");
  }
  if (v.EvidenceMode == "goal_authored_go_suite")
    return base::Fail("goal-authored Go suite requires a discovered TestXxx declaration set");
  if (runner == "go") {
    const std::string t = quoteMeta(target);
    if (!matches(output, "(?m)^=== RUN\\s+" + t + "\\s*$") ||
        !matches(output, "(?m)^--- PASS:\\s+" + t + "(?:\\s|$)") ||
        !matches(output, "(?m)^ok\\s+\\S+"))
      return base::Fail("Go test output does not prove targeted test " + base::Quote(target) +
                        " ran and passed");
    return base::Ok();
  }
  if (runner == "node") {
    if (!agentloop::NodeTestCommandSelectsTarget(parts, target))
      return base::Fail("Node TAP command does not exactly select approved test artifact " +
                        base::Quote(target));
    const auto tap = contractRulesNodeTAPSummary(output);
    if (!tap.Complete || tap.Tests <= 0 || tap.Pass <= 0 || tap.Fail != 0)
      return base::Fail("Node TAP output does not prove a passing non-empty test run for target " +
                        base::Quote(target));
    return base::Ok();
  }
  const bool reported =
      output.find(target) != std::string_view::npos ||
      base::ReplaceAll(output, " > ", " ").find(base::ReplaceAll(target, " > ", " ")) !=
          std::string::npos ||
      contractRulesHierarchicalTargetReported(output, target);
  if (!reported)
    return base::Fail("test runner output does not report approved target " + base::Quote(target));
  const bool passed =
      low.find("test result: ok") != std::string::npos ||
      (low.find("test") != std::string::npos && low.find("passed") != std::string::npos) ||
      (low.find("test files") != std::string::npos && low.find("pass") != std::string::npos);
  if (!passed)
    return base::Fail("test runner output does not contain native pass evidence for target " +
                      base::Quote(target));
  return base::Ok();
}

base::Result<std::pair<std::string, std::string>> contractRulesGoalAuthoredGoSuitePackageArg(
    const agentloop::PlannedValidation& v) {
  if (v.EvidenceMode != "goal_authored_go_suite" ||
      !agentloop::RunnableGoalAuthoredGoSuiteValidation(v))
    return base::Fail("validation is not a runnable goal-authored Go suite");
  const std::string path = agentloop::NormalizeEvidenceArtifactPath(v.EvidencePath);
  if (path.empty()) return base::Fail("goal-authored Go suite has no safe evidence artifact");
  const std::string dir = base::filepath::Dir(path);
  return std::pair{dir == "." ? std::string(".") : "./" + dir, base::filepath::Base(path)};
}

base::Result<std::pair<std::string, std::vector<std::string>>>
contractRulesGoalAuthoredGoSuiteAttestationCommand(const agentloop::PlannedValidation& v) {
  auto pkg = contractRulesGoalAuthoredGoSuitePackageArg(v);
  if (!pkg) return base::Fail(pkg.error());
  auto parts = agentloop::CanonicalValidationCommandParts(v.Command);
  if (!parts || parts->Argv.size() < 2 || lower(base::filepath::Base(parts->Argv[0])) != "go" ||
      parts->Argv[1] != "test")
    return base::Fail("goal-authored Go suite has no canonical go test command");
  std::vector<std::string> argv{"go", "test"};
  for (size_t i = 2; i < parts->Argv.size(); ++i)
    if (parts->Argv[i] == "-race") {
      argv.push_back("-race");
      break;
    }
  for (const char* a : {"-json", "-v"}) argv.push_back(a);
  argv.push_back(pkg->first);
  auto canon = agentloop::CanonicalValidationCommandParts(base::Join(argv, " "));
  if (!canon)
    return base::Fail(
        base::Wrap(canon.error(), "canonicalize goal-authored Go suite attestation command"));
  if (canon->Canonical.empty())
    return base::Fail(
        "canonicalize goal-authored Go suite attestation command: empty canonical command");
  return std::pair{canon->Canonical, canon->Argv};
}

base::Status contractRulesValidateGoalAuthoredGoSuiteAttestation(
    const std::vector<std::string>& discovered,
    const std::optional<contractRulesGoalAuthoredGoSuiteAttestation>& attestation,
    const agentloop::PlannedValidation& v) {
  if (!attestation) return base::Fail("goal-authored Go suite has no structured attestation");
  auto cmd = contractRulesGoalAuthoredGoSuiteAttestationCommand(v);
  if (!cmd || base::TrimSpace(attestation->Command) != cmd->first)
    return base::Fail(
        "goal-authored Go suite attestation command is not the immutable package-scoped command");
  if (base::TrimSpace(attestation->Package).empty())
    return base::Fail("goal-authored Go suite attestation has no resolved package");
  if (contractRulesCanonicalStringList(attestation->Targets) !=
      contractRulesCanonicalStringList(discovered))
    return base::Fail(
        "goal-authored Go suite attestation does not retain the exact discovered "
        "test set");
  return base::Ok();
}

}  // namespace tessivane::services
