#include "services/agentloop/proof_support.h"

#include <re2/re2.h>
#include <sys/stat.h>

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

bool changedClosurePathContains(std::string_view root, std::string_view path) {
  const std::string r = base::filepath::Clean(root), p = base::filepath::Clean(path);
  if (p == r) return true;
  if (r == "/") return p.starts_with("/");
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

base::Result<std::string> changedClosureArtifactFile(std::string_view artifact_dir,
                                                     std::string_view path,
                                                     std::string_view label) {
  const std::string l(label);
  auto root = canonicalCoverageDir(artifact_dir, "artifact directory");
  if (!root) return base::Fail(root.error());
  const std::string_view t = base::TrimSpace(path);
  if (t.empty()) return base::Fail(l + " path is required");
  std::string joined = base::filepath::IsAbs(t) ? base::filepath::Clean(t)
                                                : base::filepath::Join(*root, std::string(t));
  auto real = base::filepath::EvalSymlinks(joined);
  if (!real) return base::Fail(base::Wrap(real.error(), "resolve " + l));
  auto info = base::Lstat(*real);
  if (!info) return base::Fail(base::Wrap(info.error(), "inspect " + l));
  if (!changedClosurePathContains(*root, *real) || base::filepath::Clean(*real) == *root)
    return base::Fail(l + " " + base::Quote(t) + " escapes the run artifact directory");
  if (!info->is_regular) return base::Fail(l + " " + base::Quote(t) + " is not a regular file");
  return base::filepath::Clean(*real);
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

namespace {

// Walks the workdir for a regular file named `name`, skipping dependency and VCS folders, and
// looking at no more than a bounded number of entries.
std::string findFileNamed(const std::string& root, const std::string& name) {
  std::vector<std::string> stack{root};
  size_t seen = 0;
  while (!stack.empty() && seen < 20000) {
    const std::string dir = stack.back();
    stack.pop_back();
    auto entries = base::ReadDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (++seen >= 20000) break;
      const std::string p = base::filepath::Join(dir, e.name);
      if (e.is_dir) {
        if (e.name == "node_modules" || e.name == ".git" || e.name == "dist") continue;
        stack.push_back(p);
      } else if (e.is_regular && e.name == name) {
        return p;
      }
    }
  }
  return "";
}

}  // namespace

std::string moduleResolutionHint(std::string_view workdir, std::string_view evidence) {
  static const RE2 re(R"(Cannot find module '(/[^'\n]+)' imported from ([^\s'"]+))");
  const std::string wd(base::TrimSpace(workdir));
  if (wd.empty()) return "";
  re2::StringPiece input(evidence.data(), evidence.size());
  std::string spec, importer;
  while (RE2::FindAndConsume(&input, re, &spec, &importer)) {
    if (base::Exists(spec)) continue;
    const std::string found = findFileNamed(wd, base::filepath::Base(spec));
    if (found.empty()) continue;
    std::string from_dir = base::filepath::Dir(importer);
    if (!base::filepath::IsAbs(from_dir)) from_dir = base::filepath::Join(wd, from_dir);
    auto rel = base::filepath::Rel(from_dir, found);
    if (!rel) continue;
    std::string relspec = *rel;
    if (!relspec.starts_with("../")) relspec = "./" + relspec;
    std::string shown_importer = importer;
    if (auto r = base::filepath::Rel(wd, importer); r && !r->starts_with("../"))
      shown_importer = *r;
    return "MODULE RESOLUTION: " + shown_importer + " imports " + base::Quote(spec) +
           ", an absolute path that does not exist; the file is in the workspace, so import it "
           "with the relative specifier " +
           base::Quote(relspec) + ".";
  }
  return "";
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
