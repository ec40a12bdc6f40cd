#include <re2/re2.h>
#include <signal.h>

#include <future>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/time.h"
#include "internal/hostpath/hostpath.h"
#include "internal/llm/swarm/tools/hub.h"
#include "internal/platform/sandbox/sandbox.h"
#include "internal/paths/folders.h"

namespace tessivane::llm::swarm::tools {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAllowlist[] = {
    "go ",       "gofmt",        "gotestsum",     "npm ",       "npx",      "pnpm ",
    "yarn ",     "bun ",         "deno ",         "node ",      "tsc",      "jest",
    "vitest",    "eslint",       "prettier",      "tsx ",       "python3",  "python",
    "pip3",      "pip ",         "pytest",        "uv ",        "ruff",     "mypy",
    "cargo ",    "rustc",        "make",          "cmake",      "gradle",   "mvn",
    "bundle",    "rake",         "cat ",          "ls",         "head ",    "tail ",
    "find ",     "grep ",        "rg ",           "egrep ",     "fgrep ",   "wc ",
    "echo ",     "pwd",          "printf ",       "sort ",      "uniq ",    "which ",
    "type ",     "command -v ",  "env",           "printenv",   "diff ",    "tree",
    "sed ",      "awk ",         "stat ",         "file ",      "cut ",     "tr ",
    "basename ", "dirname ",     "realpath ",     "readlink ",  "test ",    "true",
    "false",     "date",         "hexdump ",      "xxd ",       "column ",  "jq ",
    "yq ",       "cksum ",       "md5sum ",       "sha256sum ", "mkdir ",   "touch ",
    "tee ",      "cp ",          "install -d",    "git status", "git diff", "git log",
    "git show",  "git ls-files", "git rev-parse", "git branch", "git blame"};
static_assert(std::size(kAllowlist) == 89);

constexpr size_t kOutputLimit = 65536;
constexpr size_t kPythonOutputLimit = 262144;

const RE2& goTestRE() {
  static const RE2 re(R"((?i)^go[[:space:]]+test(?:[[:space:]]|$))");
  return re;
}
const RE2& timeoutFlagRE() {
  static const RE2 re(R"((?i)(^|[[:space:]])-timeout(?:=|[[:space:]]+)([^[:space:]]+))");
  return re;
}

bool longRunning(std::string_view lower) {
  for (std::string_view exact : {"npm run dev", "pnpm dev", "pnpm run dev", "yarn dev", "npm start",
                                 "pnpm start", "pnpm run start", "yarn start"})
    if (lower == exact) return true;
  return lower.starts_with("python3 -m http.server") ||
         lower.starts_with("python -m http.server") ||
         lower.find(" next dev") != std::string_view::npos ||
         lower.find(" vite") != std::string_view::npos;
}

std::string refusal(std::string_view command, std::string_view cwd, std::string_view reason,
                    std::string_view suggestion) {
  base::Json o = {{"blocked", true}, {"command", command}, {"cwd", cwd},
                  {"ok", false},     {"reason", reason},   {"suggestion", suggestion}};
  return detail::marshal(o);
}

std::string truncateOutput(std::string s, size_t limit, std::string_view note) {
  if (s.size() > limit) {
    s.resize(limit);
    s += note;
  }
  return s;
}

// The program's own PATH first, then the host search path.
base::Result<std::string> findProgram(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (auto p = base::LookPath(n)) return *p;
  for (const auto& n : names)
    if (auto p = hostpath::LookPath(n)) return *p;
  return std::unexpected(base::ErrNotFound());
}

}  // namespace

std::string commandSuggestion(std::string_view command) {
  const std::string lower = base::ToLower(command);
  const size_t amp = command.find("&&");
  if (lower.starts_with("cd ") && amp != std::string_view::npos) {
    const std::string dir(base::TrimSpace(command.substr(3, amp - 3)));
    std::string cmd(base::TrimSpace(command.substr(amp + 2)));
    if (cmd.ends_with("&")) cmd.pop_back();
    return "Call run_command with command " + base::Quote(cmd) + " and cwd " + base::Quote(dir) +
           ". Do not append &; use a short timeoutSeconds if the command is long-running.";
  }
  return "Use a single allowlisted foreground command. Put subdirectories in cwd instead of using "
         "cd.";
}

