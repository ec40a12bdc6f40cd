#include "internal/testrunner/deps.h"

#include <re2/re2.h>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/base/system.h"
#include "internal/hostpath/hostpath.h"
#include "internal/projecttoolchain/projecttoolchain.h"
#include "internal/testrunner/output.h"

namespace tessivane::testrunner {

namespace fp = base::filepath;

namespace {

const RE2& moduleNotFoundRe() {
  static const RE2 re("Cannot find (?:module|package) '([^']+)'");
  return re;
}
const RE2& platformSuffixRe() {
  static const RE2 re(
      "(?:^|[-/])(darwin|linux|win32|freebsd|android)-(arm64|x64|ia32|arm|riscv64|ppc64|s390x)"
      "(?:-(gnu|musl|msvc))?$");
  return re;
}

constexpr size_t kInstallOutputTail = 4000;

std::string joinWords(const std::string& program, const std::vector<std::string>& args) {
  std::string out = program;
  for (const auto& a : args) out += " " + a;
  return out;
}

bool isJSRunner(const Runner* runner) {
  return runner && (runner->ID() == "jest" || runner->ID() == "vitest");
}

}  // namespace

std::pair<std::string, std::vector<std::string>> installArgv(const std::string& dir) {
  auto cfg = projecttoolchain::DetectNode(dir);
  if (!cfg) return {"", {}};
  auto words = cfg->InstallCommand(false);
  if (words.empty()) return {"", {}};
  return {words.front(), std::vector<std::string>(words.begin() + 1, words.end())};
}

std::string installCmd(const std::string& dir) {
  auto [program, args] = installArgv(dir);
  if (program.empty()) return "";
  return joinWords(program, args);
}

bool hasLockfile(const std::string& dir) {
  for (const char* name :
       {"pnpm-lock.yaml", "yarn.lock", "bun.lockb", "bun.lock", "package-lock.json"})
    if (detail::fileExists(fp::Join(dir, name))) return true;
  return false;
}

std::string missingDepsHint(const std::string& dir, const std::string& pkg) {
  if (auto cfg = projecttoolchain::DetectNode(dir); !cfg)
    return "Cannot select the project package manager: " + cfg.error().message();
  if (detail::readPackageDeps(dir) && !detail::dirExists(fp::Join(dir, "node_modules", pkg)))
    return pkg + " is not installed in this project. Run `" + installCmd(dir) +
           "` in the project root, then run the tests again.";
  return "";
}

std::string Preflight(const std::string& dir, const Runner* runner) {
  if (!isJSRunner(runner)) return "";
  return missingDepsHint(dir, runner->ID());
}

bool NeedsInstall(const std::string& dir, const Runner* runner) {
  if (!projecttoolchain::DetectNode(dir) || !isJSRunner(runner)) return false;
  if (!detail::readPackageDeps(dir)) return false;
  if (!detail::dirExists(fp::Join(dir, "node_modules", runner->ID()))) return hasLockfile(dir);
  return false;
}

bool isPlatformSpecificPackage(std::string_view name) {
  return RE2::PartialMatch(base::TrimSpace(name), platformSuffixRe());
}

std::string depErrorFromOutput(const std::string& dir, const std::string& output) {
  if (auto cfg = projecttoolchain::DetectNode(dir); !cfg)
    return "Cannot select the project package manager: " + cfg.error().message();
  std::string module;
  if (!RE2::PartialMatch(output, moduleNotFoundRe(), &module)) {
    if (base::Contains(output, "failed to load config"))
      return "The test config failed to load — a required dependency is likely missing. Run `" +
             installCmd(dir) + "` in the project root.";
    return "";
  }
  if (isPlatformSpecificPackage(module))
    return "The test suite cannot run here: " + module +
           " is a platform-specific binary and this worktree's dependencies were installed for "
           "a different platform. Reinstalling will not fix it — the install would run on the "
           "same platform again. Report this as a blocker; it needs a host-side dependency "
           "install.";
  return "A dependency required to run the tests is not installed (" + module + "). Run `" +
         installCmd(dir) + "` in the project root.";
}

InstallResult InstallNodeDeps(const base::Context& ctx, const std::string& dir) {
  InstallResult res;
  if (auto cfg = projecttoolchain::DetectNode(dir); !cfg) {
    res.err = cfg.error().message();
    return res;
  }
  auto [program, args] = installArgv(dir);
  res.command = joinWords(program, args);

  hostpath::Cmd cmd = hostpath::Command(program, args);
  cmd.dir = dir;
  cmd.env = base::ProcessEnvironment().Environ();
  cmd.env.emplace_back("CI=true");
  cmd.env.emplace_back("NO_COLOR=1");
  hostpath::PrepareProject(&cmd);
  // Not a test command: the manager alone is killed on cancellation, and its output is read
  // until every holder closes it.
  cmd.own_process_group = false;
  cmd.wait_delay.reset();
  cmd.stdout_output = base::Output::Capture();
  cmd.stderr_output = base::Output::ToStdout();

  auto run = hostpath::Run(ctx, cmd);
  if (!run) {
    if (const base::ProcessResult* partial = base::PartialResult(run.error()))
      res.output = tail(partial->out, kInstallOutputTail);
    res.err = "couldn't run `" + res.command + "`: " + run.error().message();
    return res;
  }
  res.output = tail(run->out, kInstallOutputTail);
  if (!run->Success()) {
    res.exit_code = run->signal != 0 ? -1 : run->exit_code;
    res.err = "`" + res.command + "` exited with code " + std::to_string(res.exit_code);
    return res;
  }
  res.ok = true;
  return res;
}

}  // namespace tessivane::testrunner
