// The project command environment: a command run inside a project gets the Node version and the
// package-manager version the project pins, or a pending error naming the requirement.
#include <algorithm>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/hostpath/hostpath.h"
#include "internal/projecttoolchain/projecttoolchain.h"

namespace tessivane::hostpath {

namespace fp = base::filepath;
namespace ptc = projecttoolchain;

namespace {

std::string pathOf(const std::vector<std::string>& env) {
  std::string value;
  for (const auto& e : env)
    if (e.starts_with("PATH=")) value = e.substr(5);
  return value;
}

bool dependsOnNode(const Cmd& cmd, const std::string& name) {
  static constexpr std::string_view kNodeTools[] = {"sh",   "tsc",  "zsh",  "vite", "task",
                                                    "next", "make", "bash", "jest", "vitest"};
  if (!ptc::ManagerName(name).empty() || name == "node") return true;
  if (std::find(std::begin(kNodeTools), std::end(kNodeTools), name) != std::end(kNodeTools))
    return true;
  return cmd.path.find("node_modules") != std::string::npos;
}

// The refusal texts wrap the not-found error so a wrong version classifies as a missing tool.
base::Error notFoundBecause(std::string_view why) {
  return base::WrapAs(base::ErrNotFound(), base::ErrNotFound().message() + ": " + std::string(why));
}

}  // namespace

namespace detail {

bool nodeVersionMatches(std::string_view found, std::string_view wanted) {
  found = base::TrimPrefix(found, "v");
  wanted = base::TrimPrefix(wanted, "v");
  if (found == wanted) return true;
  return found.size() > wanted.size() && found.starts_with(wanted) && found[wanted.size()] == '.';
}

bool isVersionName(std::string_view s) {
  s = base::TrimPrefix(s, "v");
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == s.size()) return parts <= 3;
    if (s[i] != '.') return false;
    ++i;
  }
}

std::string projectNodeBin(const Prober& prober, std::string_view wanted) {
  const std::string home = prober.Home();
  // Home-relative roots are skipped when the home folder is unknown, never read relative to the
  // working folder.
  auto homeJoin = [&](std::string_view rel) {
    return home.empty() ? std::string() : fp::Join(home, rel);
  };
  auto under = [&](std::string_view env_var, std::string_view home_rel, std::string_view rest) {
    std::string base = prober.Getenv(env_var);
    if (base.empty()) base = homeJoin(home_rel);
    return base.empty() ? std::string() : fp::Join(base, rest);
  };
  struct Root {
    std::string dir;
    std::string inside;
  };
  const Root roots[] = {
      {under("NVM_DIR", ".nvm", "versions/node"), "bin"},
      {under("VOLTA_HOME", ".volta", "tools/image/node"), "bin"},
      {homeJoin(".fnm/node-versions"), "installation/bin"},
      {homeJoin(".asdf/installs/nodejs"), "bin"},
  };
  for (const auto& root : roots) {
    if (root.dir.empty()) continue;
    auto entries = base::ReadDir(root.dir);
    if (!entries) continue;
    std::vector<std::string> names;
    for (const auto& e : *entries)
      if (e.is_dir && isVersionName(e.name) && nodeVersionMatches(e.name, wanted))
        names.push_back(e.name);
    std::stable_sort(names.begin(), names.end(),
                     [](const auto& a, const auto& b) { return compareVersions(a, b) > 0; });
    for (const auto& name : names) {
      std::string bin = fp::Join(root.dir, name, root.inside);
      if (executableFile(fp::Join(bin, "node"))) return bin;
    }
  }
  return {};
}

std::vector<std::string> prependProjectPath(const std::vector<std::string>& env,
                                            std::string_view folder) {
  std::vector<std::string> out;
  for (const auto& e : env)
    if (!e.starts_with("PATH=")) out.push_back(e);
  out.push_back("PATH=" + std::string(folder) + ":" + pathOf(env));
  return out;
}

