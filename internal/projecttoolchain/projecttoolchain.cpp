#include "internal/projecttoolchain/projecttoolchain.h"

#include <re2/re2.h>

#include <array>
#include <optional>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::projecttoolchain {

namespace fp = base::filepath;
using base::Error;
using base::Json;

namespace {

struct LockfileRow {
  std::string_view name;
  std::string_view manager;
};

constexpr std::array<LockfileRow, 6> kLockfiles = {{
    {"pnpm-lock.yaml", "pnpm"},
    {"yarn.lock", "yarn"},
    {"bun.lock", "bun"},
    {"bun.lockb", "bun"},
    {"npm-shrinkwrap.json", "npm"},
    {"package-lock.json", "npm"},
}};

bool exists(std::string_view dir, std::string_view name) {
  return base::Stat(fp::Join(dir, name)).has_value();
}

// The fields of package.json this package reads.
struct Manifest {
  std::string package_manager;
  std::optional<Json> dev_engines_package_manager;  // kept undecoded
  std::string volta_node;
};

const char* jsonKind(const Json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return "null";
}

Error typeError(const Json& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(jsonKind(v)) + " into Go struct field " +
               std::string(field) + " of type " + std::string(type));
}

// Reads a string member: missing or null is empty; another kind is a type error.
base::Result<std::string> stringField(const Json& obj, const char* key, std::string_view field) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(typeError(*it, field, "string"));
  return it->get<std::string>();
}

base::Result<Manifest> decodeManifest(std::string_view text) {
  ASSIGN_OR_RETURN(Json doc, base::DecodeStrict(text));
  Manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object())
    return base::Fail(Error("json: cannot unmarshal " + std::string(jsonKind(doc)) +
                            " into Go value of type projecttoolchain.packageJSON"));
  ASSIGN_OR_RETURN(m.package_manager,
                   stringField(doc, "packageManager", "packageJSON.packageManager"));
  if (auto it = doc.find("devEngines"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(typeError(*it, "packageJSON.devEngines", "struct"));
    if (auto pm = it->find("packageManager"); pm != it->end()) m.dev_engines_package_manager = *pm;
  }
  if (auto it = doc.find("volta"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(typeError(*it, "packageJSON.volta", "struct"));
    ASSIGN_OR_RETURN(m.volta_node, stringField(*it, "node", "packageJSON.volta.node"));
  }
  return m;
}

bool hasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string afterAt(std::string_view decl) {
  auto at = decl.find('@');
  return at == std::string_view::npos ? std::string() : std::string(decl.substr(at + 1));
}

}  // namespace