std::pair<std::string, std::chrono::seconds> goTestCommandWithDiagnosticTimeout(
    std::string_view command, std::chrono::nanoseconds remaining) {
  const std::string cmd(base::TrimSpace(command));
  if (!RE2::PartialMatch(cmd, goTestRE())) return {cmd, 0s};
  const auto margin = remaining >= 10s ? std::chrono::nanoseconds(5s) : remaining / 5;
  auto diag = std::chrono::duration_cast<std::chrono::seconds>(remaining - margin);
  if (diag < 1s) return {cmd, 0s};
  // The rest after "go" white space "test".
  size_t i = 2;
  while (i < cmd.size() && base::IsSpace(static_cast<char32_t>(static_cast<unsigned char>(cmd[i]))))
    ++i;
  std::string rest(base::TrimSpace(std::string_view(cmd).substr(i + 4)));
  std::string prefix, value;
  if (RE2::PartialMatch(rest, timeoutFlagRE(), &prefix, &value)) {
    auto d = base::ParseDuration(value);
    if (!d) return {cmd, 0s};
    if (*d > 0ns && *d < diag) diag = std::chrono::duration_cast<std::chrono::seconds>(*d);
    RE2::GlobalReplace(&rest, timeoutFlagRE(), "\\1");
  }
  const std::string collapsed = base::Join(base::Fields(rest), " ");
  std::string out = "go test -timeout=" + base::FormatDuration(diag);
  if (!collapsed.empty()) out += " " + collapsed;
  return {out, diag};
}

std::pair<std::string, int64_t> commandTimeoutAttribution(bool deadline_exceeded,
                                                          std::string_view output,
                                                          std::chrono::seconds limit,
                                                          std::chrono::seconds diagnostic) {
  if (diagnostic > 0s && output.find("panic: test timed out after") != std::string_view::npos)
    return {"go test", diagnostic.count()};
  if (deadline_exceeded) return {"host", limit.count()};
  return {"", 0};
}

base::Result<std::string> Hub::commandWorkDir(std::string_view cwd) const {
  const std::string c(base::TrimSpace(cwd));
  if (c.empty() || c == ".") return WorkDir.empty() ? std::string(".") : WorkDir;
  const std::string cleaned = base::filepath::Clean(c);
  if (auto [r, matched] = tmpDirPath(cleaned); matched) {
    if (!r) return std::unexpected(r.error());
    if (auto st = base::MkdirAll(*r, 0700); !st)
      return std::unexpected(base::Wrap(st.error(), "run_command: create TMP_DIR cwd"));
    return *r;
  }
  auto rel = workspaceRelPath(c);
  if (!rel) return std::unexpected(rel.error());
  auto joined = paths::SafeJoin(WorkDir, *rel);
  if (!joined) return std::unexpected(joined.error());
  return *joined;
}

