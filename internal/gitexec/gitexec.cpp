#include "internal/gitexec/gitexec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"

extern char** environ;

namespace tessivane::gitexec {
namespace {

// Settings, by their last key part, that name a program git would start, with the value that
// switches each off.
struct Neutral {
  std::string_view section;  // "" for any section
  std::string_view name;
  std::string_view value;
};
constexpr Neutral kNeutral[] = {
    {"filter", "clean", ""},
    {"filter", "smudge", ""},
    {"filter", "process", ""},
    {"filter", "required", "false"},
    {"diff", "command", ""},
    {"diff", "textconv", ""},
    {"diff", "external", ""},
    {"merge", "driver", ""},
    {"core", "sshcommand", ""},
    {"core", "gitproxy", ""},
    {"core", "pager", "cat"},
    {"core", "editor", ":"},
    {"core", "askpass", ""},
    {"core", "alternaterefscommand", ""},
    {"credential", "helper", ""},
    {"gpg", "program", ""},
    {"sequence", "editor", ":"},
    {"pager", "", "false"},
    {"uploadpack", "packobjectshook", ""},
    {"submodule", "ignore", "all"},
};

std::string lower(std::string_view s) {
  return base::ToLower(s);
}

// Whether `path` lies at or beneath `dir` (both cleaned, absolute).
bool beneath(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  if (dir == "/") return true;
  return base::HasPrefix(path, dir + "/");
}

// The folder, made absolute and with links resolved where it exists.
std::string resolved(std::string_view p) {
  std::string abs = base::filepath::Abs(p).value_or(std::string(p));
  if (auto r = base::filepath::EvalSymlinks(abs); r) return base::filepath::Clean(*r);
  return base::filepath::Clean(abs);
}

std::vector<std::string> neutralEnv() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (base::HasPrefix(kv, "GIT_")) continue;
    env.emplace_back(kv);
  }
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
  env.push_back("GIT_TERMINAL_PROMPT=0");
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  env.push_back("GIT_PAGER=cat");
  return env;
}

base::Result<std::string> runRaw(const base::Context& ctx, std::string_view dir,
                                 std::vector<std::string> args) {
  base::Command cmd;
  cmd.path = "git";
  cmd.args = std::move(args);
  cmd.dir = std::string(dir);
  cmd.env = neutralEnv();
  cmd.stdout_output.limit = 16u << 20;
  cmd.stderr_output.limit = 64u << 10;
  auto res = base::Run(ctx, cmd);
  if (!res) return std::unexpected(res.error());
  if (!res->Success()) {
    auto st = res->ExitStatus();
    std::string msg = std::string(base::TrimSpace(res->err));
    if (msg.empty()) msg = st ? "git failed" : st.error().message();
    return base::Fail("git " + (cmd.args.empty() ? std::string() : cmd.args.front()) + ": " + msg);
  }
  return std::move(res->out);
}

}  // namespace

std::vector<std::string> NeutralConfigArgs(const std::vector<std::string>& keys) {
  std::vector<std::string> out = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null",
                                  "-c", "diff.external=",       "-c", "submodule.recurse=false"};
  std::set<std::string> seen;
  for (const auto& raw : keys) {
    std::string key(base::TrimSpace(raw));
    if (key.empty() || !seen.insert(key).second) continue;
    auto first = key.find('.');
    auto last = key.rfind('.');
    if (first == std::string::npos) continue;
    std::string section = lower(key.substr(0, first));
    std::string name = lower(key.substr(last + 1));
    for (const auto& n : kNeutral) {
      if (n.section != section) continue;
      if (!n.name.empty() && n.name != name) continue;
      out.push_back("-c");
      out.push_back(key + "=" + std::string(n.value));
      break;
    }
  }
  return out;
}

base::Status CheckGitLink(std::string_view dir, std::string_view owner) {
  std::string link = base::filepath::Join(std::string(dir), ".git");
  auto st = base::Lstat(link);
  if (!st) return base::Ok();  // no .git here: git looks further up as usual
  if (S_ISLNK(st->mode)) return base::Fail("git: refusing a linked .git in " + base::Quote(dir));
  if (!S_ISREG(st->mode)) return base::Ok();
  auto text = base::ReadFile(link);
  if (!text) return base::Fail(base::Wrap(text.error(), "git: read .git file"));
  std::string_view body = base::TrimSpace(*text);
  if (!base::HasPrefix(body, "gitdir:"))
    return base::Fail("git: malformed .git file in " + base::Quote(dir));
  std::string target(base::TrimSpace(body.substr(7)));
  if (!base::filepath::IsAbs(target)) target = base::filepath::Join(std::string(dir), target);
  std::string bound = resolved(owner.empty() ? dir : owner);
  std::string where = resolved(target);
  if (!beneath(where, bound))
    return base::Fail("git: .git file in " + base::Quote(dir) + " points outside its repository");
  return base::Ok();
}

base::Result<std::string> Run(const base::Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args, const Options& opts) {
  if (base::TrimSpace(dir).empty()) return base::Fail("git: no folder given");
  TRY_STATUS(CheckGitLink(dir, opts.Owner));
  // The keys git will see in this folder (local, worktree and included files); reading them
  // starts no program.
  std::vector<std::string> keys;
  if (auto listed =
          runRaw(ctx, dir, {"-c", "core.fsmonitor=false", "config", "--name-only", "--list"});
      listed) {
    for (auto line : base::Split(*listed, "\n"))
      if (!base::TrimSpace(line).empty()) keys.emplace_back(line);
  } else if (ctx.Done()) {
    return std::unexpected(listed.error());
  }
  for (const auto& k : keys)
    if (base::EqualFold(k, "core.worktree"))
      return base::Fail("git: repository configuration in " + base::Quote(dir) +
                        " moves its work tree");
  std::vector<std::string> full = NeutralConfigArgs(keys);
  full.insert(full.end(), args.begin(), args.end());
  return runRaw(ctx, dir, std::move(full));
}

}  // namespace tessivane::gitexec
