#include "internal/hostpath/hostpath.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::hostpath {

namespace fp = base::filepath;

namespace {

constexpr std::string_view kProcessOnlyVar = "TESSIVANE_HOSTPATH_PROCESS_ONLY";
constexpr std::string_view kDisableLoginShellVar = "TESSIVANE_DISABLE_LOGIN_SHELL_PATH";
constexpr std::string_view kStartMarker = "__TESSIVANE_PATH_START__";
constexpr std::string_view kEndMarker = "__TESSIVANE_PATH_END__";
constexpr std::string_view kMarkerScript =
    R"(printf '%s%s%s\n' __TESSIVANE_PATH_START__ "$PATH" __TESSIVANE_PATH_END__)";

// The value of the last "PATH=" entry, or "".
std::string pathOf(const std::vector<std::string>& env) {
  std::string value;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) value = e.substr(5);
  return value;
}

#if defined(__APPLE__)
constexpr std::string_view kBuildOS = "darwin";
#else
constexpr std::string_view kBuildOS = "linux";
#endif

}  // namespace

// ---- command record ----

base::Command Cmd::ToCommand() const {
  base::Command c;
  c.path = path;
  if (!args.empty()) {
    c.arg0 = args.front();
    c.args.assign(args.begin() + 1, args.end());
  }
  c.dir = dir;
  if (!env.empty()) c.env = env;
  c.stdin_input = stdin_input;
  c.stdout_output = stdout_output;
  c.stderr_output = stderr_output;
  c.own_process_group = own_process_group;
  c.wait_delay = wait_delay;
  c.kill_group_on_exit = kill_group_on_exit;
  return c;
}

namespace {

Cmd commandOn(std::optional<std::string> path_list, std::string name,
              std::vector<std::string> args) {
  Cmd cmd;
  cmd.args.push_back(name);
  cmd.args.insert(cmd.args.end(), std::make_move_iterator(args.begin()),
                  std::make_move_iterator(args.end()));
  if (name.find('/') != std::string::npos) {
    cmd.path = std::move(name);
  } else if (auto found = path_list ? base::LookPath(name, *path_list) : base::LookPath(name)) {
    cmd.path = *found;
  } else {
    cmd.path = std::move(name);
    cmd.err = found.error();
  }
  return cmd;
}

}  // namespace

Cmd Command(std::string name, std::vector<std::string> args) {
  return commandOn(std::nullopt, std::move(name), std::move(args));
}

Cmd Resolver::Command(std::string name, std::vector<std::string> args) const {
  return commandOn(prober_.Getenv("PATH"), std::move(name), std::move(args));
}

base::Result<base::ProcessResult> Run(const base::Context& ctx, const Cmd& cmd) {
  if (cmd.err) return base::Fail(*cmd.err);
  return base::Run(ctx, cmd.ToCommand());
}

base::Result<base::Process> Start(const base::Context& ctx, const Cmd& cmd) {
  if (cmd.err) return base::Fail(*cmd.err);
  return base::Process::Start(ctx, cmd.ToCommand());
}

// ---- prober ----

std::string Prober::Getenv(std::string_view key) const {
  return system ? system->Env().Getenv(key) : std::string();
}

std::string Prober::Home() const {
  if (!system) return {};
  auto home = system->HomeDir();
  return home ? *home : std::string();
}

Prober SystemProber() {
  Prober p;
  p.system = &base::RealSystem::Get();
  p.goos = std::string(kBuildOS);
  p.is_executable_file = detail::executableFile;
  p.is_dir = [](const std::string& path) { return base::IsDir(path); };
  p.list_subdirs = [](const std::string& dir) -> base::Result<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
    std::vector<std::string> names;
    for (const auto& e : entries)
      if (e.is_dir) names.push_back(e.name);
    return names;
  };
  p.login_shell_path = [] {
    const auto& env = base::RealSystem::Get().Env();
    return detail::loginShellPATH(env, detail::userLoginShell(env));
  };
  return p;
}

// ---- effective PATH ----