base::Result<std::string> Hub::runCommand(const base::Context& ctx, std::string_view args) const {
  auto obj = detail::decodeArgs(args);
  if (!obj) return std::unexpected(obj.error());
  auto commandArg = detail::str(*obj, "command");
  auto cwdArg = detail::str(*obj, "cwd");
  auto secsArg = detail::integer(*obj, "timeoutSeconds");
  if (!commandArg) return std::unexpected(commandArg.error());
  if (!cwdArg) return std::unexpected(cwdArg.error());
  if (!secsArg) return std::unexpected(secsArg.error());
  const std::string command(base::TrimSpace(*commandArg));
  const std::string cwdText(base::TrimSpace(*cwdArg));
  if (command.empty()) return base::Fail("run_command: command required");
  const std::string lower = base::ToLower(command);

  std::string reason;
  if (command.find("&&") != std::string::npos || command.find(';') != std::string::npos ||
      command.find('|') != std::string::npos)
    reason = "shell chaining is not allowed";
  else if (command.find('&') != std::string::npos)
    reason = "backgrounding is not allowed";
  else if (lower.starts_with("cd "))
    reason = "use the cwd argument instead of cd";
  if (!reason.empty()) return refusal(command, cwdText, reason, commandSuggestion(command));

  bool allowed = false;
  for (auto p : kAllowlist) allowed = allowed || lower.starts_with(p);
  if (!allowed)
    return refusal(command, cwdText, "command not allowlisted",
                   "Allowed examples: pnpm install, pnpm build, pnpm run <script>, npm install, "
                   "npm run <script>, npx tsc --noEmit, node -c path/to/file.js, go test ./..., "
                   "python3 -m http.server 3000 with cwd.");

  constexpr std::string_view kPathSuggestion =
      "Reference files by workspace-relative paths only. You cannot read or run code outside "
      "PROJECT_ROOT.";
  std::string absWork;
  if (!WorkDir.empty())
    if (auto a = base::filepath::Abs(WorkDir)) absWork = base::filepath::Clean(*a);
  for (std::string_view word : base::Fields(command)) {
    if (word.starts_with("-"))
      if (size_t eq = word.find('='); eq != std::string_view::npos) word = word.substr(eq + 1);
    if (word == ".." || word.starts_with("../") || word.ends_with("/..") ||
        word.find("/../") != std::string_view::npos)
      return refusal(command, cwdText,
                     "path traversal ('..') is not allowed; stay within the workspace",
                     kPathSuggestion);
    if (word.starts_with("/") && !absWork.empty()) {
      const std::string p = base::filepath::Clean(word);
      if (!pathWithin(absWork, p))
        return refusal(command, cwdText, "absolute paths outside the workspace are not allowed",
                       kPathSuggestion);
    }
  }
  if (const std::string secret = sensitiveWorkspacePathFromText(command); !secret.empty())
    return refusal(command, cwdText,
                   "access to protected secrets file " + secret + " is not allowed",
                   "Use application configuration or a redacted .env.example template; agents "
                   "cannot read or modify real .env files.");

  auto dir = commandWorkDir(cwdText);
  if (!dir)
    return refusal(command, cwdText, dir.error().message(),
                   "Use cwd as a workspace-relative directory or the exact injected TMP_DIR "
                   "scratch path; omit cwd to run in the workspace root.");

  std::chrono::seconds limit = longRunning(lower) ? 10s : 90s;
  if (*secsArg > 0) limit = std::chrono::seconds(std::min<int64_t>(*secsArg, 180));
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + limit;
  std::chrono::nanoseconds remaining = limit;
  if (auto d = ctx.GetDeadline(); d && *d < deadline) remaining = *d - start;
  auto [runCmd, diag] = goTestCommandWithDiagnosticTimeout(command, remaining);
  const bool rewritten = diag > 0s;

  auto shell = findProgram({"sh"});
  base::Command cmd;
  cmd.path = shell ? *shell : "sh";
  cmd.args = {"-c", runCmd};
  cmd.dir = *dir;
  cmd.env = hostpath::Environ();
  cmd.own_process_group = true;
  cmd.stdout_output.limit = kOutputLimit;
  cmd.stderr_output = base::Output::ToStdout();
  cmd.wait_delay = 500ms;

  // The process is watched here, not through its own context, so that a go test that overran
  // its deadline can be asked for its stacks before it is killed.
  std::optional<base::Error> failure;
  std::string output;
  std::optional<int> exitCode;
  bool deadlineHit = false;
  auto proc = StartProcess ? StartProcess(base::Context::Background(), cmd)
                           : base::Process::Start(base::Context::Background(), cmd);
  if (!proc) {
    failure = proc.error();
  } else {
    auto waiter = std::async(std::launch::async, [&p = *proc] { return p.Wait(); });
    auto ready = [&](std::chrono::nanoseconds d) {
      return waiter.wait_for(d) == std::future_status::ready;
    };
    std::optional<base::Error> ctxErr;
    while (!ready(20ms)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ctxErr = base::ContextDeadlineExceeded();
        deadlineHit = true;
      } else if (auto e = ctx.Err()) {
        ctxErr = *e;
        deadlineHit = base::Is(*e, base::ContextDeadlineExceeded());
      }
      if (!ctxErr) continue;
      if (deadlineHit && rewritten) {
        if (!ready(5s)) {
          (void)proc->Signal(SIGQUIT);
          if (!ready(2s)) (void)proc->Kill();
        }
      } else {
        (void)proc->Kill();
      }
      break;
    }
    auto r = waiter.get();
    const base::ProcessResult* res = r ? &*r : base::PartialResult(r.error());
    if (res) {
      output = res->out;
      if (res->out_truncated && output.size() >= kOutputLimit) output += "\n…(truncated)";
      exitCode = res->exit_code;
      if (auto st = res->ExitStatus(); !st) failure = st.error();
    } else {
      failure = r.error();
    }
    // A process that ended cleanly after the context ended reports the context's failure.
    if (ctxErr && !failure) failure = *ctxErr;
  }
  if (output.size() > kOutputLimit) output = truncateOutput(output, kOutputLimit, "\n…(truncated)");

  base::Json out = base::Json::object();
  out["command"] = runCmd;
  out["cwd"] = *dir;
  out["output"] = output;
  if (rewritten) {
    out["requestedCommand"] = command;
    out["diagnosticTimeoutSeconds"] = diag.count();
  }
  if (auto [owner, secs] = commandTimeoutAttribution(deadlineHit, output, limit, diag);
      !owner.empty()) {
    out["timedOut"] = true;
    out["timeoutSeconds"] = secs;
    out["timeoutOwner"] = owner;
  }
  if (failure) out["error"] = failure->message();
  if (exitCode) out["exitCode"] = *exitCode;
  return detail::marshal(out);
}

