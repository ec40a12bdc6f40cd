#include "internal/launch/deps.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/projecttoolchain/projecttoolchain.h"

namespace tessivane::launch {

namespace fp = base::filepath;

std::vector<std::string> Options::Environ() const {
  const auto* sys = Resolver().prober().system;
  return sys ? sys->Env().Environ() : std::vector<std::string>{};
}

std::string DependencyInstallError::Error() const {
  std::string text = "launch: dependency installation failed: ";
  text += Cause ? Cause->message() : "dependency installation exited unsuccessfully";
  if (!base::TrimSpace(Detail).empty()) text += "\n" + Detail;
  return text;
}

bool DependencyInstallError::ToolchainMissing() const {
  return Cause && base::Is(*Cause, base::ErrNotFound());
}

bool ToolchainMissing(const base::Error& err) {
  const auto* d = err.As<DependencyInstallError>();
  return d && d->ToolchainMissing();
}

namespace {

constexpr auto kFailureMemory = std::chrono::seconds(300);

base::Error installError(std::optional<base::Error> cause, std::string detail) {
  auto d = std::make_shared<DependencyInstallError>();
  d->Cause = std::move(cause);
  d->Detail = std::move(detail);
  std::string text = d->Error();
  std::vector<base::Error> parts;
  if (d->Cause) parts.push_back(*d->Cause);
  parts.push_back(base::Error::WithDetail(text, d));
  return base::WrapAs(base::Join(std::move(parts)), std::move(text));
}

struct InstallFailure {
  base::Error err;
  std::chrono::steady_clock::time_point when;
};

std::mutex g_failures_mu;
std::map<std::string, InstallFailure>& failures() {
  static auto* m = new std::map<std::string, InstallFailure>();
  return *m;
}

bool hasUsableNodeModules(const std::string& folder) {
  return base::IsDir(fp::Join(folder, "node_modules"));
}

base::Status ensureNodeDeps(const std::string& folder, bool without_lockfile, const Options& opts) {
  if (base::TrimSpace(folder).empty() || !base::Stat(fp::Join(folder, "package.json")))
    return base::Ok();
  auto cfg = projecttoolchain::DetectNode(folder);
  if (!cfg) return base::Fail(installError(cfg.error(), ""));
  if (detail::nodeModulesSatisfyPackageManifest(folder)) return base::Ok();

  auto argv = cfg->InstallCommand(without_lockfile);
  hostpath::Cmd cmd = opts.Resolver().Command(argv.front(), {argv.begin() + 1, argv.end()});
  cmd.dir = folder;
  cmd.env = opts.Environ();
  cmd.env.push_back("npm_config_fund=false");
  cmd.env.push_back("npm_config_audit=false");
  cmd.stdin_input = base::Input::Null();
  cmd.stderr_output = base::Output::ToStdout();
  opts.Resolver().PrepareProject(&cmd);

  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), opts.install_timeout);
  auto res = hostpath::Run(ctx, cmd);
  const bool timed_out = ctx.Err() && base::Is(*ctx.Err(), base::ContextDeadlineExceeded());
  cancel();

  std::string output;
  std::optional<base::Error> run_err;
  if (res) {
    output = res->out;
    if (auto st = res->ExitStatus(); !st) run_err = st.error();
  } else {
    run_err = res.error();
    if (const auto* partial = base::PartialResult(res.error())) {
      output = partial->out;
      if (auto st = partial->ExitStatus(); !st) run_err = st.error();
    }
  }
  if (!run_err && !timed_out) return base::Ok();
  base::Error cause = run_err ? *run_err : base::ContextDeadlineExceeded();
  if (timed_out && run_err) cause = base::Join({cause, base::ContextDeadlineExceeded()});
  return base::Fail(installError(cause, detail::tailBytes(output)));
}

}  // namespace

namespace detail {

bool nodeModulesSatisfyPackageManifest(const std::string& folder) {
  if (!hasUsableNodeModules(folder)) return false;
  auto text = base::ReadFile(fp::Join(folder, "package.json"));
  if (!text) return false;
  auto doc = base::DecodeStrict(*text);
  if (!doc) return false;
  if (doc->is_null()) return true;
  if (!doc->is_object()) return false;
  std::vector<std::string> names;
  for (const char* key : {"dependencies", "devDependencies"}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_object()) return false;
    for (const auto& [name, _] : it->items()) names.push_back(name);
  }
  for (const auto& name : names) {
    std::string clean = fp::Clean(name);
    if (clean == "." || clean == ".." || clean.starts_with("/") || clean.starts_with("../"))
      return false;
    if (!base::IsDir(fp::Join(folder, "node_modules", clean))) return false;
  }
  return true;
}

std::string tailBytes(std::string_view output) {
  auto lines = base::Split(base::TrimSpace(output), "\n");
  std::vector<std::string_view> kept;
  for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < 12; ++it)
    if (!base::TrimSpace(*it).empty()) kept.push_back(*it);
  std::reverse(kept.begin(), kept.end());
  return base::Join(kept, "\n");
}

std::optional<std::string> installAttemptKey(const std::string& folder) {
  if (!base::Stat(fp::Join(folder, "package.json"))) return std::nullopt;
  auto cfg = projecttoolchain::DetectNode(folder);
  if (!cfg) return std::nullopt;
  static constexpr const char* kInputs[] = {
      "package.json", "pnpm-lock.yaml",    "yarn.lock",           "bun.lock",
      "bun.lockb",    "package-lock.json", "npm-shrinkwrap.json", ".npmrc",
      ".nvmrc",       ".node-version",     ".yarnrc.yml"};
  base::Sha256Hasher h;
  const std::string nul(1, '\0');
  for (const std::string& dir : {folder, cfg->Root}) {
    for (const char* name : kInputs) {
      h.Update(dir).Update(nul).Update(name).Update(nul);
      h.Update(base::ReadFile(fp::Join(dir, name)).value_or("")).Update(nul);
    }
  }
  return folder + nul + h.FinalHex();
}

}  // namespace detail

base::Status EnsureNodeDeps(std::string_view folder, const Options& opts) {
  return ensureNodeDeps(std::string(folder), false, opts);
}

base::Status EnsureNodeDepsWithoutLockfile(std::string_view folder_view, const Options& opts) {
  const std::string folder(folder_view);
  auto key = detail::installAttemptKey(folder);
  if (!key) return ensureNodeDeps(folder, true, opts);
  {
    std::lock_guard lk(g_failures_mu);
    auto& m = failures();
    if (auto it = m.find(*key); it != m.end()) {
      if (std::chrono::steady_clock::now() - it->second.when > kFailureMemory) {
        m.erase(it);
      } else {
        return base::Fail(it->second.err);
      }
    }
  }
  auto st = ensureNodeDeps(folder, true, opts);
  std::lock_guard lk(g_failures_mu);
  if (!st && !ToolchainMissing(st.error())) {
    failures().insert_or_assign(*key, InstallFailure{st.error(), std::chrono::steady_clock::now()});
  } else {
    failures().erase(*key);
  }
  return st;
}

}  // namespace tessivane::launch
