#include "internal/modulecontext/modulecontext.h"

#include "internal/base/filepath.h"
#include "internal/base/strings.h"

namespace tessivane::modulecontext {

namespace fp = base::filepath;

namespace {

std::string joinTarget(const std::string& base, std::string_view target) {
  std::string joined = fp::Clean(base.empty() ? std::string(target) : base + "/" + std::string(target));
  return std::string(base::TrimPrefix(joined, "./"));
}

}  // namespace

std::map<std::string, std::string> AliasesFromConfig(const typescriptproject::Config& cfg) {
  std::string base(base::TrimPrefix(cfg.BaseURL, "./"));
  std::map<std::string, std::string> out;
  for (const auto& [key, targets] : cfg.Paths) {
    if (targets.empty()) continue;
    const std::string& t = targets.front();
    bool key_star = base::HasSuffix(key, "*");
    if (key_star && base::HasSuffix(t, "*")) {
      out[key.substr(0, key.size() - 1)] = joinTarget(base, std::string_view(t).substr(0, t.size() - 1));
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
