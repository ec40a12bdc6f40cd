#include <sys/stat.h>

#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/hostexec/hostexec.h"

namespace tessivane::hostexec {

namespace fp = base::filepath;
using base::Error;

namespace {

constexpr std::string_view kXcodebuildPath = "/usr/bin/xcodebuild";

const std::set<std::string, std::less<>>& deniedBasenames() {
  static const auto* names = new std::set<std::string, std::less<>>{
      "bash",       "sh",      "zsh",  "dash",  "fish",     "ksh",       "osascript",
      "osacompile", "open",    "sudo", "login", "security", "launchctl", "xcrun",
      "python",     "python3", "perl", "ruby",  "node",     "osascript3"};
  return *names;
}

bool denied(std::string_view path) {
  return deniedBasenames().contains(base::ToLower(fp::Base(path)));
}

Error deny(std::string_view what) {
  return base::WrapAs(ErrDenied(), ErrDenied().message() + ": " + std::string(what));
}

bool builtinDisabled(const Config& cfg, std::string_view id) {
  for (const auto& d : cfg.DisabledBuiltins)
    if (base::TrimSpace(d) == id) return true;
  return false;
}

// An executable regular file: exists (following links), not a folder, some execute bit set.
bool executableRegular(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The absolute, cleaned path with every link resolved; for a path that does not exist yet, its
// deepest existing folder is resolved and the rest appended. Null when an existing element
// cannot be resolved (a dangling link, for instance), since nobody can tell where it leads.
std::optional<std::string> resolveExisting(const std::string& abs) {
  std::string cur = abs;
  std::string rest;
  for (;;) {
    if (auto r = fp::EvalSymlinks(cur)) return rest.empty() ? *r : fp::Join(*r, rest);
    if (base::Lstat(cur)) return std::nullopt;
    std::string parent = fp::Dir(cur);
    if (parent == cur) return std::nullopt;
    rest = rest.empty() ? fp::Base(cur) : fp::Join(fp::Base(cur), rest);
    cur = parent;
  }
}

}  // namespace

const Error& ErrDenied() {
  static const Error* e = new Error(Error::Sentinel("hostexec: executable is not allowlisted"));
  return *e;
}

base::OrderedJson Tool::ToJSON() const {
  base::Obj o;
  o.Field("id", ID).Field("label", Label).Field("path", Path).Field("enabled", Enabled);
  o.FieldOmitEmpty("builtin", Builtin).FieldOmitEmpty("stateDirs", StateDirs);
  return std::move(o).Build();
}

base::Result<Tool> Tool::FromJSON(const base::Json& j) {
  if (!j.is_object()) return base::Fail("json: tool is not an object");
  Tool t;
  for (auto [key, out] : {std::pair{"id", &t.ID}, {"label", &t.Label}, {"path", &t.Path}}) {
    ASSIGN_OR_RETURN(auto v, base::GetString(j, key));
    *out = v.value_or("");
  }
  ASSIGN_OR_RETURN(auto enabled, base::GetBool(j, "enabled"));
  t.Enabled = enabled.value_or(false);
  ASSIGN_OR_RETURN(auto builtin, base::GetBool(j, "builtin"));
  t.Builtin = builtin.value_or(false);
  ASSIGN_OR_RETURN(t.StateDirs, base::GetStringList(j, "stateDirs"));
  return t;
}

namespace detail {

std::string sanitizeToolID(std::string_view text) {
  std::string out;
  for (char c : base::ToLower(base::TrimSpace(text))) {
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

bool pathUnder(std::string_view folder, std::string_view path) {
  auto rel = fp::Rel(folder, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

}  // namespace detail

Config NormalizeConfig(Config cfg) {
  std::vector<Tool> kept;
  std::set<std::string> taken;
  for (const auto& t : cfg.CustomTools) {
    std::string id = detail::sanitizeToolID(t.ID);
    if (id.empty()) id = detail::sanitizeToolID(fp::Base(base::TrimSpace(t.Path)));
    if (id.empty() || id == "xcodebuild" || id == "simctl" || taken.contains(id)) continue;
    std::string path(base::TrimSpace(t.Path));
    if (!path.starts_with("/") || denied(path)) continue;
    Tool n;
    n.ID = id;
    std::string label(base::TrimSpace(t.Label));
    n.Label = label.empty() ? id : label;
    n.Path = path;
    n.Enabled = t.Enabled;
    taken.insert(id);
    kept.push_back(std::move(n));
  }
  cfg.CustomTools = std::move(kept);
  return cfg;
}

base::Result<std::string> ValidatePath(std::string_view path_in, std::string_view worktree) {
  std::string path(base::TrimSpace(path_in));
  if (!path.starts_with("/")) return base::Fail(deny("path must be absolute"));
  if (denied(path)) return base::Fail(deny(fp::Base(path)));
  auto resolved = fp::EvalSymlinks(path);
  if (!resolved) return base::Fail(deny(resolved.error().message()));
  auto abs = fp::Abs(*resolved);
  if (!abs) return base::Fail(deny(abs.error().message()));
  if (denied(*abs)) return base::Fail(deny(fp::Base(*abs)));
  auto info = base::Stat(*abs);
  if (!info) return base::Fail(deny(info.error().message()));
  if (info->is_dir || !info->is_regular || (info->mode & 0111) == 0)
    return base::Fail(deny("not an executable file"));
  if (!worktree.empty()) {
    if (auto wt_abs = fp::Abs(worktree)) {
      if (auto wt = fp::EvalSymlinks(*wt_abs); wt && detail::pathUnder(*wt, *abs))
        return base::Fail(deny("binaries inside the agent worktree are not allowed"));
    }
  }
  return *abs;
}

std::string ResolveSimctlPath() {
  using namespace std::chrono_literals;
  base::Command cmd;
  cmd.path = "/usr/bin/xcrun";
  cmd.args = {"--find", "simctl"};
  cmd.stderr_output = base::Output::Discard();
  if (executableRegular(cmd.path)) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto res = base::Run(ctx, cmd);
    cancel();
    if (res && res->Success()) {
      std::string out(base::TrimSpace(res->out));
      if (out.starts_with("/") && !denied(out)) return out;
    }
  }
  for (const char* candidate : {"/Applications/Xcode.app/Contents/Developer/usr/bin/simctl",
                                "/Library/Developer/CommandLineTools/usr/bin/simctl"}) {
    if (executableRegular(candidate)) return candidate;
  }
  return {};
}

std::vector<Tool> Resolve(const Config& cfg_in, std::string_view worktree) {
  Config cfg = NormalizeConfig(cfg_in);
  std::vector<Tool> tools;
  if (!builtinDisabled(cfg, "xcodebuild")) {
    if (auto p = ValidatePath(kXcodebuildPath, worktree))
      tools.push_back(Tool{"xcodebuild", "xcodebuild", *p, true, true, {}});
  }
  if (!builtinDisabled(cfg, "simctl")) {
    if (std::string simctl = ResolveSimctlPath(); !simctl.empty()) {
      if (auto p = ValidatePath(simctl, worktree))
        tools.push_back(Tool{"simctl", "simctl", *p, true, true, {}});
    }
  }
  for (const auto& t : cfg.CustomTools) {
    if (!t.Enabled) continue;
    auto p = ValidatePath(t.Path, worktree);
    if (!p) continue;
    Tool r = t;
    r.Path = *p;
    tools.push_back(std::move(r));
  }
  return tools;
}

base::Result<Tool> Lookup(const Config& cfg, std::string_view worktree, std::string_view name) {
  std::string id = detail::sanitizeToolID(name);
  for (auto& t : Resolve(cfg, worktree))
    if (t.ID == id) return t;
  return base::Fail(deny(id));
}

base::Status ValidateArgv(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Fail("hostexec: argv is required");
  for (const auto& arg : argv) {
    if (arg.find('\0') != std::string::npos)
      return base::Fail("hostexec: argv must not contain NUL");
    std::string_view rest = arg;
    while (!rest.empty()) {
      auto [r, width] = base::DecodeRune(rest);
      if (r == base::kRuneError) return base::Fail("hostexec: argv must be valid UTF-8");
      rest.remove_prefix(width);
    }
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> XcodeArgv(std::string_view action, std::string_view scheme,
                                                 std::string_view destination,
                                                 std::string_view configuration,
                                                 std::string_view sdk,
                                                 std::string_view derived_data) {
  std::vector<std::string> argv;
  auto pair = [&](const char* flag, std::string_view value) {
    if (!value.empty()) {
      argv.emplace_back(flag);
      argv.emplace_back(value);
    }
  };
  if (action == "list") {
    argv = {"-list", "-json"};
    pair("-derivedDataPath", derived_data);
    return argv;
  }
  if (action == "build" || action == "test") {
    if (base::TrimSpace(scheme).empty()) return base::Fail("hostexec: scheme is required");
    pair("-scheme", scheme);
    pair("-destination", destination);
    pair("-configuration", configuration);
    pair("-sdk", sdk);
    pair("-derivedDataPath", derived_data);
    argv.emplace_back(action);
    return argv;
  }
  return base::Fail("hostexec: unknown xcode action " + base::Quote(action));
}

base::Result<std::vector<std::string>> SimctlArgv(std::string_view action, std::string_view device,
                                                  std::string_view app_or_path) {
  const bool has_device = !base::TrimSpace(device).empty();
  const bool has_third = !base::TrimSpace(app_or_path).empty();
  if (action == "list") return std::vector<std::string>{"list", "devices", "-j"};
  if (action == "boot" || action == "shutdown") {
    if (!has_device) return base::Fail("hostexec: device is required");
    return std::vector<std::string>{std::string(action), std::string(device)};
  }
  if (action == "install" || action == "launch") {
    if (!has_device || !has_third) return base::Fail("hostexec: device and app are required");
    return std::vector<std::string>{std::string(action), std::string(device),
                                    std::string(app_or_path)};
  }
  if (action == "screenshot") {
    if (!has_device || !has_third)
      return base::Fail("hostexec: device and output path are required");
    return std::vector<std::string>{"io", std::string(device), "screenshot",
                                    std::string(app_or_path)};
  }
  return base::Fail("hostexec: unknown sim action " + base::Quote(action));
}

bool AppPathAllowed(std::string_view path_in, std::string_view worktree,
                    std::string_view derived_data) {
  std::string_view trimmed = base::TrimSpace(path_in);
  if (trimmed.empty() || !trimmed.starts_with("/")) return false;
  auto abs = fp::Abs(path_in);
  if (!abs) return false;
  // Links are followed on every side, so a link inside the worktree that leads elsewhere does
  // not count as inside.
  auto path = resolveExisting(*abs);
  if (!path) return false;
  auto inside = [&](std::string_view folder) {
    auto folder_abs = fp::Abs(folder);
    if (!folder_abs) return false;
    auto resolved = resolveExisting(*folder_abs);
    return resolved && detail::pathUnder(*resolved, *path);
  };
  if (!worktree.empty()) {
    if (inside(worktree)) return true;
  }
  if (!derived_data.empty()) return inside(derived_data);
  return false;
}

std::string DerivedDataDir(std::string_view app_data_dir, std::string_view run_id) {
  return fp::Join(app_data_dir, "hostexec", run_id);
}

}  // namespace tessivane::hostexec
