#include "services/agentloop/build_gate.h"

#include <re2/re2.h>

#include <map>

#include "internal/agentloop/patch_compile.h"
#include "internal/agentloop/public_surface.h"
#include "internal/agentloop/source_guards.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/hostpath/hostpath.h"
#include "internal/launch/deps.h"
#include "internal/testrunner/suite.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/execution_evidence.h"

namespace tessivane::services {

namespace {

constexpr auto kBuildBound = std::chrono::seconds(180);
constexpr auto kBaselineSuiteBound = std::chrono::seconds(300);
constexpr size_t kEvidenceCut = 4000;
constexpr std::string_view kBootstrapRemediation =
    "Repair or select a usable workspace, then start a new planning attempt.";

std::string cut(std::string_view text) {
  return std::string(text.substr(0, std::min(text.size(), kEvidenceCut)));
}

const nlohmann::json& board(const agentloop::ValidateContext* vc) {
  static const nlohmann::json empty = nlohmann::json::object();
  return vc && vc->Blackboard && vc->Blackboard->is_object() ? *vc->Blackboard : empty;
}

bool hasBoard(const agentloop::ValidateContext* vc) {
  return vc && vc->Blackboard && vc->Blackboard->is_object();
}

std::string boardText(const agentloop::ValidateContext* vc, const char* key) {
  const auto& bb = board(vc);
  auto it = bb.find(key);
  return it != bb.end() && it->is_string() ? it->get<std::string>() : "";
}

std::set<std::string> seededPaths(const agentloop::ValidateContext* vc) {
  std::set<std::string> out;
  const auto& bb = board(vc);
  auto it = bb.find("agentloop/protected/seeded-paths");
  if (it == bb.end() || !it->is_object()) return out;
  for (auto m = it->begin(); m != it->end(); ++m)
    if (m->is_boolean() && m->get<bool>()) out.insert(m.key());
  return out;
}

void writeBootstrapOutputs(const agentloop::ValidateContext* vc) {
  if (!vc || !vc->Node) return;
  vc->Node->SetOutput("failure.kind", "workspace_bootstrap");
  vc->Node->SetOutput("failure.remediation", std::string(kBootstrapRemediation));
  vc->Node->SetOutput("automatic_retry_executed", false);
}

agentloop::ValidationResult result(const char* name, bool passed, std::string evidence,
                                   std::string disposition = "") {
  return agentloop::ValidationResult{.Passed = passed,
                                     .Name = name,
                                     .Evidence = std::move(evidence),
                                     .Disposition = std::move(disposition)};
}

testrunner::RunSuiteOpts goSuiteOptions(const agentloop::ValidateContext* vc) {
  static const RE2 race_re(R"((^|[^\w-])-race\b)");
  testrunner::RunSuiteOpts opts;
  opts.GoRace = RE2::PartialMatch(boardText(vc, "agentloop/goal"), race_re);
  opts.GoRuns = 1;
  return opts;
}

}  // namespace

std::optional<std::vector<std::string>> detectBuildCommand(const std::string& workdir) {
  if (base::TrimSpace(workdir).empty()) return std::nullopt;
  if (base::Exists(base::filepath::Join(workdir, "go.mod")))
    return std::vector<std::string>{"go", "test", "-run=^$", "./..."};
  if (base::Exists(base::filepath::Join(workdir, "tsconfig.json")))
    return std::vector<std::string>{"tsc", "--noEmit"};
  return std::nullopt;
}

buildOutcome runBuildCheckBounded(const base::Context& ctx, const std::string& workdir,
                                  const std::vector<std::string>& command,
                                  std::chrono::nanoseconds bound) {
  buildOutcome o;
  if (command.empty()) return o;
  o.Command = base::Join(command, " ");
  base::Context bounded = ctx;
  base::CancelFunc release = [] {};
  if (bound.count() > 0) std::tie(bounded, release) = base::Context::WithTimeout(ctx, bound);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } releaser{release};

  std::string program = command[0];
  if (auto local = contractRulesWorkspaceRunnerExecutable(workdir, program); !local.empty())
    program = local;
  hostpath::Cmd cmd =
      hostpath::Command(program, std::vector<std::string>(command.begin() + 1, command.end()));
  cmd.dir = workdir;
  hostpath::PrepareProject(&cmd);
  cmd.own_process_group = true;
  cmd.wait_delay = std::chrono::seconds(2);
  cmd.stderr_output = base::Output::ToStdout();
  auto res = hostpath::Run(bounded, cmd);
  const base::ProcessResult* r = res ? &*res : base::PartialResult(res.error());
  if (auto err = bounded.Err(); err && err->Is(base::ContextDeadlineExceeded())) {
    o.Ran = true;
    o.ExitCode = -1;
    o.TimedOut = true;
    o.Output = "build timed out after " + base::FormatDuration(bound) +
               " — process group killed\n" + (r ? r->out : "");
    return o;
  }
  if (res && r->exit_code == 0 && r->signal == 0) {
    o.Ran = true;
    o.Output = r->out;
    return o;
  }
  if (r) {
    o.Output = r->out;
    if (agentloop::CompilerToolUnavailable(o.Command, r->out)) return o;
    o.Ran = true;
    o.ExitCode = r->signal != 0 ? -1 : r->exit_code;
    return o;
  }
  o.Output = std::string(base::TrimSpace(res.error().message() + "\n"));
  return o;
}