namespace detail {

std::vector<std::string> splitPath(std::string_view value) {
  std::vector<std::string> out;
  if (base::TrimSpace(value).empty()) return out;
  for (auto part : base::Split(value, ":")) out.emplace_back(part);
  return out;
}

bool executableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

int compareVersions(std::string_view a, std::string_view b) {
  std::string_view ta = base::TrimPrefix(a, "v");
  std::string_view tb = base::TrimPrefix(b, "v");
  auto pa = base::Split(ta, ".");
  auto pb = base::Split(tb, ".");
  auto num = [](const std::vector<std::string_view>& parts, size_t i) -> long long {
    if (i >= parts.size()) return 0;
    long long v = 0;
    auto s = parts[i];
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return 0;
    return v;
  };
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = num(pa, i), y = num(pb, i);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string newestVersionedBin(const Prober& prober, const std::string& base,
                               std::string_view rest) {
  if (base.empty()) return {};
  auto names = prober.list_subdirs(base);
  if (!names || names->empty()) return {};
  auto best = std::max_element(names->begin(), names->end(), [](const auto& x, const auto& y) {
    return compareVersions(x, y) < 0;
  });
  // max_element keeps the first of equals; the stable ascending sort of the original takes the
  // last, so prefer a later equal element.
  for (auto it = best; it != names->end(); ++it)
    if (compareVersions(*it, *best) == 0) best = it;
  return fp::Join(base, *best, rest);
}

std::vector<std::string> wellKnownDirs(const Prober& prober) {
  const std::string home = prober.Home();
  auto h = [&](std::string_view rel) { return home.empty() ? std::string() : fp::Join(home, rel); };
  std::vector<std::string> dirs = {
      h(".local/bin"), h("bin"),        h(".volta/bin"), h("Library/pnpm"), h(".bun/bin"),
      h(".yarn/bin"),  h(".cargo/bin"), h("go/bin"),     h(".deno/bin"),
  };
  dirs.push_back(newestVersionedBin(prober, h(".nvm/versions/node"), "bin"));
  dirs.push_back(newestVersionedBin(prober, h(".fnm/node-versions"), "installation/bin"));
  dirs.push_back(newestVersionedBin(prober, h(".asdf/installs/nodejs"), "bin"));
  if (prober.goos == "darwin") {
    for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                          "/usr/local/sbin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      dirs.emplace_back(d);
  } else if (prober.goos != "windows") {
    for (const char* d : {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/local/sbin",
                          "/usr/bin", "/bin", "/usr/sbin", "/sbin"})
      dirs.emplace_back(d);
  }
  return dirs;
}

std::string compute(const Prober& prober) {
  const std::string process_path = prober.Getenv("PATH");
  if (base::TrimSpace(prober.Getenv(kProcessOnlyVar)) == "1") return process_path;
  std::vector<std::string> result;
  std::set<std::string> seen;
  auto merge = [&](const std::vector<std::string>& source) {
    for (const auto& raw : source) {
      std::string_view trimmed = base::TrimSpace(raw);
      if (trimmed.empty()) continue;
      std::string dir = fp::Clean(trimmed);
      if (seen.contains(dir)) continue;
      if (!prober.is_dir(dir)) continue;
      seen.insert(dir);
      result.push_back(dir);
    }
  };
  merge(splitPath(process_path));
  if (prober.login_shell_path) merge(splitPath(prober.login_shell_path()));
  merge(wellKnownDirs(prober));
  return base::Join(result, ":");
}

std::string extractMarkedPATH(std::string_view output) {
  auto start = output.find(kStartMarker);
  if (start == std::string_view::npos) return {};
  output.remove_prefix(start + kStartMarker.size());
  auto end = output.find(kEndMarker);
  if (end == std::string_view::npos) return {};
  return std::string(base::TrimSpace(output.substr(0, end)));
}

std::string userLoginShell(const base::Environment& env) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_shell) {
    std::string_view shell = base::TrimSpace(found->pw_shell);
    if (!shell.empty()) return std::string(shell);
  }
  std::string shell(base::TrimSpace(env.Getenv("SHELL")));
  return shell.empty() ? "/bin/zsh" : shell;
}

std::string loginShellPATH(const base::Environment& env, const std::string& shell) {
  using namespace std::chrono_literals;
  if (base::TrimSpace(env.Getenv(kDisableLoginShellVar)) == "1") return {};
  if (!executableFile(shell)) return {};
  base::Command cmd;
  cmd.path = shell;
  cmd.args = {"-l", "-i", "-c", std::string(kMarkerScript)};
  cmd.stdin_input = base::Input::Null();
  cmd.stderr_output = base::Output::Discard();
  cmd.wait_delay = 1s;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 5s);
  auto res = base::Run(ctx, cmd);
  cancel();
  std::string out;
  if (res) {
    out = res->out;
  } else if (const auto* partial = base::PartialResult(res.error())) {
    out = partial->out;
  }
  const bool ok = res && res->Success();
  if (!ok && out.empty()) return {};
  return extractMarkedPATH(out);
}