std::pair<std::string, std::optional<base::Error>> toolVersion(
    const std::string& program, const std::string& dir, const std::vector<std::string>& env) {
  using namespace std::chrono_literals;
  base::Command cmd;
  cmd.path = program;
  cmd.args = {"--version"};
  cmd.dir = dir;
  if (!env.empty()) cmd.env = env;
  cmd.stderr_output = base::Output::Discard();
  cmd.wait_delay = 1s;
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
  auto res = base::Run(ctx, cmd);
  cancel();
  if (!res) {
    std::string out;
    if (const auto* partial = base::PartialResult(res.error())) out = partial->out;
    return {std::string(base::TrimSpace(out)), res.error()};
  }
  std::string out(base::TrimSpace(res->out));
  if (auto st = res->ExitStatus(); !st) return {out, st.error()};
  return {out, std::nullopt};
}

}  // namespace detail

Cmd* Resolver::PrepareProject(Cmd* cmd) {
  if (!cmd) return nullptr;
  Prepare(cmd);
  if (cmd->dir.empty() || cmd->args.empty()) return cmd;
  const std::string name = cmd->args.front();

  // Node selection.
  auto [wanted, source] = ptc::NodeRuntime(cmd->dir);
  const bool applies = dependsOnNode(*cmd, name) &&
                       !(name == "pnpm" && source == ".npmrc:use-node-version") &&
                       detail::isVersionName(wanted);
  if (applies) {
    std::string bin = detail::projectNodeBin(prober_, wanted);
    if (!bin.empty()) {
      cmd->env = detail::prependProjectPath(cmd->env, bin);
      if (name == "node") {
        if (auto node = detail::lookPathIn("node", pathOf(cmd->env))) {
          cmd->path = *node;
          cmd->err.reset();
        } else {
          cmd->err = node.error();
        }
      }
    } else if (auto node = detail::lookPathIn("node", pathOf(cmd->env))) {
      auto [found, err] = detail::toolVersion(*node, cmd->dir, cmd->env);
      if (!err && !detail::nodeVersionMatches(found, wanted)) {
        cmd->err = notFoundBecause("project requires Node " + wanted + " (" + source + "), found " +
                                   found +
                                   "; select/install it with nvm or the project's version manager");
        return cmd;
      }
    }
  }

  // Package-manager routing.
  if (name != ptc::ManagerName(name)) return cmd;
  auto cfg = ptc::DetectNode(cmd->dir);
  if (!cfg) {
    cmd->err = cfg.error();
    return cmd;
  }
  if (cfg->Manager != name || (cfg->Version.empty() && !cmd->err)) return cmd;
  const std::string env_path = pathOf(cmd->env);
  if (name != "bun") {
    if (auto corepack = detail::lookPathIn("corepack", env_path)) {
      std::vector<std::string> args{*corepack,
                                    cfg->Version.empty() ? name : name + "@" + cfg->Version};
      args.insert(args.end(), cmd->args.begin() + 1, cmd->args.end());
      cmd->path = *corepack;
      cmd->args = std::move(args);
      cmd->err.reset();
      return cmd;
    }
  }
  if (!cfg->Version.empty()) {
    auto program = detail::lookPathIn(name, env_path);
    if (!program) {
      cmd->err = base::ErrNotFound();
      return cmd;
    }
    auto [found, err] = detail::toolVersion(*program, cmd->dir, cmd->env);
    std::string_view declared = cfg->Version;
    declared = declared.substr(0, declared.find("+sha"));
    if (!err && base::TrimPrefix(found, "v") == declared) {
      cmd->path = *program;
      cmd->err.reset();
      return cmd;
    }
    cmd->err = notFoundBecause("project requires " + name + "@" + cfg->Version + " (" +
                               cfg->Source + "); use Corepack or install that version (detected " +
                               base::Quote(found) + ")");
  }
  return cmd;
}

}  // namespace tessivane::hostpath
