#include "internal/agentloop/protected_files.h"

#include <set>

#include "internal/base/strings.h"

namespace tessivane::agentloop {

namespace {

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool isTestPath(std::string_view path) {
  if (base::HasSuffix(path, "_test.go")) return true;
  std::string_view b = baseName(path);
  for (std::string_view suffix : {"_test.py", ".test.ts", ".test.tsx", ".test.js", ".test.jsx",
                                  ".test.mjs", ".spec.ts", ".spec.tsx", ".spec.js", ".spec.jsx"})
    if (base::HasSuffix(b, suffix)) return true;
  return false;
}

bool isProtectedPath(std::string_view path) {
  static const std::set<std::string_view> names = {
      "go.mod",         "go.sum",         "bun.lockb",        "yarn.lock",        "Cargo.lock",
      "Cargo.toml",     "Gemfile.lock",   "package.json",     "jsconfig.json",    "tsconfig.json",
      "pnpm-lock.yaml", "pyproject.toml", "requirements.txt", "package-lock.json"};
  return names.contains(baseName(path)) || isTestPath(path);
}

}  // namespace tessivane::agentloop
