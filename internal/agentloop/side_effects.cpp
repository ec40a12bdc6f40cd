#include "internal/agentloop/file_blocks.h"
#include "internal/agentloop/write_evidence.h"
#include "internal/agentloop/side_effects.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/agentloop/match_util.h"
#include "internal/agentloop/protected_files.h"
#include "internal/agentloop/workspace_files.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {

namespace {

constexpr int kShrinkMinLines = 40;

// The snapshot path form; "" for paths that are never taken.
std::string pathForm(std::string_view p) {
  std::string c = base::filepath::Clean(p);
  c = std::string(base::TrimPrefix(base::TrimPrefix(c, "./"), "/"));
  if (c.empty() || c == "." || c == ".." || base::HasPrefix(c, "../")) return "";
  return c;
}

std::map<std::string, int> keyCounts(std::string_view text) {
  static const RE2 re(R"re((?m)^\s*["']?([A-Za-z_$][A-Za-z0-9_$-]*)["']?\s*:)re");
  std::map<std::string, int> out;
  for (const auto& m : detail::AllMatches(re, text)) ++out[std::string(m.groups[1])];
  return out;
}

}  // namespace

int nonblankLineCount(std::string_view text) {
  int n = 0;
  for (auto line : base::Split(text, "\n"))
    if (!base::TrimSpace(line).empty()) ++n;
  return n;
}

bool isDestructiveSourceRewrite(std::string_view oldContent, std::string_view newContent) {
  int oldLines = nonblankLineCount(oldContent), newLines = nonblankLineCount(newContent);
  if (oldLines >= kShrinkMinLines && newLines * 100 < oldLines * 60) return true;
  auto oldKeys = keyCounts(oldContent), newKeys = keyCounts(newContent);
  for (const auto& [key, count] : oldKeys) {
    if (count <= 2) continue;
    auto it = newKeys.find(key);
    int now = it == newKeys.end() ? 0 : it->second;
    if (2 * now < count) return true;
  }
  return false;
}

ExistingFileSnapshot SnapshotExistingFiles(std::string_view root,
                                           const std::vector<std::string>& paths) {
  ExistingFileSnapshot out;
  if (base::TrimSpace(root).empty()) return out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  for (const auto& raw : paths) {
    std::string p = pathForm(raw);
    if (p.empty() || isProtectedPath(p)) continue;
    if (auto content = readFileAt(*r, p)) out[p] = std::move(*content);
  }
  return out;
}

std::set<std::string> snapshotExistingPathSet(std::string_view root,
                                              const std::vector<std::string>& paths) {
  std::set<std::string> out;
  if (base::TrimSpace(root).empty()) return out;
  for (const auto& raw : paths) {
    std::string p = pathForm(raw);
    if (p.empty()) continue;
    auto resolved = safeAgentWorkspacePath(root, p);
    if (!resolved) continue;
    auto info = base::Stat(*resolved);
    if (!info || info->is_dir) continue;
    out.insert(p);
  }
  return out;
}

std::vector<std::string> destructiveSourceRewritePaths(std::string_view root,
                                                       const ExistingFileSnapshot& snapshot) {
  std::vector<std::string> out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  for (const auto& [path, old] : snapshot) {
    if (!isSourcePath(path)) continue;
    auto now = readFileAt(*r, path);
    if (now && isDestructiveSourceRewrite(old, *now)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> restoreSourceFiles(std::string_view root,
                                            const ExistingFileSnapshot& snapshot,
                                            const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  for (const auto& p : paths) {
    auto it = snapshot.find(p);
    if (it == snapshot.end() || !isSourcePath(p)) continue;
    if (writeFileAt(*r, p, it->second)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> removePaths(const std::vector<std::string>& list,
                                     const std::vector<std::string>& remove) {
  if (remove.empty()) return list;
  std::set<std::string> drop(remove.begin(), remove.end());
  std::vector<std::string> out;
  for (const auto& p : list)
    if (!drop.contains(p)) out.push_back(p);
  return out;
}

bool IsToolchainRegeneratedArtifactPath(std::string_view path) {
  std::string trimmed(base::TrimPrefix(base::TrimSpace(path), "./"));
  std::string lower = base::ToLower(trimmed);
  size_t slash = lower.rfind('/');
  std::string name = slash == std::string::npos ? lower : lower.substr(slash + 1);
  if (name == "next-env.d.ts" || (name.size() >= 12 && base::HasSuffix(name, ".tsbuildinfo")))
    return true;
  if (base::Contains(trimmed, "/")) return false;
  static const std::set<std::string> rootNames = {"bun.lock",          "bun.lockb",
                                                  "yarn.lock",         "pnpm-lock.yaml",
                                                  "package-lock.json", "pnpm-workspace.yaml"};
  return rootNames.contains(name);
}

bool isToolCacheSideEffectPath(std::string_view path) {
  std::string p(base::TrimPrefix(base::TrimSpace(base::ToLower(path)), "./"));
  for (std::string_view name :
       {".pytest_cache", ".mypy_cache", ".ruff_cache", ".tox", "__pycache__"}) {
    std::string n(name);
    if (p == n || base::HasPrefix(p, n + "/") || base::Contains(p, "/" + n + "/")) return true;
  }
  return IsToolchainRegeneratedArtifactPath(p);
}

std::vector<std::string> toolCacheSideEffectPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (isToolCacheSideEffectPath(p)) out.push_back(p);
  return out;
}

std::vector<std::string> generatedNPMLockfileSideEffectPaths(
    const std::vector<std::string>& paths, const std::map<std::string, mode_t>& existedBefore,
    const std::set<std::string>& scope) {
  static const std::set<std::string> lockNames = {"package-lock.json", "pnpm-lock.yaml",
                                                  "yarn.lock", "bun.lockb", "npm-shrinkwrap.json"};
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    std::string p = base::filepath::Clean(base::TrimPrefix(base::TrimSpace(raw), "./"));
    if (!lockNames.contains(base::filepath::Base(p)) || existedBefore.contains(p)) continue;
    std::string dir = base::filepath::Dir(p);
    std::string manifest = dir == "." ? "package.json" : dir + "/package.json";
    if (scope.contains(manifest)) out.push_back(p);
  }
  return out;
}

}  // namespace tessivane::agentloop