buildOutcome runBuildCheck(const base::Context& ctx, const std::string& workdir,
                           const std::vector<std::string>& command) {
  return runBuildCheckBounded(ctx, workdir, command, kBuildBound);
}

base::Result<agentloop::ValidationResult> buildCheckValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  auto r = validateCore(ctx, vc);
  recordDeterministicExecutionEvidence(&vc, "build", &r);
  return r;
}

agentloop::ValidationResult buildCheckValidator::validateCore(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  constexpr const char* kName = "build_check";
  if (base::TrimSpace(vc.Workdir).empty())
    return result(kName, false, "build/typecheck needs a workspace");
  if (!hasBoard(&vc)) return result(kName, false, "build/typecheck needs the run blackboard");
  if (isFinalizeGate(vc.Node.get())) {
    auto missing =
        agentloop::MissingGoalPaths(boardText(&vc, "agentloop/goal"), vc.Workdir, seededPaths(&vc));
    if (!missing.empty())
      return result(kName, false,
                    "Requested paths are missing: " + base::Join(missing, ", ") +
                        " — create them at exactly the requested paths.");
  }
  auto command = detect ? detect(vc.Workdir) : std::nullopt;
  if (!command || command->empty())
    return result(kName, true, "SKIPPED — no supported build/typecheck command detected");
  commandPolicy p = policy;
  p.Allow.insert(allow.begin(), allow.end());
  const std::vector<std::string> args(command->begin() + 1, command->end());
  if (auto reason = p.blockedReason((*command)[0], args, "", {}, vc.RunID, vc.Workdir);
      !reason.empty())
    return result(kName, false, "guardian blocked build/typecheck: " + reason);

  std::shared_ptr<hostWorkspaceMutationBoundary> boundary;
  if (beginHostMutation) {
    auto b = beginHostMutation(vc.RunID, vc.Workdir);
    if (!b)
      return result(kName, false,
                    "BUILD VERIFY: could not establish the host lifecycle source boundary: " +
                        b.error().message(),
                    "verification_unavailable");
    boundary = *b;
  }
  base::Status deps = ensureDeps ? ensureDeps(vc.Workdir) : base::Ok();
  buildOutcome out;
  if (deps) out = run(ctx, vc.Workdir, *command);
  std::string suffix;
  if (boundary) {
    auto report = boundary->Restore();
    if (!report)
      return result(kName, false,
                    "BUILD VERIFY: failed to restore host lifecycle source boundary: " +
                        report.error().message(),
                    "verification_unavailable");
    if (auto s = report->summary(); !s.empty())
      suffix = "\nBUILD VERIFY: " + s + " before contract validation.";
  }
  if (!deps) {
    if (launch::ToolchainMissing(deps.error()))
      return result(kName, false,
                    "BUILD NOT VERIFIED — the project's package manager is not installed on this "
                    "machine, so dependencies could not be installed and nothing was compiled:\n" +
                        deps.error().message() +
                        "\nInstall Node.js (which provides npm) or make it visible to Tessivane, "
                        "then start a new run." +
                        suffix,
                    "environment");
    return result(kName, false,
                  "BUILD VERIFY: dependency installation failed before compile:\n" +
                      deps.error().message() + suffix);
  }
  if (!out.Ran) {
    std::string text = "BUILD NOT VERIFIED — " + out.Command +
                       " could not start; nothing was "
                       "compiled";
    if (auto o = base::TrimSpace(out.Output); !o.empty()) text += "\n" + cut(o);
    return result(kName, false, text + suffix, "verification_unavailable");
  }
  if (out.TimedOut)
    return result(
        kName, false,
        cut("BUILD TIMED OUT (process group killed; not a compile verdict):\n" + out.Output) +
            suffix);
  if (out.Broke()) {
    const std::string failure = "code does not build (" + out.Command + "):\n" + out.Output;
    const auto& bb = board(&vc);
    auto it = bb.find("baseline:build_broken");
    const bool wasBroken = it != bb.end() && it->is_boolean() && it->get<bool>();
    if (!wasBroken) {
      std::string text = "BUILD FAILED (introduced by this change):\n" + failure;
      if (auto g = agentloop::CompilerDiagnosticGuidance(vc.Workdir, failure); !g.empty())
        text += "\n\n" + g;
      return result(kName, false, cut(text) + suffix);
    }
    vc.SetBlackboard("build:preexisting_break", failure);
    return result(
        kName, true,
        cut("Pre-existing build failure tolerated for this focused task:\n" + failure) + suffix);
  }
  return result(kName, true, "Build/typecheck passed: " + out.Command + suffix);
}

