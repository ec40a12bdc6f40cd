#include "internal/modulecontext/modulecontext.h"

#include <nlohmann/json.hpp>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::modulecontext {

namespace fp = base::filepath;

namespace {

std::string joinTarget(const std::string& base, std::string_view target) {
  std::string joined =
      fp::Clean(base.empty() ? std::string(target) : base + "/" + std::string(target));
  return std::string(base::TrimPrefix(joined, "./"));
}

// Package and module files, each with the toolchain it names.
constexpr std::pair<std::string_view, std::string_view> kPackageMarkers[] = {
    {"package.json", "node"}, {"go.mod", "go"},        {"pyproject.toml", "python"},
    {"setup.py", "python"},   {"setup.cfg", "python"}, {"Cargo.toml", "cargo"},
    {"deno.json", "deno"},
};

bool isFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && !st->is_dir;
}

std::string languageOf(std::string_view file) {
  std::string ext = base::ToLower(fp::Ext(file));
  if (ext == ".ts" || ext == ".tsx" || ext == ".mts" || ext == ".cts") return "typescript";
  if (ext == ".js" || ext == ".jsx" || ext == ".mjs" || ext == ".cjs") return "javascript";
  if (ext == ".go") return "go";
  if (ext == ".py") return "python";
  if (ext == ".rs") return "rust";
  return "";
}

// Frameworks a package.json declares among its dependencies, in a fixed order.
std::vector<std::string> nodeFrameworks(const std::string& packageJSON) {
  auto text = base::ReadFile(packageJSON);
  if (!text || text->size() > (1u << 20)) return {};
  base::JsonDecodeOptions opts;
  opts.max_depth = 16;
  auto doc = base::DecodeStrict(*text, opts);
  if (!doc || !doc->is_object()) return {};
  auto has = [&](std::string_view name) {
    for (const char* section : {"dependencies", "devDependencies", "peerDependencies"}) {
      auto it = doc->find(section);
      if (it != doc->end() && it->is_object() && it->contains(std::string(name))) return true;
    }
    return false;
  };
  std::vector<std::string> out;
  for (auto [dep, id] : {std::pair{"@angular/core", "angular"},
                         {"react", "react"},
                         {"next", "next"},
                         {"vue", "vue"},
                         {"svelte", "svelte"},
                         {"vitest", "vitest"},
                         {"jest", "jest"}})
    if (has(dep)) out.emplace_back(id);
  return out;
}

}  // namespace

base::Result<Context> Resolve(std::string_view projectRootIn, std::string_view file) {
  if (base::TrimSpace(projectRootIn).empty()) return base::Fail("module context: no project root");
  std::string root = fp::Clean(std::string(projectRootIn));
  std::string rel = fp::Clean(std::string(file));
  if (base::TrimSpace(file).empty() || fp::IsAbs(rel) || rel == "." || rel == ".." ||
      base::HasPrefix(rel, "../"))
    return base::Fail("module context: " + base::Quote(file) + " is not a path inside the project");
  Context ctx;
  ctx.ProjectRoot = root;
  ctx.FileRel = rel;
  ctx.Language = languageOf(rel);
  ctx.PackageRoot = root;
  std::string dir = fp::Dir(rel);
  while (true) {
    std::string abs = dir == "." ? root : fp::Join(root, dir);
    bool found = false;
    for (auto [name, toolchain] : kPackageMarkers) {
      if (!isFile(fp::Join(abs, std::string(name)))) continue;
      ctx.PackageRoot = abs;
      ctx.Toolchain = std::string(toolchain);
      if (name == "package.json") ctx.FrameworkIDs = nodeFrameworks(fp::Join(abs, "package.json"));
      found = true;
      break;
    }
    if (found || dir == ".") break;
    dir = fp::Dir(dir);
  }
  auto inPackage = fp::Rel(ctx.PackageRoot, fp::Join(root, rel));
  if (!inPackage || base::HasPrefix(*inPackage, "../") || *inPackage == "..")
    return base::Fail("module context: " + base::Quote(file) +
                      " cannot be expressed relative to its package");
  ctx.FileRelInPackage = *inPackage;
  return ctx;
}

std::map<std::string, std::string> AliasesFromConfig(const typescriptproject::Config& cfg) {
  std::string base(base::TrimPrefix(cfg.BaseURL, "./"));
  std::map<std::string, std::string> out;
  for (const auto& [key, targets] : cfg.Paths) {
    if (targets.empty()) continue;
    const std::string& t = targets.front();
    bool key_star = base::HasSuffix(key, "*");
    if (key_star && base::HasSuffix(t, "*")) {
      out[key.substr(0, key.size() - 1)] =
          joinTarget(base, std::string_view(t).substr(0, t.size() - 1));
    } else if (key.find('*') == std::string::npos) {
      out[key] = joinTarget(base, t);
    }
  }
  return out;
}

std::map<std::string, std::string> Context::Aliases() const {
  auto loaded = typescriptproject::LoadConfigNearest(PackageRoot, ProjectRoot);
  if (!loaded || !loaded->found) return {};
  auto aliases = AliasesFromConfig(loaded->config);
  std::string dir = fp::Clean(loaded->config.Dir);
  if (loaded->config.Dir.empty() || dir == fp::Clean(PackageRoot)) return aliases;
  for (auto& [key, target] : aliases) {
    if (auto rel = fp::Rel(fp::Clean(PackageRoot), fp::Join(dir, target))) target = *rel;
  }
  return aliases;
}

}  // namespace tessivane::modulecontext