ProcessStarter ConfinedStarter(std::vector<std::string> writable) {
  return [writable = std::move(writable)](const base::Context& ctx,
                                          base::Command cmd) -> base::Result<base::Process> {
    auto confiner = platform::sandbox::Default();
    if (auto st = confiner->Available(); !st)
      return base::Fail(base::Wrap(st.error(), "command confinement unavailable"));
    return confiner->Start(ctx, std::move(cmd), platform::sandbox::Policy{.writable = writable});
  };
}

base::Result<PythonRun> RunPython(const base::Context& ctx, std::string_view workdir,
                                  std::string_view code, std::string_view path,
                                  const std::vector<std::string>& args, int timeout_seconds,
                                  const ProcessStarter& start) {
  if (base::TrimSpace(code).empty() && base::TrimSpace(path).empty())
    return base::Fail("python_execution: code or path required");
  if (base::TrimSpace(workdir).empty())
    return base::Fail("python_execution: workspace not configured");
  std::string secret = sensitiveWorkspacePathFromText(code);
  if (secret.empty() && isSensitiveWorkspacePath(path) && !base::TrimSpace(path).empty())
    secret = std::string(base::TrimSpace(path));
  for (const auto& a : args)
    if (secret.empty()) secret = sensitiveWorkspacePathFromText(a);
  if (!secret.empty())
    return base::Fail("python_execution: access to protected secrets file " + base::Quote(secret) +
                      " is not allowed");
  const auto limit =
      std::chrono::seconds(timeout_seconds > 0 ? std::min(timeout_seconds, 120) : 60);

  std::string script;
  std::optional<base::TempDir> tmp;
  if (!base::TrimSpace(path).empty()) {
    auto p = SafePath(workdir, path);
    if (!p) return std::unexpected(p.error());
    script = *p;
  } else {
    tmp.emplace("tessivane-python-");
    script = tmp->Join("run-" + std::to_string(::getpid()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                       ".py");
    if (auto st = base::WriteFile(script, code, 0600); !st) return std::unexpected(st.error());
  }
  auto python = findProgram({"python3", "python"});
  if (!python) return base::Fail("python_execution: python3 not found on PATH");

  base::Command cmd;
  cmd.path = *python;
  cmd.args = {script};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.dir = std::string(workdir);
  cmd.stdout_output.limit = kPythonOutputLimit;
  cmd.stderr_output.limit = kPythonOutputLimit;
  auto [runCtx, cancel] = base::Context::WithTimeout(ctx, limit);
  base::Result<base::ProcessResult> r = [&]() -> base::Result<base::ProcessResult> {
    if (!start) return base::Run(runCtx, cmd);
    ASSIGN_OR_RETURN(auto proc, start(runCtx, cmd));
    return proc.Wait();
  }();
  cancel();
  const base::ProcessResult* res = r ? &*r : base::PartialResult(r.error());
  if (!r) {
    if (runCtx.Err() && base::Is(*runCtx.Err(), base::ContextDeadlineExceeded()))
      return base::Fail("python_execution: timeout after " + base::FormatDuration(limit));
    if (!res) return std::unexpected(r.error());
  }
  PythonRun out;
  out.ExitCode = res->exit_code;
  out.Stdout = res->out;
  out.Stderr = res->err;
  if (res->out_truncated) out.Stdout += "\n…(output truncated)";
  if (res->err_truncated) out.Stderr += "\n…(output truncated)";
  if (auto rel = base::filepath::Rel(workdir, script)) out.Script = *rel;
  return out;
}

}  // namespace tessivane::llm::swarm::tools
