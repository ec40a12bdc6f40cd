#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools {
namespace {

constexpr std::string_view kSkippedDirs[] = {".git",       "dist",        ".next",       "build",
                                             ".cache",     ".turbo",      "vendor",      "coverage",
                                             ".tessivane", "__pycache__", "node_modules"};
constexpr std::string_view kTemplateEndings[] = {".example", ".sample", ".template", ".defaults",
                                                 ".dist"};

const RE2& secretsMention() {
  static const RE2 re(R"((?i)(?:^|[^a-z0-9_.-])((?:[a-z0-9_./-]*/)?\.env(?:\.[a-z0-9_-]+)?))");
  return re;
}

base::Result<std::string> absPath(std::string_view p) {
  return base::filepath::Abs(p);
}

int slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  int n = 0;
  for (char c : s) n += c == '/';
  return n;
}

}  // namespace

base::Result<std::string> resolveExistingPath(std::string_view path) {
  std::string cur = base::filepath::Clean(path);
  std::vector<std::string> missing;
  for (;;) {
    auto st = base::Lstat(cur);
    if (st) break;
    if (!base::IsNotExist(st.error())) return std::unexpected(st.error());
    const std::string parent = base::filepath::Dir(cur);
    if (parent == cur) return base::Fail("no existing ancestor for " + base::Quote(cur));
    missing.push_back(base::filepath::Base(cur));
    cur = parent;
  }
  auto real = base::filepath::EvalSymlinks(cur);
  if (!real) return std::unexpected(real.error());
  std::string out = *real;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = base::filepath::Join(out, *it);
  return base::filepath::Clean(out);
}

bool pathWithin(std::string_view root, std::string_view path) {
  const std::string r = base::filepath::Clean(root), p = base::filepath::Clean(path);
  if (r == "/") return p.starts_with("/");
  return p == r || p.starts_with(r + "/");
}

base::Result<std::string> SafePath(std::string_view root, std::string_view path) {
  if (root.empty()) return base::Fail("workspace not configured");
  auto absRoot = absPath(base::filepath::Clean(root));
  if (!absRoot) return std::unexpected(base::Wrap(absRoot.error(), "resolve workspace"));
  auto realRoot = resolveExistingPath(*absRoot);
  if (!realRoot) return std::unexpected(base::Wrap(realRoot.error(), "resolve workspace"));
  std::string p = base::filepath::Clean(base::TrimSpace(path));
  if (!base::filepath::IsAbs(p)) p = base::filepath::Join(*absRoot, p);
  auto absP = absPath(p);
  if (!absP) return std::unexpected(base::Wrap(absP.error(), "resolve path"));
  auto real = resolveExistingPath(*absP);
  if (!real) return std::unexpected(base::Wrap(real.error(), "resolve path"));
  if (!pathWithin(*realRoot, *real)) return base::Fail("path outside workspace");
  return *real;
}

std::pair<base::Result<std::string>, bool> Hub::tmpDirPath(std::string_view path) const {
  const std::string_view tmp = base::TrimSpace(TmpDir);
  if (tmp.empty() || !path.starts_with("/")) return {std::string(), false};
  auto absTmp = absPath(tmp);
  auto absP = absPath(path);
  if (!absTmp || !absP || !pathWithin(*absTmp, *absP)) return {std::string(), false};
  return {SafePath(*absTmp, *absP), true};
}

base::Result<std::pair<std::string, bool>> Hub::projectRelativePath(std::string_view path) const {
  const std::string_view root = base::TrimSpace(ProjectRoot);
  if (!path.starts_with("/") || root.empty()) return std::make_pair(std::string(), false);
  auto absRoot = absPath(root);
  if (!absRoot) return std::unexpected(absRoot.error());
  auto absP = absPath(path);
  if (!absP) return std::unexpected(absP.error());
  if (!pathWithin(*absRoot, *absP)) return std::make_pair(std::string(), false);
  auto rel = base::filepath::Rel(*absRoot, *absP);
  if (!rel) return std::unexpected(rel.error());
  return std::make_pair(*rel, true);
}

base::Result<std::string> Hub::safePath(std::string_view path) const {
  std::string p = base::filepath::Clean(base::TrimSpace(path));
  if (base::TrimSpace(path).empty()) p = ".";
  if (auto [r, matched] = tmpDirPath(p); matched) return r;
  auto rel = projectRelativePath(p);
  if (!rel) return std::unexpected(rel.error());
  if (rel->second) return SafePath(WorkDir, rel->first);
  return SafePath(WorkDir, p);
}

