#include "services/agentloop/validation_run.h"

#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/hostpath/hostpath.h"
#include "services/agentloop/contract_rules.h"
#include "services/agentloop/eval_validation.h"

namespace tessivane::services {

namespace {

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

std::string errorText(const std::optional<base::Error>& err) {
  return err ? err->message() : "";
}

bool parseCount(std::string_view digits, int64_t* out) {
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace

contractRulesValidationOutcome runContractRulesValidationCommand(const base::Context& ctx,
                                                                 const base::Command& prepared) {
  auto sink = boundedOutput::NewForValidationCommand();
  base::Command cmd = prepared;
  for (base::Output* o : {&cmd.stdout_output, &cmd.stderr_output}) {
    *o = base::Output::Capture();
    o->keep = false;
    o->on_chunk = [sink](std::string_view data) { sink->Write(data); };
  }
  auto r = base::Run(ctx, cmd);
  contractRulesValidationOutcome out;
  out.Output = sink->Result();
  if (!r) {
    if (auto e = ctx.Err()) {
      out.Err = *e;
      return out;
    }
    const base::ProcessResult* partial = base::PartialResult(r.error());
    if (partial && base::Is(r.error(), base::ErrWaitDelay())) {
      // The grader exited; something it left behind kept the pipes open past the wait delay.
      if (auto st = partial->ExitStatus(); !st) out.Err = st.error();
      return out;
    }
    out.Err = r.error();
    return out;
  }
  if (auto st = r->ExitStatus(); !st) out.Err = st.error();
  return out;
}

bool contractRulesRuntimeVersionProbe(std::string_view executable) {
  static const std::set<std::string> kRuntimes{"node",     "npm",      "pnpm",    "yarn",
                                               "bun",      "node.exe", "npm.cmd", "pnpm.cmd",
                                               "yarn.cmd", "bun.exe"};
  return kRuntimes.contains(lower(base::filepath::Base(executable)));
}

bool contractRulesDynamicValidationNeedsRuntimeHealthProbe(const base::Command* cmd,
                                                           const std::optional<base::Error>& err,
                                                           std::string_view output) {
  if (!cmd || !contractRulesRuntimeVersionProbe(cmd->path)) return false;
  const std::string text = lower(errorText(err) + "\n" + std::string(output));
  return text.find("volta error:") != std::string::npos ||
         text.find("node is not available") != std::string::npos ||
         text.find("resource temporarily unavailable") != std::string::npos;
}

bool contractRulesDynamicValidationResourceExhausted(const std::optional<base::Error>& err,
                                                     std::string_view output) {
  if (!err) return false;
  const std::string text = lower(errorText(err) + "\n" + std::string(output));
  return text.find("resource temporarily unavailable") != std::string::npos ||
         text.find("temporarily unavailable (os error") != std::string::npos;
}

contractRulesValidationOutcome contractRulesDynamicValidationRuntimeHealth(
    const base::Context& ctx, const base::Command* cmd) {
  if (!cmd || !contractRulesRuntimeVersionProbe(cmd->path))
    return {.Err = base::Error("runtime health probe is unavailable")};
  auto [probe_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(10));
  base::Command probe{.path = cmd->path, .args = {"--version"}, .dir = cmd->dir, .env = cmd->env};
  configureEvalCommand(probe);
  auto out = runContractRulesValidationCommand(probe_ctx, probe);
  cancel();
  return out;
}

std::string contractRulesDynamicValidationCommandFailureDisposition(
    const base::Context& ctx, const base::Command* cmd, const std::optional<base::Error>& err,
    std::string_view output) {
  if (!err) return "rule_violation";
  if (cmd && contractRulesRuntimeVersionProbe(cmd->path) &&
      contractRulesDynamicValidationResourceExhausted(err, output))
    return "transient";
  const auto* start = err->As<base::StartErrorDetail>();
  if (base::Is(*err, base::ErrNotFound()) || base::IsNotExist(*err) ||
      (start && start->errno_value == ENOENT))
    return "verification_unavailable";
  if (base::IsPermission(*err) || base::Is(*err, base::ErrDot()) ||
      (start && (start->errno_value == EACCES || start->errno_value == EPERM)) ||
      err->message().starts_with("exec: "))
    return "verification_unavailable";
  if (!contractRulesDynamicValidationNeedsRuntimeHealthProbe(cmd, err, output))
    return "rule_violation";
  if (ctx.Done()) return "transient";
  auto health = contractRulesDynamicValidationRuntimeHealth(ctx, cmd);
  if (!health.Err) return "rule_violation";
  if (contractRulesDynamicValidationResourceExhausted(health.Err, health.Output))
    return "transient";
  return "verification_unavailable";
}

bool contractRulesNodeWorkspace(const std::string& folder) {
  auto info = base::Stat(base::filepath::Join(folder, "package.json"));
  return info && !info->is_dir;
}

namespace {

// Installs the folder's Node dependencies in the grader environment with install scripts off:
// the dependencies are code the agent chose, and none of it runs on the host while installing.
base::Status installWorkspaceNodeDeps(const base::Context& ctx, const std::string& folder,
                                      const std::vector<std::string>& env) {
  std::vector<std::string> argv;
  const auto has = [&](const char* name) {
    return base::Exists(base::filepath::Join(folder, name));
  };
  if (has("pnpm-lock.yaml")) {
    argv = {"pnpm", "install", "--frozen-lockfile", "--ignore-scripts"};
  } else if (has("yarn.lock")) {
    argv = {"yarn", "install", "--frozen-lockfile", "--ignore-scripts"};
  } else if (has("bun.lockb") || has("bun.lock")) {
    argv = {"bun", "install", "--frozen-lockfile", "--ignore-scripts"};
  } else if (has("package-lock.json") || has("npm-shrinkwrap.json")) {
    argv = {"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"};
  } else {
    argv = {"npm", "install", "--ignore-scripts", "--no-audit", "--no-fund"};
  }
  std::vector<std::string> install_env = hostpath::EnsureToolsOnPath(env, {"node", argv[0]});
  install_env.push_back("npm_config_ignore_scripts=true");
  install_env.push_back("npm_config_fund=false");
  install_env.push_back("npm_config_audit=false");
  base::Command cmd{.path = argv[0],
                    .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
                    .dir = folder,
                    .env = install_env};
  configureEvalCommand(cmd);
  auto [install_ctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(300));
  auto out = runContractRulesValidationCommand(install_ctx, cmd);
  cancel();
  if (!out.Err) return base::Ok();
  std::string tail = out.Output;
  if (tail.size() > 2000) tail = tail.substr(tail.size() - 2000);
  return base::Fail(base::Wrap(*out.Err, "install workspace Node dependencies (" +
                                             base::Join(argv, " ") + ")" +
                                             (tail.empty() ? "" : ": " + tail)));
}

}  // namespace

base::Result<std::string> contractRulesPrepareWorkspaceRunner(
    const base::Context& ctx, const std::string& folder, const std::vector<std::string>& parts,
    const std::vector<std::string>& install_env) {
  if (parts.empty()) return std::string();
  const std::string& name = parts.front();
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return name;
  if (auto local = contractRulesWorkspaceRunnerExecutable(folder, name); !local.empty())
    return local;
  if (base::LookPath(name)) return name;
  if (contractRulesNodeWorkspace(folder)) {
    if (auto st = installWorkspaceNodeDeps(ctx, folder, install_env); !st)
      return base::Fail(st.error());
    if (auto local = contractRulesWorkspaceRunnerExecutable(folder, name); !local.empty())
      return local;
  }
  if (auto found = hostpath::LookPath(name)) return *found;
  return name;
}

std::vector<std::string> contractRulesWorkspaceNodeBinPathEnv(std::vector<std::string> env,
                                                              const std::string& folder) {
  env = hostpath::EnsureToolsOnPath(std::move(env), {"node", "npm"});
  const std::string bin = base::filepath::Join(folder, "node_modules", ".bin");
  if (!base::IsDir(bin)) return env;
  for (auto& e : env) {
    if (e.starts_with("PATH=")) {
      e = "PATH=" + bin + ":" + e.substr(5);
      return env;
    }
  }
  env.push_back("PATH=" + bin);
  return env;
}

// ---- expected results ----

bool contractRulesGenericSuccessProse(std::string_view normalized) {
  static const std::set<std::string> kSubjects{"test",  "tests", "spec",   "specs",
                                               "suite", "build", "session"};
  static const std::set<std::string> kEndings{"pass",  "passed",   "passes",   "passing",
                                              "green", "succeeds", "succeeded"};
  const auto words = base::Fields(normalized);
  if (words.empty()) return false;
  bool subject = false;
  for (const auto& w : words) subject = subject || kSubjects.contains(std::string(w));
  return subject && kEndings.contains(std::string(words.back()));
}

contractRulesNodeTAPCounts contractRulesNodeTAPSummary(std::string_view output) {
  static const RE2 re("(?mi)^[\\t ]*(?:#|ℹ)[\\t ]+(tests|pass|fail)[\\t ]+([0-9]+)[\\t ]*$");
  contractRulesNodeTAPCounts out;
  bool seen_tests = false, seen_pass = false, seen_fail = false;
  re2::StringPiece input(output.data(), output.size());
  std::string label, number;
  while (RE2::FindAndConsume(&input, re, &label, &number)) {
    int64_t n = 0;
    if (!parseCount(number, &n)) return {};
    const std::string l = lower(label);
    if (l == "tests") {
      out.Tests = n;
      seen_tests = true;
    } else if (l == "pass") {
      out.Pass = n;
      seen_pass = true;
    } else {
      out.Fail = n;
      seen_fail = true;
    }
  }
  out.Complete = seen_tests && seen_pass && seen_fail;
  return out;
}

contractRulesPytestCounts contractRulesPytestSummary(std::string_view output) {
  static const RE2 passed("(\\d+) passed");
  static const RE2 failed("(\\d+) failed");
  static const RE2 errored("(\\d+) errors?");
  if (output.size() > 800) output = output.substr(output.size() - 800);
  contractRulesPytestCounts out;
  re2::StringPiece input(output.data(), output.size());
  std::string number;
  while (RE2::FindAndConsume(&input, passed, &number)) {
    if (!parseCount(number, &out.Passed)) return {};
    out.Found = true;
  }
  if (!out.Found) return {};
  const re2::StringPiece tail(output.data(), output.size());
  int64_t n = 0;
  if (RE2::PartialMatch(tail, failed, &number) && parseCount(number, &n)) out.FailedOrErrors += n;
  if (RE2::PartialMatch(tail, errored, &number) && parseCount(number, &n)) out.FailedOrErrors += n;
  return out;
}

bool contractRulesExpectedResultSatisfied(std::string_view expected, std::string_view output) {
  static const RE2 zeroFailure("\\s+with\\s+(?:0|zero|no)\\s+(?:failures?|errors?)$");
  static const RE2 passingCount(
      "^\\s*(?:all\\s+)?([0-9]+)\\s+(?:(?:tests?|test\\(s\\))\\s+)?(?:are\\s+)?"
      "(?:pass|passed|passing)\\s*$");
  static const std::set<std::string> kAnyOutput{"ok",
                                                "pass",
                                                "passed",
                                                "passes",
                                                "success",
                                                "successful",
                                                "succeeds",
                                                "exit 0",
                                                "exit code 0",
                                                "zero exit",
                                                "0 failed",
                                                "0 errors",
                                                "0 failures",
                                                "no errors",
                                                "no failed",
                                                "no failures",
                                                "zero errors",
                                                "zero failed",
                                                "zero failures",
                                                "tests pass",
                                                "tests passed",
                                                "build passed",
                                                "build passes",
                                                "all tests pass",
                                                "all tests passed",
                                                "all tests are passing"};
  const std::string_view trimmed = base::TrimSpace(expected);
  if (trimmed.empty()) return false;
  std::string norm = lower(trimmed);
  const auto strip = [](char c) { return c == '.' || c == '!' || c == ' '; };
  while (!norm.empty() && strip(norm.front())) norm.erase(0, 1);
  while (!norm.empty() && strip(norm.back())) norm.pop_back();
  RE2::Replace(&norm, zeroFailure, "");
  norm = std::string(base::TrimSpace(norm));
  if (kAnyOutput.contains(norm)) return true;
  if (contractRulesGenericSuccessProse(norm)) return true;
  std::string number;
  if (RE2::FullMatch(norm, passingCount, &number)) {
    int64_t n = 0;
    if (!parseCount(number, &n) || n <= 0) return false;
    const auto tap = contractRulesNodeTAPSummary(output);
    if (tap.Complete) return tap.Fail == 0 && tap.Pass >= n;
    const auto py = contractRulesPytestSummary(output);
    if (py.Found) return py.FailedOrErrors == 0 && py.Passed >= n;
    return false;
  }
  std::string want;
  if (norm.starts_with("contains:")) {
    const std::string low = lower(trimmed);
    const size_t at = low.find("contains:");
    want = lower(base::TrimSpace(trimmed.substr(at + std::string_view("contains:").size())));
    if (want.empty()) return false;
  } else {
    want = lower(trimmed);
  }
  return lower(output).find(want) != std::string::npos;
}

}  // namespace tessivane::services
