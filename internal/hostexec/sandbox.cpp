// The sandboxed run of one validated request: reduced environment, private folders, a Seatbelt
// profile that confines writes, combined and size-limited output, and a time-out.
#include <sys/utsname.h>

#include <chrono>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/system.h"
#include "internal/hostexec/hostexec.h"

namespace tessivane::hostexec {

namespace fp = base::filepath;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSandboxExec = "/usr/bin/sandbox-exec";

#if defined(__APPLE__)
constexpr std::string_view kBuildOS = "darwin";
#else
constexpr std::string_view kBuildOS = "linux";
#endif

std::string resolvedOr(const std::string& abs) {
  auto r = fp::EvalSymlinks(abs);
  return r ? *r : abs;
}

// Like resolvedOr, but a path that does not exist yet gets its deepest existing folder resolved,
// so a store reached through a link is denied under its real location before it is created.
std::string resolvedPrefixOr(const std::string& abs) {
  std::string cur = abs, rest;
  for (;;) {
    if (auto r = fp::EvalSymlinks(cur)) return rest.empty() ? *r : fp::Join(*r, rest);
    std::string parent = fp::Dir(cur);
    if (parent == cur) return abs;
    rest = rest.empty() ? fp::Base(cur) : fp::Join(fp::Base(cur), rest);
    cur = parent;
  }
}

void appendUnique(std::vector<std::string>& list, const std::string& p) {
  if (p.empty()) return;
  for (const auto& e : list)
    if (e == p) return;
  list.push_back(p);
}

std::string filter(std::string_view keyword, std::string_view path) {
  return "(" + std::string(keyword) + " \"" + detail::quoteSB(path) + "\")";
}

std::string rule(std::string_view head, const std::vector<std::string>& filters) {
  std::string r = "(" + std::string(head);
  for (const auto& f : filters) r += " " + f;
  return r + ")\n";
}

std::vector<std::string> subpaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(filter("subpath", p));
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string> resolvedStateDirs(const Tool& tool, std::string_view home) {
  std::vector<std::string> out;
  for (const auto& raw : tool.StateDirs) {
    std::string d(base::TrimSpace(raw));
    if (d.empty() || d == "~") continue;
    if (d.starts_with("~/")) {
      if (home.empty()) continue;
      d = std::string(home) + d.substr(1);
    }
    if (!fp::IsAbs(d)) continue;
    d = fp::Clean(d);
    if (d == "/" || d == fp::Clean(home)) continue;
    out.push_back(d);
  }
  return out;
}

std::vector<std::string> sanitizedEnv(const base::Environment& env, std::string_view tmp_dir,
                                      std::string_view derived_data) {
  std::vector<std::string> out{"TMPDIR=" + std::string(tmp_dir),
                               "CFFIXED_USER_HOME=" + std::string(derived_data)};
  for (const char* key :
       {"PATH", "HOME", "USER", "LOGNAME", "DEVELOPER_DIR", "XCODE_DEVELOPER_DIR"}) {
    if (auto v = env.LookupEnv(key)) out.push_back(std::string(key) + "=" + *v);
  }
  return out;
}

std::string quoteSB(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string resolvedDir(std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  if (p.empty() || !fp::IsAbs(p)) return {};
  auto abs = fp::Abs(p);
  if (!abs) return {};
  std::string r = resolvedOr(*abs);
  return fp::Clean(r) == "/" ? std::string() : r;
}

std::vector<std::string> uniqueAbs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    auto abs = fp::Abs(p);
    if (!abs) continue;
    appendUnique(out, *abs);
    if (auto r = fp::EvalSymlinks(*abs)) appendUnique(out, *r);
  }
  return out;
}

