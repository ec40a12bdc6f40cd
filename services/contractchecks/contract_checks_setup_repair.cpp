// Repairing a broken test set-up before a test contract gives up: a fix the error text names
// (go mod tidy), the Node dependency install, and one dependency-install command the model picks
// from a fixed allow-list. Commands run without a shell, in a process group of their own that is
// killed at the time limit.
#include <algorithm>
#include <cstdlib>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/testrunner/deps.h"
#include "services/contractchecks/contract_checks.h"
#include "services/contractchecks/contract_checks_tests.h"

namespace tessivane::services {
namespace {

constexpr auto kSetupCommandLimit = std::chrono::seconds(300);
constexpr auto kProposeLimit = std::chrono::seconds(30);
constexpr size_t kProposeErrorBytes = 1200;
constexpr size_t kSetupOutputTail = 400;

constexpr std::string_view kSetupErrorMarkers[] = {
    "go.mod",
    "go.sum",
    "go mod tidy",
    "missing go.sum entry",
    "no required module",
    "cannot find module",
    "cannot find package",
    "module_not_found",
    "cannot find name 'require'",
    "command not found",
    "not installed",
    "is not recognized",
    "enoent",
    "failed to load",
    "cannot resolve dependency",
    "cannot find dependency",
    "please run `npm install`",
    "run `pnpm install`",
    "node_modules",
};

bool repairDisabled() {
  const char* v = std::getenv(kDisableTestSetupRepairEnv);
  return v != nullptr && std::string_view(v) == "1";
}

// The last `n` bytes of a text after "…", or the text when it is short enough.
std::string tailAfterEllipsis(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  return "\u2026" + std::string(text.substr(text.size() - n));
}

}  // namespace

bool isSetupError(std::string_view text) {
  std::string lower = base::ToLower(text);
  if (base::TrimSpace(lower).empty()) return false;
  for (auto marker : kSetupErrorMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::string stripCommandFence(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  for (std::string_view fence : {"```sh", "```bash", "```"})
    if (base::HasPrefix(t, fence)) t.remove_prefix(fence.size());
  if (base::HasSuffix(t, "```")) t.remove_suffix(3);
  return std::string(base::TrimSpace(t));
}

std::string normalizeCommand(std::string_view text) {
  std::string stripped = stripCommandFence(text);
  std::string_view t = base::TrimSpace(stripped);
  if (base::HasPrefix(t, "$ ")) t.remove_prefix(2);
  t = base::Trim(t, "`");
  return base::Join(base::Fields(t), " ");
}

bool ContractChecksService::repairTestSetup(std::string_view folder,
                                            const testrunner::Runner* runner,
                                            std::string_view errorText) {
  if (repairDisabled()) return false;
  std::string lower = base::ToLower(errorText);
  if (runner && runner->Language() == "go" &&
      (base::Contains(lower, "go.mod") || base::Contains(lower, "go.sum") ||
       base::Contains(lower, "go mod tidy"))) {
    if (runSetupCommand(folder, "go mod tidy")) return true;
  }
  std::string dir(folder);
  if (runner && testrunner::NeedsInstall(dir, runner)) {
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), kSetupCommandLimit);
    auto res = testrunner::InstallNodeDeps(ctx, dir);
    cancel();
    if (res.ok) return true;
  }
  std::string cmd = proposeSetupCommand(folder, runner, errorText);
  return !cmd.empty() && runSetupCommand(folder, cmd).has_value();
}

std::string ContractChecksService::proposeSetupCommand(std::string_view,
                                                       const testrunner::Runner* runner,
                                                       std::string_view errorText) {
  if (!g_) return "";
  const auto& allowed = setupCommandAllowlist();  // ordered: the sorted list
  std::vector<std::string> sorted(allowed.begin(), allowed.end());
  std::string system = "You fix a broken TEST ENVIRONMENT for a ";
  system += runner ? runner->Language() : "";
  system += " project. You may ONLY choose ONE command ";
  system += "from this allowlist (return it EXACTLY, or return \"none\" if none applies):\n- ";
  system += base::Join(sorted, "\n- ");
  system += "\nReply with ONLY the command text, no explanation, no code fence.";
  std::string user = "Test setup error:\n" + tailAfterEllipsis(errorText, kProposeErrorBytes);

  guardian::ChatRequest req;
  req.Messages = {{"system", system}, {"user", user}};
  req.MaxTokens = 40;
  req.Temperature = 0;
  req.TemperatureSet = true;
  req.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProposeLimit);
  req.Source = "contract_test_setup_repair";
  req.ContextMode = "isolated";
  req.SkipChecks = true;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kProposeLimit);
  auto reply = g_->Chat(ctx, req);
  cancel();
  if (!reply) return "";
  std::string cmd = normalizeCommand(reply->Content);
  return allowed.count(cmd) ? cmd : "";
}

base::Status ContractChecksService::runSetupCommand(std::string_view folder,
                                                    std::string_view command) {
  std::string cmd = normalizeCommand(command);
  if (!setupCommandAllowlist().count(cmd))
    return base::Fail("command not allowed: " + base::Quote(cmd));
  auto words = base::Fields(cmd);
  base::Command c;
  c.path = std::string(words.front());
  for (size_t i = 1; i < words.size(); ++i) c.args.emplace_back(words[i]);
  c.dir = std::string(folder);
  c.own_process_group = true;
  c.kill_group_on_exit = true;
  c.stdout_output = base::Output::Capture();
  c.stderr_output = base::Output::ToStdout();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kSetupCommandLimit);
  auto run = base::Run(ctx, c);
  cancel();
  std::string output;
  std::string why;
  if (!run) {
    if (const base::ProcessResult* partial = base::PartialResult(run.error()))
      output = partial->out;
    why = run.error().message();
  } else if (auto st = run->ExitStatus(); !st) {
    output = run->out;
    why = st.error().message();
  } else {
    return base::Ok();
  }
  return base::Fail(cmd + ": " + why + ": " + tailAfterEllipsis(output, kSetupOutputTail));
}

}  // namespace tessivane::services