base::Result<std::string> lookPathIn(std::string_view name, std::string_view path_list) {
  if (base::TrimSpace(name).empty()) return base::Fail(base::ErrNotFound());
  if (name.find('/') != std::string_view::npos) {
    if (executableFile(std::string(name))) return std::string(name);
    return base::Fail(base::ErrNotFound());
  }
  for (const auto& dir : splitPath(path_list)) {
    std::string candidate = dir.empty() ? std::string(name) : fp::Join(dir, name);
    if (executableFile(candidate)) return candidate;
  }
  return base::Fail(base::ErrNotFound());
}

}  // namespace detail

// ---- Resolver ----

Resolver& Resolver::Default() {
  static Resolver* r = new Resolver(SystemProber());
  return *r;
}

std::string Resolver::PATH() {
  std::lock_guard lk(mu_);
  std::string key = prober_.Getenv("PATH");
  key.push_back('\0');
  key += prober_.Getenv(kProcessOnlyVar);
  if (filled_ && key == key_) return value_;
  value_ = detail::compute(prober_);
  key_ = std::move(key);
  filled_ = true;
  return value_;
}

base::Result<std::string> Resolver::LookPath(std::string_view name) {
  return detail::lookPathIn(name, PATH());
}

std::vector<std::string> Resolver::Env(std::vector<std::string> env) {
  const std::string entry = "PATH=" + PATH();
  for (auto& e : env) {
    if (e.starts_with("PATH=")) {
      e = entry;
      return env;
    }
  }
  env.push_back(entry);
  return env;
}

std::vector<std::string> Resolver::Environ() {
  std::vector<std::string> env;
  if (prober_.system) env = prober_.system->Env().Environ();
  return Env(std::move(env));
}

std::vector<std::string> Resolver::EnsureToolsOnPath(std::vector<std::string> env,
                                                     const std::vector<std::string>& tools) {
  const std::string current = pathOf(env);
  std::set<std::string> seen;
  for (const auto& el : detail::splitPath(current)) seen.insert(fp::Clean(el));
  std::vector<std::string> additions;
  for (const auto& tool : tools) {
    if (detail::lookPathIn(tool, current)) continue;
    auto found = LookPath(tool);
    if (!found) continue;
    std::string dir = fp::Dir(*found);
    if (seen.insert(dir).second) additions.push_back(dir);
  }
  if (additions.empty()) return env;
  std::string joined = base::Join(additions, ":");
  std::string value = current.empty() ? joined : current + ":" + joined;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with("PATH=")) {
      *it = "PATH=" + value;
      return env;
    }
  }
  env.push_back("PATH=" + value);
  return env;
}

Cmd* Resolver::Prepare(Cmd* cmd) {
  if (!cmd) return nullptr;
  cmd->env = cmd->env.empty() ? Environ() : Env(std::move(cmd->env));
  if (!cmd->args.empty()) {
    if (cmd->path.starts_with("/") && detail::executableFile(cmd->path)) {
      if (cmd->err && base::Is(*cmd->err, base::ErrNotFound())) cmd->err.reset();
    } else if (auto found = LookPath(cmd->args.front())) {
      cmd->path = *found;
      cmd->err.reset();
    }
  }
  return cmd;
}

std::string PATH() {
  return Resolver::Default().PATH();
}
base::Result<std::string> LookPath(std::string_view name) {
  return Resolver::Default().LookPath(name);
}
std::vector<std::string> Env(std::vector<std::string> env) {
  return Resolver::Default().Env(std::move(env));
}
std::vector<std::string> Environ() {
  return Resolver::Default().Environ();
}
std::vector<std::string> EnsureToolsOnPath(std::vector<std::string> env,
                                           const std::vector<std::string>& tools) {
  return Resolver::Default().EnsureToolsOnPath(std::move(env), tools);
}
Cmd* Prepare(Cmd* cmd) {
  return Resolver::Default().Prepare(cmd);
}
Cmd* PrepareProject(Cmd* cmd) {
  return Resolver::Default().PrepareProject(cmd);
}

}  // namespace tessivane::hostpath
