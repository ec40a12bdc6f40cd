#include "internal/paths/launch_root.h"

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::paths {

namespace fp = base::filepath;

namespace {

const base::System& real() {
  return base::RealSystem::Get();
}

std::optional<std::string> absolute(const base::System& sys, const std::string& path) {
  if (fp::IsAbs(path)) return fp::Clean(path);
  auto wd = sys.WorkingDir();
  if (!wd) return std::nullopt;
  return fp::Abs(path, *wd);
}

struct Best {
  int64_t score = 0;
  std::string dir;
  void Offer(std::string candidate) {
    const int64_t s = detail::demoProjectScore(candidate);
    if (s > score) {
      score = s;
      dir = std::move(candidate);
    }
  }
};

}  // namespace

namespace detail {

const std::vector<std::string>& demoRelativeCandidates() {
  static const std::vector<std::string> candidates = [] {
    const std::string demo(kDemoFolderName);
    return std::vector<std::string>{
        fp::Join("..", "sample_projects", demo),
        fp::Join("..", "..", "sample_projects", demo),
        fp::Join("..", "sample-projects", demo),
        fp::Join("sample-projects", demo),
        fp::Join(std::string(kAppSourceFolderName), "sample-projects", demo),
    };
  }();
  return candidates;
}

std::vector<std::string> demoHomePaths(const base::System& sys) {
  auto home = sys.HomeDir();
  if (!home || home->empty()) return {};
  return {fp::Join(*home, "Projects", "sample_projects", std::string(kDemoFolderName))};
}

bool isExistingDir(std::string_view path) {
  return base::IsDir(path);
}

int64_t demoProjectScore(std::string_view dir) {
  if (!isExistingDir(dir)) return 0;
  const std::string index = fp::Join(std::string(dir), ".tessivane", "index");
  int64_t score = 0;
  if (auto st = base::Stat(fp::Join(index, "node-links.yaml"))) score += 100 + st->size / 100;
  if (auto st = base::Stat(fp::Join(index, "catalog.yaml"))) score += 10 + st->size / 1000;
  if (base::Stat(fp::Join(index, "system-diagram.json"))) score += 30;
  return score;
}

}  // namespace detail

std::vector<std::string> ProjectEnvRootNotes(const base::System& sys) {
  std::vector<std::string> notes;
  for (const char* name : kProjectRootVariables) {
    const std::string value = std::string(base::TrimSpace(sys.Env().Getenv(name)));
    if (value.empty()) continue;
    auto abs = absolute(sys, value);
    if (abs && detail::isExistingDir(*abs)) continue;
    notes.push_back(std::string(name) + " names no folder (" + base::Quote(abs.value_or(value)) +
                    "); ignored");
  }
  return notes;
}
std::vector<std::string> ProjectEnvRootNotes() {
  return ProjectEnvRootNotes(real());
}

std::optional<std::string> ExplicitProjectEnvRoot(const base::System& sys) {
  for (const char* name : kProjectRootVariables) {
    const std::string value = std::string(base::TrimSpace(sys.Env().Getenv(name)));
    if (value.empty()) continue;
    auto abs = absolute(sys, value);
    if (!abs) continue;
    if (detail::isExistingDir(*abs)) return abs;
  }
  return std::nullopt;
}
std::optional<std::string> ExplicitProjectEnvRoot() {
  return ExplicitProjectEnvRoot(real());
}

std::optional<std::string> DemoProjectRoot(const base::System& sys) {
  if (auto root = ExplicitProjectEnvRoot(sys)) return root;
  Best best;
  if (auto wd = sys.WorkingDir(); wd && fp::IsAbs(*wd)) {
    std::string dir = fp::Clean(*wd);
    for (;;) {
      for (const auto& rel : detail::demoRelativeCandidates())
        if (auto abs = absolute(sys, fp::Join(dir, rel))) best.Offer(*abs);
      const std::string parent = fp::Dir(dir);
      if (parent == dir) break;
      dir = parent;
    }
  }
  if (best.score == 0)
    for (const auto& candidate : detail::demoHomePaths(sys))
      if (auto abs = absolute(sys, candidate)) best.Offer(*abs);
  if (best.score > 0) return best.dir;
  return std::nullopt;
}
std::optional<std::string> DemoProjectRoot() {
  return DemoProjectRoot(real());
}

}  // namespace tessivane::paths