base::Result<std::string> Hub::workspaceRelPath(std::string_view path) const {
  if (base::TrimSpace(WorkDir).empty()) return base::Fail("workspace not configured");
  std::string p = base::filepath::Clean(base::TrimSpace(path));
  if (base::TrimSpace(path).empty() || p == ".") return std::string(".");
  auto rel = projectRelativePath(p);
  if (!rel) return std::unexpected(rel.error());
  if (rel->second) p = rel->first;
  auto root = SafePath(WorkDir, ".");
  if (!root) return std::unexpected(root.error());
  auto target = SafePath(WorkDir, p);
  if (!target) return std::unexpected(target.error());
  auto out = base::filepath::Rel(*root, *target);
  if (!out) return std::unexpected(out.error());
  if (out->empty() || *out == ".") return std::string(".");
  return *out;
}

bool isSensitiveWorkspaceName(std::string_view name) {
  const std::string n = base::ToLower(base::TrimSpace(name));
  if (n == ".env") return true;
  if (!n.starts_with(".env.")) return false;
  for (auto e : kTemplateEndings)
    if (n.ends_with(e)) return false;
  return true;
}

bool isSensitiveWorkspacePath(std::string_view path) {
  const std::string p = base::filepath::Clean(base::TrimSpace(path));
  return isSensitiveWorkspaceName(base::filepath::Base(p));
}

std::string sensitiveWorkspacePathFromText(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  std::string token;
  while (RE2::FindAndConsume(&input, secretsMention(), &token)) {
    if (isSensitiveWorkspacePath(token)) return token;
    if (input.empty()) break;
  }
  return "";
}

bool ShouldSkipName(std::string_view name, bool is_dir) {
  if (isSensitiveWorkspaceName(name)) return true;
  if (!is_dir) return false;
  for (auto d : kSkippedDirs)
    if (name == d) return true;
  return name.starts_with(".") && name != ".";
}

bool ShouldSkipRelPath(std::string_view rel) {
  auto parts = base::Split(rel, "/");
  if (!parts.empty() && isSensitiveWorkspaceName(parts.back())) return true;
  for (auto p : parts)
    if (!p.empty() && ShouldSkipName(p, true)) return true;
  return false;
}

base::Result<std::vector<std::string>> WalkMatch(std::string_view root, std::string_view start,
                                                 std::string_view glob, int max_depth,
                                                 int max_entries) {
  auto realRoot = SafePath(root, ".");
  if (!realRoot) return std::unexpected(realRoot.error());
  auto realStart = SafePath(*realRoot, start);
  if (!realStart) return std::unexpected(realStart.error());
  std::string prefix;
  if (auto r = base::filepath::Rel(*realRoot, *realStart); r && *r != ".") prefix = *r;
  if (max_depth <= 0) max_depth = 8;
  if (max_entries <= 0) max_entries = 500;
  const int prefixSlashes = prefix.empty() ? 0 : slashes(prefix);

  std::vector<std::string> out;
  // Pre-order walk, entries of a folder in name order.
  struct Item {
    std::string path;
    bool is_dir;
  };
  std::vector<Item> stack;
  {
    auto st = base::Lstat(*realStart);
    if (!st) return out;
    stack.push_back({*realStart, st->is_dir});
  }
  while (!stack.empty()) {
    Item it = std::move(stack.back());
    stack.pop_back();
    auto rel = base::filepath::Rel(*realRoot, it.path);
    if (!rel) continue;
    if (ShouldSkipRelPath(*rel)) continue;
    const int depth = slashes(*rel) - (prefix.empty() ? 0 : prefixSlashes);
    if (depth > max_depth) continue;
    if (it.is_dir) {
      auto entries = base::ReadDir(it.path);
      if (!entries) continue;
      for (auto e = entries->rbegin(); e != entries->rend(); ++e)
        stack.push_back({base::filepath::Join(it.path, e->name), e->is_dir});
      continue;
    }
    const std::string name = base::filepath::Base(it.path);
    bool match = glob.empty() || glob == "*";
    if (!match) {
      auto m = base::filepath::Match(glob, name);
      match = m && *m;
    }
    if (!match) continue;
    out.push_back(*rel);
    if (static_cast<int>(out.size()) >= max_entries) break;
  }
  return out;
}

}  // namespace tessivane::llm::swarm::tools