base::Result<std::string> profile(std::string_view worktree, std::string_view derived_data,
                                  std::string_view tmp_dir, std::string_view home,
                                  const std::vector<std::string>& state_dirs) {
  ASSIGN_OR_RETURN(std::string wt, fp::Abs(worktree));
  std::vector<std::string> roots{resolvedOr(wt)};
  // An empty folder is left out rather than taken as the working folder.
  for (std::string_view d : {derived_data, tmp_dir}) {
    if (d.empty()) continue;
    ASSIGN_OR_RETURN(std::string abs, fp::Abs(d));
    roots.push_back(abs);
  }
  roots = uniqueAbs(roots);
  for (const auto& s : state_dirs) {
    if (!fp::IsAbs(s)) continue;
    auto abs = fp::Abs(s);
    if (!abs) continue;
    std::string r = resolvedOr(*abs);
    if (fp::Clean(r) == "/") continue;
    roots.push_back(r);
  }
  roots = uniqueAbs(roots);

  std::string text;
  for (const char* line :
       {"(version 1)", "(deny default)", "(allow process*)", "(allow signal (target same-sandbox))",
        "(allow sysctl-read)", "(allow mach-lookup)", "(allow network*)", "(allow file-read*)"})
    text += std::string(line) + "\n";
  std::vector<std::string> writes{filter("literal", "/dev/null"), filter("literal", "/dev/zero")};
  for (const auto& f : subpaths(roots)) writes.push_back(f);
  text += rule("allow file-write*", writes);

  const std::string h = resolvedDir(home);
  if (h.empty()) return text;
  text += rule("allow file-write*", {filter("subpath", h)});
  std::vector<std::string> personal;
  for (const char* d : {"Documents", "Desktop", "Downloads", "Pictures", "Movies", "Music",
                        "Library/Keychains", "Library/Mobile Documents", ".ssh", ".gnupg"})
    personal.push_back(fp::Join(h, d));
  text += rule("deny file-write*", subpaths(personal));

  const std::string product_home = fp::Join(h, ".tessivane");
  std::vector<std::string> stores;
  const std::string sibling = product_home + "-worktrees";
  appendUnique(stores, sibling);
  const std::string resolved_sibling = resolvedOr(product_home) + "-worktrees";
  appendUnique(stores, resolved_sibling);
  appendUnique(stores, resolvedPrefixOr(sibling));
  appendUnique(stores, resolvedPrefixOr(resolved_sibling));
  text += rule("deny file-write*", subpaths(stores));

  std::vector<std::string> inner;
  const std::string worktrees = fp::Join(product_home, "worktrees");
  appendUnique(inner, worktrees);
  appendUnique(inner, resolvedPrefixOr(worktrees));
  text += rule("deny file-write*", subpaths(inner));

  text += rule("allow file-write*", subpaths(roots));
  return text;
}

base::Status constrainCommandOn(std::string_view goos, const std::string& sandbox_exec,
                                hostpath::Cmd* cmd, std::string_view worktree,
                                std::string_view derived_data, std::string_view tmp_dir,
                                std::string_view executable, std::string_view home,
                                const std::vector<std::string>& state_dirs) {
  if (goos != "darwin")
    return base::Fail("hostexec: Mac developer tools are only available on macOS (this host is " +
                      std::string(goos) + ")");
  if (!cmd) return base::Fail("hostexec: command is required");
  auto info = base::Stat(sandbox_exec);
  if (!info || info->is_dir || (info->mode & 0111) == 0)
    return base::Fail("hostexec: sandbox-exec is unavailable");
  if (base::TrimSpace(worktree).empty() || base::TrimSpace(executable).empty())
    return base::Fail("hostexec: jail worktree and binary are required");
  auto text = profile(worktree, derived_data, tmp_dir, home, state_dirs);
  if (!text) return base::Fail(base::Wrap(text.error(), "hostexec: seatbelt profile"));
  std::vector<std::string> args{"sandbox-exec", "-p", *text, cmd->path};
  if (!cmd->args.empty()) args.insert(args.end(), cmd->args.begin() + 1, cmd->args.end());
  cmd->path = sandbox_exec;
  cmd->args = std::move(args);
  cmd->err.reset();
  return base::Ok();
}

