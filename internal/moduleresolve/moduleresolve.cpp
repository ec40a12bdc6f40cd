#include "internal/moduleresolve/moduleresolve.h"

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/treesitterlang/treesitterlang.h"

namespace tessivane::moduleresolve {

namespace fp = base::filepath;

Resolver::Resolver(modulecontext::Context ctx) : ctx_(std::move(ctx)) {}

Resolver NewResolver(modulecontext::Context ctx) { return Resolver(std::move(ctx)); }

bool Resolver::FileExists(const std::string& rel) const {
  auto st = base::Stat(fp::Join(ctx_.PackageRoot, rel));
  return st && !st->is_dir;
}

const std::map<std::string, std::string>& Resolver::packageAliases() {
  if (!aliases_) aliases_ = ctx_.Aliases();
  return *aliases_;
}

std::vector<std::string> Resolver::CanonicalSpecifiers(const std::string& importer,
                                                       const std::string& target_in) {
  std::string target = detail::stripSourceExt(target_in);
  std::vector<std::string> candidates;
  candidates.push_back(detail::aliasSpecifier(packageAliases(), target));
  if (!importer.empty()) {
    if (auto rel = fp::Rel(fp::Dir(importer), target)) {
      std::string r = *rel;
      if (r.empty() || r.front() != '.') r = "./" + r;
      candidates.push_back(r);
    }
  }
  candidates.push_back(target);
  std::vector<std::string> out;
  for (auto& c : candidates)
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  return out;
}

namespace detail {

std::string stripSourceExt(const std::string& path) {
  static const std::vector<std::string> exts = treesitterlang::ImportExtensions();
  std::string lower = base::ToLower(path);
  for (const auto& e : exts)
    if (base::HasSuffix(lower, e)) return path.substr(0, path.size() - e.size());
  return path;
}

std::string aliasSpecifier(const std::map<std::string, std::string>& aliases,
                           const std::string& target) {
  const std::string* best_key = nullptr;
  std::string best_rest;
  size_t best_len = 0;
  for (const auto& [key, folder] : aliases) {  // ascending byte order
    std::string t = fp::Clean(folder);
    std::string rest;
    size_t len;
    if (t == ".") {
      rest = target;
      len = 0;
    } else if (target == t) {
      len = t.size();
    } else if (base::HasPrefix(target, t + "/")) {
      rest = target.substr(t.size() + 1);
      len = t.size();
    } else {
      continue;
    }
    if (best_key == nullptr || len > best_len) {
      best_key = &key;
      best_rest = std::move(rest);
      best_len = len;
    }
  }
  if (best_key == nullptr) return "";
  return std::string(base::TrimSuffix(*best_key, "*")) + best_rest;
}

}  // namespace detail

}  // namespace tessivane::moduleresolve
