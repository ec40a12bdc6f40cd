#include "services/agentloop/proof_support.h"

#include <re2/re2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::services {

std::string changedClosureHash(std::string_view domain, std::string_view payload) {
  std::string msg;
  msg.reserve(domain.size() + 1 + payload.size());
  msg.append(domain);
  msg.push_back('\0');
  msg.append(payload);
  return "sha256:" + base::Sha256Hex(msg);
}

base::Result<std::vector<std::string>> canonicalChangedClosureFiles(
    const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (const auto& p : paths) {
    const std::string_view t = base::TrimSpace(p);
    const std::string clean = t.empty() ? "" : base::filepath::Clean(t);
    if (clean.empty() || clean == "." || clean == ".." || base::filepath::IsAbs(clean) ||
        clean.starts_with("../"))
      return base::Fail("unsafe changed path " + base::Quote(p));
    out.insert(clean);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

base::Result<std::string> canonicalCoverageDir(std::string_view dir, std::string_view label) {
  const std::string_view t = base::TrimSpace(dir);
  const std::string l(label);
  if (t.empty()) return base::Fail("workspace rule coverage " + l + " is required");
  auto abs = base::filepath::Abs(t);
  if (!abs) return base::Fail(base::Wrap(abs.error(), "workspace rule coverage resolve " + l));
  auto real = base::filepath::EvalSymlinks(*abs);
  if (!real) return base::Fail(base::Wrap(real.error(), "workspace rule coverage resolve " + l));
  const std::string clean = base::filepath::Clean(*real);
  auto info = base::Stat(clean);
  if (!info) return base::Fail(base::Wrap(info.error(), "workspace rule coverage inspect " + l));
  if (!info->is_dir)
    return base::Fail("workspace rule coverage " + l + " " + base::Quote(clean) +
                      " is not a directory");
  return clean;
}

bool coveragePathIsWithin(std::string_view base, std::string_view target) {
  auto rel = base::filepath::Rel(base, target);
  if (!rel) return false;
  return !(*rel == "." || *rel == ".." || rel->starts_with("../"));
}

std::string coverageRelPath(std::string_view path) {
  return base::filepath::Clean(base::TrimSpace(path));
}

bool changedClosurePathContains(std::string_view root, std::string_view path) {
  const std::string r = base::filepath::Clean(root), p = base::filepath::Clean(path);
  return p == r || coveragePathIsWithin(r, p);
}

base::Result<std::string> changedClosureArtifactFile(std::string_view artifact_dir,
                                                     std::string_view path,
                                                     std::string_view label) {
  const std::string l(label);
  auto root = canonicalCoverageDir(artifact_dir, "changed closure artifact directory");
  if (!root) return base::Fail(root.error());
  const std::string_view t = base::TrimSpace(path);
  if (t.empty()) return base::Fail(l + " path is required");
  const std::string joined =
      base::filepath::IsAbs(t) ? std::string(t) : base::filepath::Join(*root, std::string(t));
  auto real = base::filepath::EvalSymlinks(joined);
  if (!real) return base::Fail(base::Wrap(real.error(), "resolve " + l));
  auto info = base::Lstat(*real);
  if (!info) return base::Fail(base::Wrap(info.error(), "inspect " + l));
  if (!info->is_regular) return base::Fail(l + " " + base::Quote(joined) + " is not a regular file");
  if (!changedClosurePathContains(*root, *real))
    return base::Fail(l + " " + base::Quote(joined) + " escapes the run artifact directory");
  return base::filepath::Clean(*real);
}

bool changedClosureArtifactPathEqual(std::string_view artifact_dir, std::string_view a,
                                     std::string_view b, std::string_view label) {
  auto ra = changedClosureArtifactFile(artifact_dir, a, label);
  auto rb = changedClosureArtifactFile(artifact_dir, b, label);
  return ra && rb && *ra == *rb;
}

std::string changedClosureVerifierConfigSHA256() {
  const std::string config =
      "changed_closure/v2/contract-rules-receipts-v1/transparent-ts-facade-owner-seal-v4/"
      "run-source-delta-v1/test-evidence-performance-v1/sealed-root-go-mod-v1/"
      "vue-vite-declarative-supplements-v1";
  return changedClosureHash("tessivane/changed-closure-profile/v2", config);
}

base::Result<std::pair<std::string, bool>> workspaceCoverageReadSnapshot(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::string out;
  const size_t want = kWorkspaceCoverageMaxSourceBytes + 1;
  out.resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t r = ::read(fd, out.data() + got, want - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(got);
  const bool over = got > kWorkspaceCoverageMaxSourceBytes;
  return std::pair{std::move(out), over};
}

std::string workspaceCoverageContentHash(std::string_view bytes) {
  return "sha256:" + base::Sha256Hex(bytes);
}

base::Result<std::string> changedClosureOutputFile(std::string_view artifact_dir,
                                                   std::string_view rel) {
  auto root = canonicalCoverageDir(artifact_dir, "changed closure artifact directory");
  if (!root) return base::Fail(root.error());
  const std::string_view t = base::TrimSpace(rel);
  const std::string clean = t.empty() ? "" : base::filepath::Clean(t);
  if (clean.empty() || clean == "." || clean == ".." || base::filepath::IsAbs(clean) ||
      clean.starts_with("../"))
    return base::Fail("unsafe changed closure output path " + base::Quote(rel));
  const std::string target = base::filepath::Join(*root, clean);
  const std::string parent = base::filepath::Dir(target);
  if (auto st = base::MkdirAll(parent, 0700); !st) return base::Fail(st.error());
  auto real = base::filepath::EvalSymlinks(parent);
  if (!real || !changedClosurePathContains(*root, *real))
    return base::Fail("changed closure output parent escapes run artifact directory");
  return base::filepath::Join(*real, base::filepath::Base(target));
}

std::string findWorkspaceFileByBase(const std::string& root, const std::string& base) {
  if (base::TrimSpace(root).empty() || base::TrimSpace(base).empty()) return "";
  static const std::set<std::string> kSkip{".git", "dist", ".next", "build", "node_modules"};
  if (kSkip.contains(base::filepath::Base(root))) return "";
  std::vector<std::string> stack{root};
  int matches = 0;
  std::string found;
  while (!stack.empty() && matches < 2) {
    const std::string dir = stack.back();
    stack.pop_back();
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    // Depth first in name order: push folders in reverse so the first name is walked first.
    std::vector<std::string> subdirs;
    for (const auto& e : *entries) {
      const std::string p = base::filepath::Join(dir, e.name);
      if (e.is_dir) {
        if (!kSkip.contains(e.name)) subdirs.push_back(p);
        continue;
      }
      if (matches < 2 && e.name == base) {
        ++matches;
        found = p;
      }
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
  }
  if (matches != 1) return "";
  auto info = base::Stat(found);
  if (!info || info->is_dir) return "";
  return found;
}

std::string moduleResolutionHint(std::string_view workdir, std::string_view evidence) {
  static const RE2 re(R"re(Cannot find module '([^']+)'\s+imported from\s+(\S+))re");
  const std::string wd(base::TrimSpace(workdir));
  std::string spec, importer;
  if (!RE2::PartialMatch(re2::StringPiece(evidence.data(), evidence.size()), re, &spec, &importer))
    return "";
  spec = std::string(base::TrimSpace(spec));
  std::string_view imp = base::TrimSpace(importer);
  while (!imp.empty() && (imp.front() == '"' || imp.front() == '\'')) imp.remove_prefix(1);
  while (!imp.empty() && (imp.back() == '"' || imp.back() == '\'')) imp.remove_suffix(1);
  importer = std::string(imp);
  if (spec.empty() || importer.empty() || !spec.starts_with("/")) return "";
  const std::string found = findWorkspaceFileByBase(wd, base::filepath::Base(spec));
  if (found.empty()) return "";
  auto rel = base::filepath::Rel(base::filepath::Dir(importer), found);
  if (!rel) return "";
  std::string relspec = *rel;
  if (!relspec.starts_with("../")) relspec = "./" + relspec;
  std::string shown = base::filepath::Base(importer);
  if (auto r = base::filepath::Rel(wd, importer)) shown = *r;
  return "MODULE RESOLUTION: " + shown + " imported \"" + spec +
         "\", which does not exist. The file it means is in this workspace; from that file the "
         "correct relative specifier is \"" +
         relspec +
         "\". ESM resolves a specifier against the IMPORTING file's own directory, and a "
         "specifier that does not begin with ./ or ../ is read as a package name, not a path.";
}

std::vector<std::string> GoalNamedArtifacts(std::string_view goal) {
  static const RE2 re(
      R"(((?:[A-Za-z0-9_@-][A-Za-z0-9_.@-]*/)+[A-Za-z0-9_.@-]*\.[A-Za-z0-9]{1,6}\b|\b[A-Za-z0-9_.-]+\.(?:mjs|cjs|js|jsx|ts|tsx|go|py|rb|rs|java|kt|swift|sql|db|sqlite|vue|svelte)\b))");
  std::vector<std::string> out;
  std::set<std::string> seen;
  re2::StringPiece input(goal.data(), goal.size());
  std::string m;
  while (out.size() < 8 && RE2::FindAndConsume(&input, re, &m)) {
    std::string_view t = base::TrimSpace(m);
    while (!t.empty() && std::string_view(".,;:").find(t.front()) != std::string_view::npos)
      t.remove_prefix(1);
    while (!t.empty() && std::string_view(".,;:").find(t.back()) != std::string_view::npos)
      t.remove_suffix(1);
    t = base::TrimSpace(t);
    if (t.empty() || !seen.insert(std::string(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

}  // namespace tessivane::services
