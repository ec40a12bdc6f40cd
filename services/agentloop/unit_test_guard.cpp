#include "services/agentloop/unit_test_guard.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/engine.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "services/agentloop/execution_evidence.h"
#include "services/agentloop/guard.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {

namespace {

constexpr std::string_view kNoTests = "NO TESTS EXECUTED \u2014 ";
constexpr std::string_view kRulesNext = "; the separate Rules verification card will run next.";
constexpr size_t kEvidenceLimit = 4000;

agentloop::ValidationResult pass(std::string evidence) {
  return {.Passed = true, .Name = "unit_tests", .Evidence = std::move(evidence)};
}
agentloop::ValidationResult fail(std::string evidence, std::string disposition = "") {
  return {.Passed = false,
          .Name = "unit_tests",
          .Evidence = std::move(evidence),
          .Disposition = std::move(disposition)};
}

const nlohmann::json* bbFind(const agentloop::ValidateContext* vc, const std::string& key) {
  if (!vc || !vc->Blackboard || !vc->Blackboard->is_object()) return nullptr;
  auto it = vc->Blackboard->find(key);
  return it == vc->Blackboard->end() ? nullptr : &*it;
}

int64_t bbInt(const agentloop::ValidateContext* vc, const std::string& key) {
  const auto* v = bbFind(vc, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return 0;
}

std::string bbText(const agentloop::ValidateContext* vc, const std::string& key) {
  const auto* v = bbFind(vc, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::set<std::string> baselineFailureSet(const agentloop::ValidateContext* vc) {
  std::set<std::string> out;
  const auto* v = bbFind(vc, "baseline:failing_tests");
  if (!v) return out;
  if (v->is_array()) {
    for (const auto& e : *v)
      if (e.is_string()) out.insert(e.get<std::string>());
  } else if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it)
      if (it->is_boolean() && it->get<bool>()) out.insert(it.key());
  }
  return out;
}

std::string failureKey(const testrunner::TestFailure& f) {
  if (auto id = base::TrimSpace(f.Identity); !id.empty()) return std::string(id);
  const std::string file(base::TrimSpace(f.File)), name(base::TrimSpace(f.Name));
  return file.empty() ? name : file + "::" + name;
}

std::string newFailureEvidence(const std::set<std::string>& keys,
                               const testrunner::SuiteOutcome& o) {
  std::vector<std::string> items;
  for (const auto& d : o.FailureDetails) {
    const std::string key = failureKey(d);
    const std::string msg(base::TrimSpace(d.Message));
    if (!keys.contains(key) || msg.empty()) continue;
    items.push_back("- " + key + "\n  " + base::ReplaceAll(msg, "\n", "\n  "));
  }
  if (!items.empty()) return base::Join(items, "\n");
  const std::string out(base::TrimSpace(o.Output));
  return out.empty() ? "" : "Runner output:\n" + out;
}

std::string suiteLabel(const testrunner::SuiteOutcome& o) {
  if (auto c = base::TrimSpace(o.Command); !c.empty()) return std::string(c);
  if (auto t = base::TrimSpace(o.Tool); !t.empty()) return std::string(t);
  return "test suite";
}

agentloop::ValidationResult failedSuiteResult(const std::string& reason,
                                              const testrunner::SuiteOutcome& o) {
  std::string ev = "unit tests: runner " + base::Quote(suiteLabel(o)) +
                   " could not produce a valid suite result \u2014 " + reason;
  if (auto out = base::TrimSpace(o.Output); !out.empty()) ev += "\nOutput:\n" + std::string(out);
  return fail(clampTestEvidenceLimit(ev, kEvidenceLimit));
}

bool contextDeadlineEnded(const base::Context& ctx) {
  auto err = ctx.Err();
  return err && base::Is(*err, base::ContextDeadlineExceeded());
}

void recordSuiteTimeoutFailure(const base::Context& bounded, const agentloop::ValidateContext& vc,
                               const testrunner::SuiteOutcome& o) {
  const bool timed_out =
      contextDeadlineEnded(bounded) ||
      base::ToLower(o.Output).find("panic: test timed out after") != std::string::npos;
  if (!timed_out) return;
  vc.UpdateBlackboard("test:suite_timeout_failures", [](const nlohmann::json& cur) {
    int64_t n = 0;
    if (cur.is_number_integer())
      n = cur.get<int64_t>();
    else if (cur.is_number_float())
      n = static_cast<int64_t>(cur.get<double>());
    return nlohmann::json(n + 1);
  });
}

}  // namespace

std::string baselineSuiteCaptureError(const base::Context& ctx,
                                      const testrunner::SuiteOutcome& outcome) {
  if (auto err = ctx.Err()) return "runner context ended: " + err->message();
  if (auto e = base::TrimSpace(outcome.Err); !e.empty()) return "runner error: " + std::string(e);
  if (auto e = base::TrimSpace(outcome.SuiteError); !e.empty())
    return "suite error: " + std::string(e);
  return "";
}

std::vector<std::string> suiteFailureKeys(const testrunner::SuiteOutcome& o) {
  std::vector<std::string> out;
  if (!o.FailureDetails.empty()) {
    for (const auto& d : o.FailureDetails) out.push_back(failureKey(d));
    return out;
  }
  for (const auto& f : o.Failures) out.emplace_back(base::TrimSpace(f));
  return out;
}


testrunner::SuiteOutcome runRawTestCommand(const base::Context& ctx, const std::string& workdir,
                                           const std::vector<std::string>& command) {
  testrunner::SuiteOutcome o;
  o.Command = base::Join(command, " ");
  if (command.empty()) return o;
  base::Command cmd;
  cmd.path = command[0];
  cmd.args.assign(command.begin() + 1, command.end());
  cmd.dir = workdir;
  cmd.stderr_output = base::Output::ToStdout();
  cmd.own_process_group = true;
  cmd.wait_delay = std::chrono::seconds(2);
  auto res = base::Run(ctx, cmd);
  const base::ProcessResult* r = nullptr;
  if (res) {
    r = &*res;
  } else {
    r = base::PartialResult(res.error());
    if (!r) {
      o.Err = "test runner " + base::Quote(command[0]) +
              " is not installed or could not start: " + res.error().message();
      return o;
    }
  }
  o.Ran = true;
  o.ExitCode = r->signal != 0 ? -1 : r->exit_code;
  o.Output = r->out;
  return o;
}

std::chrono::milliseconds unitTestGuardValidator::effectiveSuiteTimeout(
    const agentloop::ValidateContext* vc) const {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  if (suiteTimeout > milliseconds(0)) return suiteTimeout;
  if (!vc) return seconds(120);
  if (bbInt(vc, "test:suite_timeout_failures") > 0) return seconds(45);
  const int64_t total = bbInt(vc, "baseline:total_tests");
  const int64_t dur = bbInt(vc, "baseline:suite_duration_ms");
  if (total == 0 && dur == 0) return seconds(45);
  if (dur <= 0) return seconds(120);
  milliseconds bound = milliseconds(dur) * 3 + seconds(15);
  bound = std::max<milliseconds>(bound, seconds(45));
  return std::min<milliseconds>(bound, seconds(120));
}

std::string unitTestGuardValidator::guardReason(const std::vector<std::string>& command,
                                                const agentloop::ValidateContext& vc) const {
  const std::string program = command.empty() ? "" : command[0];
  const std::string name = base::filepath::Base(base::TrimSpace(program));
  if (!allow.contains(name))
    return base::Quote(name) + " is not on the agent-loop test-runner allowlist";
  std::vector<std::string> args(command.begin() + (command.empty() ? 0 : 1), command.end());
  commandPolicy p = policy;
  p.Allow.clear();
  p.Allow.insert(allow.begin(), allow.end());
  return p.blockedReason(program, args, "", {}, vc.RunID, vc.Workdir);
}

base::Result<agentloop::ValidationResult> unitTestGuardValidator::Validate(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  agentloop::ValidationResult r = validateCore(ctx, vc);
  recordDeterministicExecutionEvidence(&vc, "test", &r);
  return r;
}

agentloop::ValidationResult unitTestGuardValidator::validateCore(
    const base::Context& ctx, const agentloop::ValidateContext& vc) {
  auto [bounded, cancel] = base::Context::WithTimeout(ctx, effectiveSuiteTimeout(&vc));
  struct canceller {
    base::CancelFunc f;
    ~canceller() {
      if (f) f();
    }
  } guard_cancel{cancel};
  if (runSuite) {
    auto o = runSuite(bounded, vc.Workdir);
    recordSuiteTimeoutFailure(bounded, vc, o);
    if (o.Ran) {
      ensureLazyBaseline(ctx, &vc, runSuite, o);
      return gateOnSuite(bounded, vc, o);
    }
    if (auto err = bounded.Err())
      return failedSuiteResult("runner context ended: " + err->message(), o);
    return pass(std::string(kNoTests) + "the injected suite runner produced no run" +
                std::string(kRulesNext));
  }
  std::optional<std::vector<std::string>> command;
  if (detect) {
    command = detect(vc.Workdir);
  } else if (auto found = detectTestCommand(vc.Workdir); !found.empty()) {
    command = std::move(found);
  }
  if (!command || command->empty())
    return pass(std::string(kNoTests) +
                "no supported test runner detected in the workspace "
                "(go/node/pytest/cargo/maven/gradle)" +
                std::string(kRulesNext));
  if (auto reason = guardReason(*command, vc); !reason.empty())
    return fail("guardian blocked test runner: " + reason);
  static const RE2 race_re(R"((^|[^\w-])-race\b)");
  static const RE2 concurrency_re(
      R"((?i)\b(concurrent(ly)?|concurrency|singleflight|stampede|thread[- ](safe|safety)|race[- ]free(dom)?)\b)");
  const std::string goal = bbText(&vc, "agentloop/goal");
  testrunner::RunSuiteOpts opts;
  opts.GoRace = RE2::PartialMatch(goal, race_re);
  opts.GoRuns =
      opts.GoRace && isFinalizeGate(vc.Node.get()) && RE2::PartialMatch(goal, concurrency_re) ? 3
                                                                                              : 1;
  const std::vector<std::string> cmd = *command;
  SuiteRunner runner = [opts, cmd](const base::Context& c, const std::string& dir) {
    auto o = testrunner::RunSuiteWith(c, dir, opts);
    if (!o.Ran) o = runRawTestCommand(c, dir, cmd);
    return o;
  };
  auto o = runner(bounded, vc.Workdir);
  recordSuiteTimeoutFailure(bounded, vc, o);
  if (o.Ran) {
    ensureLazyBaseline(ctx, &vc, runner, o);
    return gateOnSuite(bounded, vc, o);
  }
  if (auto err = bounded.Err())
    return failedSuiteResult("runner context ended: " + err->message(), o);
  const std::string why(base::TrimSpace(o.Err));
  return fail(
      "TESTS NOT VERIFIED \u2014 a test runner was detected but could not execute: " +
          (why.empty() ? std::string("the detected test runner could not be executed") : why),
      "verification_unavailable");
}

agentloop::ValidationResult unitTestGuardValidator::gateOnSuite(
    const base::Context& bounded, const agentloop::ValidateContext& vc,
    const testrunner::SuiteOutcome& o) {
  if (auto e = base::TrimSpace(o.SuiteError); !e.empty())
    return failedSuiteResult("suite error: " + std::string(e), o);
  if (auto e = base::TrimSpace(o.Err); !e.empty())
    return failedSuiteResult("runner error: " + std::string(e), o);
  if (auto err = bounded.Err())
    return failedSuiteResult("runner context ended: " + err->message(), o);
  const int64_t baseline_total = bbInt(&vc, "baseline:total_tests");
  if (o.Total == 0 && o.ExitCode == 0) {
    if (baseline_total < 1)
      return pass(std::string(kNoTests) + "the " + base::Quote(o.Command) +
                  " suite ran 0 tests (workspace has none)" + std::string(kRulesNext));
    return fail(clampTestEvidenceLimit(
        "unit tests: the suite ran 0 tests but the pre-change baseline ran " +
            std::to_string(baseline_total) +
            " \u2014 the change broke or removed test discovery.\n" +
            clampTestEvidenceLimit(o.Output, kEvidenceLimit),
        kEvidenceLimit));
  }
  const std::vector<std::string> keys = suiteFailureKeys(o);
  const std::set<std::string> baseline = baselineFailureSet(&vc);
  const int64_t baseline_count =
      std::max<int64_t>(bbInt(&vc, "baseline:failed_count"), static_cast<int64_t>(baseline.size()));
  if (requireGreen && !(o.Failed == 0 && o.ExitCode == 0)) {
    std::string ev;
    if (o.Failed >= 1) {
      ev = "unit tests: this approved task requires a green suite, but " +
           std::to_string(o.Failed) + " test(s) are still failing";
    } else {
      ev = "unit tests: this approved task requires a green suite, but the runner exited " +
           std::to_string(o.ExitCode) +
           " without running any tests \u2014 no test failures are attributable, so the suite "
           "itself did not execute";
      if (o.ExitCode == 127)
        ev +=
            " (exit 127 is \"command not found\" \u2014 the test command or a dependency it "
            "needs is missing from the workspace, not a failing test)";
    }
    if (auto c = base::TrimSpace(o.Command); !c.empty()) ev += "\nCommand: " + std::string(c);
    const std::string details =
        newFailureEvidence(std::set<std::string>(keys.begin(), keys.end()), o);
    if (!details.empty() && !details.starts_with("Runner output:"))
      ev += "\n\nFailure details:\n" + clampTestEvidenceLimit(details, 1300);
    if (auto out = base::TrimSpace(o.Output); !out.empty())
      ev += "\n\nRunner output:\n" + clampTestEvidenceLimit(out, 2000);
    return fail(ev);
  }
  if (static_cast<int64_t>(keys.size()) == o.Failed && o.Failed >= 1) {
    std::set<std::string> fresh;
    for (const auto& k : keys)
      if (!baseline.contains(k)) fresh.insert(k);
    if (!fresh.empty()) {
      std::string ev = "unit tests: " + std::to_string(o.Failed) + " failing (" +
                       std::to_string(baseline.size()) + " pre-existing tolerated) \u2014 " +
                       std::to_string(fresh.size()) +
                       " NEW failure(s) introduced by this change:\n- " +
                       base::Join(std::vector<std::string>(fresh.begin(), fresh.end()), "\n- ");
      const std::string details = newFailureEvidence(fresh, o);
      if (!details.empty()) ev += "\n\nFailure details:\n" + details;
      if (auto hint = moduleResolutionHint(vc.Workdir, details); !hint.empty()) ev += "\n\n" + hint;
      return fail(clampTestEvidenceLimit(ev, kEvidenceLimit));
    }
  } else {
    if (baseline_count < o.Failed)
      return fail(clampTestEvidenceLimit("unit tests: " + std::to_string(o.Failed) +
                                             " failing vs " + std::to_string(baseline_count) +
                                             " before this change \u2014 " +
                                             std::to_string(o.Failed - baseline_count) +
                                             " NEW failure(s) introduced.\n" + o.Output,
                                         kEvidenceLimit));
    if (o.ExitCode != 0 && o.Failed == 0) {
      if (auto msg = preExistingSuiteCrash(&vc, o))
        return pass(std::string(kNoTests) + *msg + std::string(kRulesNext));
      return fail(clampTestEvidenceLimit(
          "unit tests: runner " + base::Quote(o.Command) +
              " exited exit=" + std::to_string(o.ExitCode) +
              " with no parsed test failures (crashed or compile error?). Output:\n" + o.Output,
          kEvidenceLimit));
    }
  }
  if (o.Failed >= 1 && isFinalizeGate(vc.Node.get()) && baseline_total > 0 &&
      baseline_count >= baseline_total)
    return fail(clampTestEvidenceLimit(
        "unit tests: " + std::to_string(o.Failed) +
            " still failing at the finalize gate \u2014 the baseline had NO passing tests, so the "
            "task is to make the suite PASS, not merely avoid new failures. Not done.\n" +
            o.Output,
        kEvidenceLimit));
  std::string label(base::TrimSpace(o.Command));
  if (label.empty()) label = std::string(base::TrimSpace(o.Tool));
  std::string ev = "unit tests (" + label + "): " + std::to_string(o.Passed) + " passed, " +
                   std::to_string(o.Failed) + " failing";
  if (o.Failed >= 1) {
    ev += " (" + std::to_string(o.Failed) + " pre-existing, no new failures introduced)";
    const std::string prov(base::TrimSpace(bbText(&vc, "baseline:provenance")));
    if (!prov.empty()) ev += "; baseline: " + prov;
  }
  return pass(ev);
}

agentloop::ValidatorRegistry::Factory newUnitTestGuardFactory(
    std::shared_ptr<const guardian::pdp::Policy> policy,
    const std::vector<std::string>& allowlist) {
  const std::set<std::string> allow = loopAllowlistSet(allowlist);
  const CommandPolicyCheck check = pdpCommandPolicyCheck(policy);
  return [allow, check](
             const nlohmann::json& params) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    auto v = std::make_shared<unitTestGuardValidator>();
    v->allow = allow;
    v->policy.Policy = check;
    if (!params.is_null()) {
      if (!params.is_object())
        return base::Fail("json: cannot unmarshal " + std::string(params.type_name()) +
                          " into unitTestGuardConfig");
      auto rg = base::GetBool(params, "require_green");
      if (!rg) return std::unexpected(rg.error());
      v->requireGreen = rg->value_or(false);
    }
    return std::shared_ptr<agentloop::Validator>(v);
  };
}

}  // namespace tessivane::services