namespace detail {

std::vector<std::string> projectDirs(std::string_view folder) {
  std::vector<std::string> dirs;
  if (base::TrimSpace(folder).empty()) return dirs;
  auto abs = fp::Abs(folder);
  if (!abs) return dirs;
  std::string dir = *abs;
  for (;;) {
    dirs.push_back(dir);
    if (exists(dir, ".git")) break;
    std::string parent = fp::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return dirs;
}

bool modernYarn(const NodeConfig& cfg) {
  if (cfg.Version.empty() || cfg.Version.starts_with("1.")) return exists(cfg.Root, ".yarnrc.yml");
  return true;
}

}  // namespace detail

std::string ManagerName(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  v = v.substr(0, v.find('@'));
  if (v == "bun" || v == "npm" || v == "pnpm" || v == "yarn") return std::string(v);
  return {};
}

NodeConfig DefaultNodeConfig(std::string_view folder) {
  return NodeConfig{"npm", "", "package.json", std::string(folder), ""};
}

base::Result<NodeConfig> DetectNode(std::string_view folder) {
  std::vector<NodeConfig> candidates;
  const auto dirs = detail::projectDirs(folder);
  for (size_t i = 0; i < dirs.size(); ++i) {
    const std::string& dir = dirs[i];
    const std::string pkg_path = fp::Join(dir, "package.json");
    bool has_pkg = false;
    auto text = base::ReadFile(pkg_path);
    if (!text) {
      if (!base::IsNotExist(text.error())) return base::Fail(text.error());
    } else {
      has_pkg = true;
      auto manifest = decodeManifest(*text);
      if (!manifest) return base::Fail(base::Wrap(manifest.error(), "read " + pkg_path));
      std::string decl(base::TrimSpace(manifest->package_manager));
      std::string source = "package.json:packageManager";
      if (decl.empty() && manifest->dev_engines_package_manager) {
        const Json& raw = *manifest->dev_engines_package_manager;
        std::string name, version;
        base::Status st;
        if (!raw.is_null()) {
          if (!raw.is_object()) {
            st = base::Fail(typeError(raw, "devEnginesPackageManager", "struct"));
          } else if (auto n = stringField(raw, "name", "devEnginesPackageManager.name"); !n) {
            st = base::Fail(n.error());
          } else if (auto v = stringField(raw, "version", "devEnginesPackageManager.version"); !v) {
            st = base::Fail(v.error());
          } else {
            name = *n;
            version = *v;
          }
        }
        if (!st)
          return base::Fail(
              base::Wrap(st.error(), "cannot select a package manager from devEngines in " + dir +
                                         "; declare packageManager in package.json"));
        if (!name.empty()) {
          decl = version.empty() ? name : name + "@" + version;
          source = "package.json:devEngines.packageManager";
        }
      }
      if (!decl.empty()) {
        std::string manager = ManagerName(decl);
        if (manager.empty() || hasLineBreakOrNul(decl))
          return base::Fail("unsupported package manager " + base::Quote(decl) + " in " + dir);
        NodeConfig cfg{manager, afterAt(decl), source, dir, ""};
        for (const auto& row : kLockfiles) {
          if (row.manager == manager && exists(dir, row.name)) {
            cfg.Lockfile = std::string(row.name);
            break;
          }
        }
        return cfg;
      }
    }
    if (candidates.empty() && (i == 0 || has_pkg || exists(dir, "pnpm-workspace.yaml"))) {
      for (const auto& row : kLockfiles) {
        if (!exists(dir, row.name)) continue;
        bool taken = false;
        for (const auto& c : candidates) taken = taken || c.Manager == row.manager;
        if (!taken)
          candidates.push_back(NodeConfig{std::string(row.manager), "", std::string(row.name), dir,
                                          std::string(row.name)});
      }
    }
  }
  if (candidates.size() >= 2)
    return base::Fail("conflicting package-manager lockfiles in " + candidates.front().Root +
                      "; declare packageManager in package.json");
  if (candidates.size() == 1) return candidates.front();
  return DefaultNodeConfig(folder);
}

std::vector<std::string> NodeConfig::InstallCommand(bool without_lockfile) const {
  const bool locked = !Lockfile.empty();
  auto cmd = [&](std::initializer_list<std::string_view> rest) {
    std::vector<std::string> out{Manager};
    for (auto r : rest) out.emplace_back(r);
    return out;
  };
  if (Manager == "npm") {
    if (without_lockfile) return cmd({"install", "--package-lock=false"});
    return locked ? cmd({"ci"}) : cmd({"install"});
  }
  if (Manager == "pnpm") {
    if (without_lockfile) return cmd({"install", "--lockfile=false"});
    return locked ? cmd({"install", "--frozen-lockfile"}) : cmd({"install"});
  }
  if (Manager == "yarn") {
    if (detail::modernYarn(*this)) {
      if (without_lockfile || locked) return cmd({"install", "--immutable"});
      return cmd({"install"});
    }
    if (without_lockfile) return cmd({"install", "--no-lockfile"});
    return locked ? cmd({"install", "--frozen-lockfile"}) : cmd({"install"});
  }
  if (Manager == "bun") {
    if (without_lockfile) return cmd({"install", "--no-save"});
    return locked ? cmd({"install", "--frozen-lockfile"}) : cmd({"install"});
  }
  return cmd({"install"});
}

std::vector<std::string> NodeConfig::RunScript(std::string_view script) const {
  return {Manager, "run", std::string(script)};
}

std::pair<std::string, std::string> NodeRuntime(std::string_view folder) {
  for (const auto& dir : detail::projectDirs(folder)) {
    for (std::string_view name : {".nvmrc", ".node-version"}) {
      auto text = base::ReadFile(fp::Join(dir, name));
      if (!text) continue;
      std::string_view v = *text;
      v = base::TrimSpace(v.substr(0, v.find('#')));
      if (!v.empty() && !hasLineBreakOrNul(v)) return {std::string(v), std::string(name)};
    }
    if (auto text = base::ReadFile(fp::Join(dir, "package.json"))) {
      if (auto m = decodeManifest(*text); m && !m->volta_node.empty())
        return {m->volta_node, "package.json:volta.node"};
    }
    if (auto text = base::ReadFile(fp::Join(dir, ".npmrc"))) {
      for (std::string_view line : base::Split(*text, "\n")) {
        auto kv = base::Cut(line, "=");
        if (!kv || base::TrimSpace(kv->first) != "use-node-version") continue;
        std::string_view value = base::Trim(base::TrimSpace(kv->second), "\"'");
        if (!value.empty()) return {std::string(value), ".npmrc:use-node-version"};
      }
    }
  }
  return {};
}

std::vector<std::string> PythonCommand(std::string_view folder,
                                       const std::vector<std::string>& args) {
  static const RE2 kToolUV(R"((?m)^\s*\[tool\.uv(?:\.[^\]]+)?\])");
  std::vector<std::string> prefix;
  for (const auto& dir : detail::projectDirs(folder)) {
    if (exists(dir, "uv.lock")) {
      prefix = {"uv", "run", "--locked", "python"};
    } else if (exists(dir, "poetry.lock")) {
      prefix = {"poetry", "run", "python"};
    } else if (exists(dir, "Pipfile.lock")) {
      prefix = {"pipenv", "run", "python"};
    } else {
      bool uv = exists(dir, "uv.toml");
      if (!uv) {
        std::string pyproject = base::ReadFile(fp::Join(dir, "pyproject.toml")).value_or("");
        uv = RE2::PartialMatch(pyproject, kToolUV);
      }
      if (uv) prefix = {"uv", "run", "python"};
    }
    if (!prefix.empty()) break;
  }
  if (prefix.empty()) {
    for (std::string_view rel : {".venv/bin/python", ".venv/Scripts/python.exe", "venv/bin/python",
                                 "venv/Scripts/python.exe"}) {
      std::string candidate = fp::Join(folder, rel);
      if (base::Stat(candidate)) {
        prefix = {candidate};
        break;
      }
    }
  }
  if (prefix.empty()) prefix = {"python3"};
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

}  // namespace tessivane::projecttoolchain
