#include "internal/paths/project_state.h"

#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/paths/folders.h"

namespace tessivane::paths {

namespace fp = base::filepath;

namespace {

const base::System& real() {
  return base::RealSystem::Get();
}

constexpr std::string_view kProjectNote =
    "Tessivane per-project state (database, index cache, scratch). Safe to delete when the "
    "project is closed \u2014 it rebuilds from the project + cloud on next open.";

// Writes "project-root.txt" unless it already holds exactly the root and a line feed.
base::Status ensureRootMarker(const std::string& dir, const std::string& absRoot) {
  const std::string path = fp::Join(dir, std::string(kProjectRootFile));
  const std::string want = absRoot + "\n";
  if (auto have = base::ReadFile(path); have && *have == want) return base::Ok();
  return base::WriteFile(path, want, 0644);
}

// Moves `from` to `to` when `to` does not exist and `from` is a folder. A failed rename is
// tolerated when a racing caller created `to` meanwhile.
base::Status migrateFolder(const std::string& from, const std::string& to,
                           std::string_view failure) {
  auto dst = base::Stat(to);
  if (dst || !base::IsNotExist(dst.error())) return base::Ok();
  auto src = base::Stat(from);
  if (!src || !src->is_dir) return base::Ok();
  if (auto r = base::Rename(from, to); !r) {
    if (!base::Stat(to)) return base::Fail(base::Wrap(r.error(), failure));
  }
  return base::Ok();
}

// The time in the local zone, to the second, with its offset ("Z" for UTC).
std::string localRFC3339(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  long offset = 0;
  if (::localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  return base::FormatRFC3339(t, std::chrono::minutes(offset / 60));
}

}  // namespace

namespace detail {

std::string slugifyDirName(std::string_view name) {
  const std::string lower = base::ToLower(name);
  std::string out;
  bool separated = false;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (separated && !out.empty()) out.push_back('-');
      separated = false;
      out.push_back(static_cast<char>(c));
    } else {
      separated = true;
    }
  }
  if (out.size() > 40) {
    out.resize(40);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

base::Result<std::string> absProjectRoot(const base::System& sys, std::string_view root) {
  const std::string trimmed = std::string(base::TrimSpace(root));
  if (trimmed.empty()) return base::Fail("project root required");
  const std::string cleaned = fp::Clean(trimmed);
  if (fp::IsAbs(cleaned)) return cleaned;
  auto wd = sys.WorkingDir();
  if (!wd) return base::Fail(base::Wrap(wd.error(), "resolve project root"));
  return fp::Abs(cleaned, *wd);
}

base::Result<StateDirNames> projectStateDirName(const base::System& sys, std::string_view root) {
  ASSIGN_OR_RETURN(std::string abs, absProjectRoot(sys, root));
  const std::string digest = base::Sha256Hex(abs);
  const std::string slug = slugifyDirName(fp::Base(abs));
  StateDirNames names;
  names.legacy = digest.substr(0, 16);
  names.name = slug.empty() ? names.legacy : slug + "-" + digest.substr(0, 8);
  return names;
}

std::string existingProjectStateFile(const base::System& sys, std::string_view root,
                                     std::string_view file) {
  if (base::TrimSpace(root).empty()) return "";
  auto dir = ProjectStateDir(sys, root);
  if (!dir || !base::IsDir(*dir)) return "";
  return fp::Join(*dir, std::string(file));
}

std::string projectJSON(std::string_view absRoot, std::string_view createdAt) {
  // Member order is fixed; '<', '>' and '&' stay literal like the rest of the printable text.
  const base::OrderedJson doc = base::Obj()
                                    .Field("name", fp::Base(absRoot))
                                    .Field("root", std::string(absRoot))
                                    .Field("createdAt", std::string(createdAt))
                                    .Field("note", std::string(kProjectNote))
                                    .Build();
  return base::Marshal(doc, {.indent = true, .trailing_newline = true, .escape_html = false})
      .value_or("");
}

}  // namespace detail

base::Result<std::string> ProjectStateDir(const base::System& sys, std::string_view root) {
  ASSIGN_OR_RETURN(std::string appData, AppDataDir(sys));
  ASSIGN_OR_RETURN(detail::StateDirNames names, detail::projectStateDirName(sys, root));
  return fp::Join(appData, "projects", names.name);
}
base::Result<std::string> ProjectStateDir(std::string_view root) {
  return ProjectStateDir(real(), root);
}

base::Result<std::string> EnsureProjectStateDir(const base::System& sys, std::string_view root) {
  ASSIGN_OR_RETURN(std::string appData, AppDataDir(sys));
  ASSIGN_OR_RETURN(detail::StateDirNames names, detail::projectStateDirName(sys, root));
  const std::string dir = fp::Join(appData, "projects", names.name);

  if (names.legacy != names.name) {
    auto current = base::Stat(dir);
    if (!current && base::IsNotExist(current.error())) {
      const std::string legacyDir = fp::Join(appData, "projects", names.legacy);
      // A racing caller may have moved the legacy folder first; its result is ours too.
      if (base::Stat(legacyDir)) {
        if (auto r = base::Rename(legacyDir, dir); !r && !base::Stat(dir))
          return base::Fail(base::Wrap(r.error(), "rename legacy project state dir"));
      }
    }
  }

  TRY_STATUS(base::MkdirAll(dir, 0755));
  ASSIGN_OR_RETURN(std::string abs, detail::absProjectRoot(sys, root));
  TRY_STATUS(ensureRootMarker(dir, abs));

  const std::string jsonPath = fp::Join(dir, std::string(kProjectJSONFile));
  if (!base::Stat(jsonPath)) {
    const std::string createdAt = localRFC3339(base::SystemClock::Get().Now());
    TRY_STATUS(base::WriteFile(jsonPath, detail::projectJSON(abs, createdAt), 0644));
  }
  return dir;
}
base::Result<std::string> EnsureProjectStateDir(std::string_view root) {
  return EnsureProjectStateDir(real(), root);
}

base::Result<std::string> ContainerProjectStateDir(const base::System& sys, std::string_view root) {
  ASSIGN_OR_RETURN(std::string runtime, ContainerRuntimeStateDir(sys));
  ASSIGN_OR_RETURN(detail::StateDirNames names, detail::projectStateDirName(sys, root));
  return fp::Join(runtime, "projects", names.name);
}
base::Result<std::string> ContainerProjectStateDir(std::string_view root) {
  return ContainerProjectStateDir(real(), root);
}

base::Result<std::string> EnsureContainerProjectStateDir(const base::System& sys,
                                                         std::string_view root) {
  ASSIGN_OR_RETURN(std::string dir, ContainerProjectStateDir(sys, root));
  TRY_STATUS(base::MkdirAll(dir, 0755));
  ASSIGN_OR_RETURN(std::string stateDir, EnsureProjectStateDir(sys, root));
  TRY_STATUS(migrateFolder(fp::Join(stateDir, "plugins"), fp::Join(dir, "plugins"),
                           "migrate legacy container plugin state"));
  ASSIGN_OR_RETURN(std::string abs, detail::absProjectRoot(sys, root));
  TRY_STATUS(ensureRootMarker(dir, abs));
  return dir;
}
base::Result<std::string> EnsureContainerProjectStateDir(std::string_view root) {
  return EnsureContainerProjectStateDir(real(), root);
}

base::Result<std::string> ContainerAgentStateDir(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string runtime, ContainerRuntimeStateDir(sys));
  return fp::Join(runtime, "agents");
}
base::Result<std::string> ContainerAgentStateDir() {
  return ContainerAgentStateDir(real());
}

base::Result<std::string> EnsureContainerAgentStateDir(const base::System& sys) {
  ASSIGN_OR_RETURN(std::string dir, ContainerAgentStateDir(sys));
  auto current = base::Stat(dir);
  if (!current && base::IsNotExist(current.error())) {
    if (auto appData = AppDataDir(sys)) {
      const std::string legacy = fp::Join(*appData, "agents");
      if (base::IsDir(legacy)) {
        TRY_STATUS(base::MkdirAll(fp::Dir(dir), 0755));
        if (auto r = base::Rename(legacy, dir); !r) {
          if (!base::Stat(dir))
            return base::Fail(base::Wrap(r.error(), "migrate legacy container agent state"));
        }
      }
    }
  }
  TRY_STATUS(base::MkdirAll(dir, 0755));
  return dir;
}
base::Result<std::string> EnsureContainerAgentStateDir() {
  return EnsureContainerAgentStateDir(real());
}

base::Status RemoveProjectStateDirs(const base::System& sys, std::string_view root) {
  auto stateDir = ProjectStateDir(sys, root);
  auto containerDir = ContainerProjectStateDir(sys, root);
  std::vector<base::Error> errs;
  if (!stateDir) errs.push_back(stateDir.error());
  if (!containerDir) errs.push_back(containerDir.error());
  if (errs.empty()) {
    if (auto r = base::RemoveAll(*stateDir); !r) errs.push_back(r.error());
    if (auto r = base::RemoveAll(*containerDir); !r) errs.push_back(r.error());
  }
  if (errs.empty()) return base::Ok();
  return base::Fail(base::Join(std::move(errs)));
}
base::Status RemoveProjectStateDirs(std::string_view root) {
  return RemoveProjectStateDirs(real(), root);
}

std::string ProjectScanCachePath(const base::System& sys, std::string_view root) {
  return detail::existingProjectStateFile(sys, root, kScanCacheFile);
}
std::string ProjectScanCachePath(std::string_view root) {
  return ProjectScanCachePath(real(), root);
}

bool SameRoot(const base::System& sys, std::string_view a, std::string_view b) {
  auto normalise = [&](std::string_view root) -> std::string {
    std::string t = std::string(base::TrimSpace(root));
    if (t.empty()) return t;
    if (fp::IsAbs(t)) return fp::Clean(t);
    auto wd = sys.WorkingDir();
    if (!wd) return fp::Clean(t);
    return fp::Abs(t, *wd);
  };
  const std::string na = normalise(a);
  const std::string nb = normalise(b);
  if (na.empty() || nb.empty()) return false;
  if (na == nb) return true;
  auto ra = fp::EvalSymlinks(na);
  auto rb = fp::EvalSymlinks(nb);
  if (!ra || !rb) return false;
  return fp::Clean(*ra) == fp::Clean(*rb);
}
bool SameRoot(std::string_view a, std::string_view b) {
  return SameRoot(real(), a, b);
}

}  // namespace tessivane::paths