std::string captureTestBaseline(const base::Context& ctx, const agentloop::ValidateContext* vc,
                                const SuiteRunner& runner) {
  if (!vc || base::TrimSpace(vc->Workdir).empty() || !hasBoard(vc))
    return "Baseline tests: skipped — no workspace";
  const auto opts = goSuiteOptions(vc);
  SuiteRunner run = runner ? runner : [opts](const base::Context& c, const std::string& dir) {
    return testrunner::RunSuiteWith(c, dir, opts);
  };
  auto [bounded, release] = base::Context::WithTimeout(ctx, kBaselineSuiteBound);
  struct Release {
    base::CancelFunc fn;
    ~Release() { fn(); }
  } releaser{release};
  const auto started = std::chrono::steady_clock::now();
  const auto o = run(bounded, vc->Workdir);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (auto reason = baselineSuiteCaptureError(bounded, o); !reason.empty())
    return "Baseline tests: skipped — " + reason + "; no regression baseline was recorded";
  if (o.Ran) {
    recordTestBaselineOutcome(
        [vc](const std::string& k, nlohmann::json v) { vc->SetBlackboard(k, std::move(v)); },
        elapsed, vc->Workdir, o);
    std::string label(base::TrimSpace(o.Command));
    if (label.empty()) label = base::TrimSpace(o.Tool);
    if (label.empty()) label = "detected suite";
    return "Baseline tests (" + label + "): " + std::to_string(o.Passed) + " passed, " +
           std::to_string(o.Failed) + " failing (" + std::to_string(o.Total) + " total)";
  }
  const std::string why(base::TrimSpace(o.Err));
  return "Baseline tests: skipped — " + (why.empty() ? "no supported suite was detected" : why);
}

std::string captureBuildBaseline(const base::Context& ctx, const agentloop::ValidateContext* vc) {
  if (!vc || base::TrimSpace(vc->Workdir).empty() || !hasBoard(vc))
    return "Baseline build: skipped — no workspace";
  auto command = detectBuildCommand(vc->Workdir);
  if (!command) return "Baseline build: skipped — no supported build/typecheck command detected";
  auto o = runBuildCheckBounded(ctx, vc->Workdir, *command, kBuildBound);
  if (!o.Ran) return "Baseline build: skipped — " + base::Join(*command, " ") + " could not start";
  vc->SetBlackboard("baseline:build_broken", o.Broke());
  if (o.Broke())
    return "Baseline build (" + o.Command +
           "): already failing; later build checks will report only new breaks";
  return "Baseline build (" + o.Command + "): passed";
}

void seedBuildBaseline(agentloop::Engine* engine, const std::string& workdir) {
  if (!engine) return;
  auto command = detectBuildCommand(workdir);
  if (!command) return;
  auto o = runBuildCheckBounded(base::Context::Background(), workdir, *command, kBuildBound);
  if (o.Ran) engine->SetBlackboard("baseline:build_broken", o.Broke());
}

base::Result<agentloop::ValidationResult> baselineCaptureValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  constexpr const char* kName = "baseline_capture";
  if (base::TrimSpace(vc.Workdir).empty()) {
    writeBootstrapOutputs(&vc);
    return result(kName, false, "baseline capture needs a workspace", "verification_unavailable");
  }
  if (auto failed = verifyHostToolchain(vc.Workdir, vc.Graph.get(),
                                        lookPath ? lookPath : ToolLookup(defaultToolLookup))) {
    writeBootstrapOutputs(&vc);
    failed->Name = kName;
    return *failed;
  }
  captureVerificationBaseline(ctx, verifySelfCheck, &vc);
  if (!hasBoard(&vc)) {
    writeBootstrapOutputs(&vc);
    return result(kName, false, "baseline capture needs the run blackboard",
                  "verification_unavailable");
  }
  return result(kName, true,
                captureTestBaseline(ctx, &vc, runSuite) + "\n" + captureBuildBaseline(ctx, &vc));
}

agentloop::ValidatorRegistry::Factory newBuildCheckFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy,
    const std::vector<std::string>& allowlist) {
  const std::set<std::string> allow = loopAllowlistSet(allowlist);
  const CommandPolicyCheck check = pdpCommandPolicyCheck(policy);
  return
      [allow, check](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
        auto v = std::make_shared<buildCheckValidator>();
        v->allow = allow;
        v->policy.Policy = check;
        v->ensureDeps = [](const std::string& dir) -> base::Status {
          // Only a Node.js project has dependencies to install before its compile.
          if (!base::Exists(base::filepath::Join(dir, "package.json"))) return base::Ok();
          return launch::EnsureNodeDeps(dir);
        };
        return std::shared_ptr<agentloop::Validator>(v);
      };
}

agentloop::ValidatorRegistry::Factory newBaselineCaptureFactory(VerifyStatusFunc verify_status) {
  return [verify_status](
             const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = std::make_shared<baselineCaptureValidator>();
    v->verifySelfCheck = verify_status;
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

}  // namespace tessivane::services