Result runCommand(const base::Context& ctx, const hostpath::Cmd& cmd_in) {
  hostpath::Cmd cmd = cmd_in;
  cmd.stdout_output = base::Output::Capture();
  cmd.stdout_output.limit = kMaxOutput;
  cmd.stdout_output.keep_tail = true;
  cmd.stderr_output = base::Output::ToStdout();
  auto res = hostpath::Run(ctx, cmd);

  const base::ProcessResult* pr = nullptr;
  std::optional<base::Error> failure;
  if (res) {
    pr = &*res;
    if (auto st = res->ExitStatus(); !st) failure = st.error();
  } else {
    failure = res.error();
    pr = base::PartialResult(res.error());
  }
  Result out;
  if (pr) {
    out.Output = pr->out_truncated ? "\u2026[truncated]\n" + pr->out : pr->out;
    out.ExitCode = pr->signal != 0 ? -1 : pr->exit_code;
  }
  if (failure) {
    if (out.ExitCode == 0) out.ExitCode = 1;
    const bool deadline = base::Is(*failure, base::ContextDeadlineExceeded()) ||
                          (ctx.Err() && base::Is(*ctx.Err(), base::ContextDeadlineExceeded()));
    if (deadline) {
      out.Err = "hostexec: timed out";
    } else if (out.Output.empty()) {
      out.Err = failure->message();
    }
  }
  return out;
}

}  // namespace detail

base::Status ConstrainCommand(hostpath::Cmd* cmd, std::string_view worktree,
                              std::string_view derived_data, std::string_view tmp_dir,
                              std::string_view executable, std::string_view home,
                              const std::vector<std::string>& state_dirs) {
  return detail::constrainCommandOn(kBuildOS, std::string(kSandboxExec), cmd, worktree,
                                    derived_data, tmp_dir, executable, home, state_dirs);
}

Result Run(const std::optional<base::Context>& ctx_in, const Request& req) {
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel = [] {};
  if (ctx_in) {
    ctx = *ctx_in;
  } else {
    std::tie(ctx, cancel) = base::Context::WithTimeout(base::Context::Background(), 20min);
  }
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  auto fail = [](std::string err) { return Result{1, "", std::move(err)}; };
  if (base::TrimSpace(req.Worktree).empty()) return fail("hostexec: worktree is required");
  if (auto st = ValidateArgv(req.Argv); !st) return fail(st.error().message());
  auto exe = ValidatePath(req.Tool.Path, req.Worktree);
  if (!exe) return fail(exe.error().message());

  std::string derived =
      req.DerivedData.empty() ? fp::Join(req.Worktree, ".tessivane-hostexec") : req.DerivedData;
  std::string tmp = req.TmpDir.empty() ? fp::Join(derived, "tmp") : req.TmpDir;
  // The folders chosen here lie in places the tool itself can write (the worktree, the
  // derived-data folder). A link planted there would turn its target, such as ~/.ssh, into a
  // write root of the sandbox, so each must be a real folder: checked before anything is created
  // (so nothing lands in a link's target) and again after.
  const std::pair<bool, std::string> chosen[] = {{req.DerivedData.empty(), derived},
                                                 {req.TmpDir.empty(), tmp}};
  auto realFolder = [](const std::string& d, bool may_be_missing) {
    auto info = base::Lstat(d);
    if (!info) return may_be_missing && base::IsNotExist(info.error());
    return !info->is_symlink && info->is_dir;
  };
  for (const auto& [mine, d] : chosen) {
    if (mine && !realFolder(d, true))
      return fail("hostexec: prepare dirs: " + d + " is not a real folder");
  }
  for (const auto& [mine, d] : chosen) {
    if (auto st = base::MkdirAll(d, 0700); !st)
      return fail("hostexec: prepare dirs: " + st.error().message());
    if (mine && !realFolder(d, false))
      return fail("hostexec: prepare dirs: " + d + " is not a real folder");
  }

  const auto& sys = base::RealSystem::Get();
  hostpath::Cmd cmd;
  cmd.path = *exe;
  cmd.args.push_back(*exe);
  cmd.args.insert(cmd.args.end(), req.Argv.begin(), req.Argv.end());
  cmd.dir = req.Worktree;
  cmd.env = detail::sanitizedEnv(sys.Env(), tmp, derived);
  cmd.stdin_input = base::Input::Null();

  std::string home = sys.HomeDir().value_or("");
  auto state_dirs = detail::resolvedStateDirs(req.Tool, home);
  if (auto st = ConstrainCommand(&cmd, req.Worktree, derived, tmp, *exe, home, state_dirs); !st)
    return fail(st.error().message());
  return detail::runCommand(ctx, cmd);
}

}  // namespace tessivane::hostexec
