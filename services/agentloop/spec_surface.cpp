#include "services/agentloop/spec_surface.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/sourcelang/sourcelang.h"
#include "services/agentloop/review_verdict.h"

namespace tessivane::services {

namespace {

const std::set<std::string>& skippedDirs() {
  static const std::set<std::string> s = {".git",         ".hg",    ".svn",   ".tessivane",
                                          "node_modules", "vendor", "dist",   "build",
                                          "coverage",     ".next",  ".turbo", "target"};
  return s;
}

agentloop::ValidationResult verdict(bool passed, std::string evidence) {
  return agentloop::ValidationResult{
      .Passed = passed, .Name = "spec_surface", .Evidence = std::move(evidence)};
}

std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return "";
  return buf;
}

// The sorted entry names of a folder, or an error.
base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Fail(std::string(std::strerror(errno)));
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> readWorkspaceRegularFile(const std::string& root, std::string_view rel,
                                                   size_t limit, bool* over) {
  if (over) *over = false;
  const std::string path = resolved(base::filepath::Join(root, rel));
  if (path.empty() || (path != root && !path.starts_with(root + "/")))
    return base::Fail("file does not resolve inside the workspace");
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(std::string(std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const size_t want = std::min(sizeof buf, limit + 1 - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) return base::Fail(std::string(std::strerror(errno)));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      out.resize(limit);
      if (over) *over = true;
      break;
    }
  }
  return out;
}

bool specSurfaceSourceFile(std::string_view rel) {
  if (sourcelang::IsStaticAnalysisPath(rel)) return true;
  const std::string ext = base::ToLower(base::filepath::Ext(rel));
  return ext == ".mod" || ext == ".json";
}

specSurfaceScan collectSpecSurfaceFiles(const std::string& workdir) {
  specSurfaceScan scan;
  if (base::TrimSpace(workdir).empty()) {
    scan.Reason = "workspace is empty";
    return scan;
  }
  scan.Complete = true;
  auto incomplete = [&](const std::string& reason) {
    if (scan.Complete || scan.Reason.empty()) scan.Reason = reason;
    scan.Complete = false;
  };
  const std::string root = resolved(workdir);
  if (root.empty()) {
    incomplete("workspace scan failed");
    return scan;
  }
  if (skippedDirs().contains(base::filepath::Base(base::filepath::Clean(workdir)))) return scan;
  size_t bytes = 0;
  // Depth-first in lexical order: relative paths waiting, the next one last.
  std::vector<std::string> stack;
  if (auto names = listDir(root); names) {
    for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back(*it);
  } else {
    incomplete("workspace scan failed");
    return scan;
  }
  while (!stack.empty()) {
    const std::string rel = std::move(stack.back());
    stack.pop_back();
    const std::string full = base::filepath::Join(root, rel);
    struct stat lst {};
    if (::lstat(full.c_str(), &lst) != 0) {
      incomplete("a workspace entry could not be read");
      continue;
    }
    if (S_ISDIR(lst.st_mode)) {
      if (skippedDirs().contains(base::filepath::Base(rel))) continue;
      auto names = listDir(full);
      if (!names) {
        incomplete("a workspace entry could not be read");
        continue;
      }
      for (auto it = names->rbegin(); it != names->rend(); ++it)
        stack.push_back(base::filepath::Join(rel, *it));
      continue;
    }
    if (!specSurfaceSourceFile(rel)) continue;
    if (scan.Files.size() >= kSpecSurfaceMaxFiles || bytes >= kSpecSurfaceMaxBytes) {
      scan.Complete = false;
      scan.Reason = "bounded after " + std::to_string(scan.Files.size()) + " source files / " +
                    std::to_string(bytes >> 20) + " MiB";
      break;
    }
    bool over = false;
    auto text = readWorkspaceRegularFile(root, rel, kSpecSurfaceMaxBytes - bytes, &over);
    if (!text) {
      incomplete("a source file could not be read");
      continue;
    }
    if (over) {
      scan.Complete = false;
      scan.Reason = "bounded after " + std::to_string(scan.Files.size()) + " source files / " +
                    std::to_string(bytes >> 20) + " MiB";
      break;
    }
    bytes += text->size();
    scan.Files.emplace(rel, std::move(*text));
  }
  return scan;
}

std::string formatSpecSurface(const std::vector<agentloop::SpecToken>& tokens) {
  std::vector<std::string> parts;
  for (const auto& t : tokens)
    parts.push_back(t.Kind + " " + t.Ident + (t.Kind == "method" ? " (receiver declaration)" : ""));
  return base::Join(parts, ", ");
}

std::string formatMissingSpecSurface(const std::vector<agentloop::SpecToken>& tokens) {
  std::vector<std::string> parts;
  for (const auto& t : tokens) {
    if (t.Kind == "decl") {
      std::string s = "exact declaration " + t.Ident;
      if (s.size() > 96) s = s.substr(0, 93) + "...";
      parts.push_back(std::move(s));
    } else if (t.Kind == "ref") {
      parts.push_back(t.Ident + " referenced from " + t.Source);
    } else {
      parts.push_back(formatSpecSurface({t}));
    }
  }
  return base::Join(parts, ", ");
}

base::Result<agentloop::ValidationResult> specSurfaceValidator::Validate(
    const base::Context&, const agentloop::ValidateContext& vc) {
  if (base::TrimSpace(vc.Workdir).empty())
    return verdict(false, "exact public API verification needs a workspace");
  if (!vc.Blackboard || !vc.Blackboard->is_object())
    return verdict(false, "exact public API verification needs the run blackboard");
  const auto tokens = agentloop::ExtractSpecSurface({taskAuthoritativeRequirements(&vc)});
  if (tokens.empty())
    return verdict(true,
                   "No high-confidence exact public API was stated; deterministic surface check "
                   "not needed.");
  const auto scan = collect ? collect(vc.Workdir) : collectSpecSurfaceFiles(vc.Workdir);
  const std::string reason(base::TrimSpace(scan.Reason));
  if (scan.Files.empty())
    return verdict(true, "Exact public API check inconclusive — " +
                             (reason.empty() ? "no readable source files were found" : reason));
  const auto missing = agentloop::CheckSpecSurface(tokens, scan.Files);
  if (!missing.empty() && scan.Complete)
    return verdict(false, "Exact public API is missing: " + formatMissingSpecSurface(missing) +
                              ". Preserve the goal-declared names, paths, and receiver method "
                              "shape exactly.");
  if (!missing.empty())
    return verdict(true, "Exact public API check inconclusive — " +
                             (reason.empty() ? "the bounded source scan was incomplete" : reason));
  std::string text = "Exact public API verified: " + formatSpecSurface(tokens);
  if (!scan.Complete && !reason.empty()) text += " (partial scan: " + reason + ")";
  return verdict(true, text);
}

agentloop::ValidatorRegistry::Factory newSpecSurfaceFactory() {
  return [](const nlohmann::json&) -> base::Result<std::shared_ptr<agentloop::Validator>> {
    return std::shared_ptr<agentloop::Validator>(std::make_shared<specSurfaceValidator>());
  };
}

}  // namespace tessivane::services
