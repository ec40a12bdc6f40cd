#include "internal/agentloop/readonly_workspace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "internal/base/confined_root.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

namespace fp = base::filepath;

// The file mode as Go prints it: type letters, then rwx for owner, group and others.
std::string modeString(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return out;
}

int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

base::Error unsupportedMode(std::string_view prefix, const std::string& path, mode_t m) {
  return base::Error(std::string(prefix) + "workspace path " + base::Quote(path) +
                     " has unsupported mode " + modeString(m));
}

base::Status copyContents(int in, int out) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError(errno));
    }
    if (n == 0) return base::Ok();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError(errno));
      }
      off += w;
    }
  }
}

// The byte copy when cloning is not possible: the destination is created anew (exclusively) with
// the permission bits, filled, and given the source's modification time.
base::Status copyReadOnlyWorkspaceFileContents(int in, const std::string& dst, mode_t perm) {
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
  if (out < 0) return base::Fail(base::PathError("open", dst, errno));
  base::UniqueFd outFd(out);
  if (::lseek(in, 0, SEEK_SET) < 0) return base::Fail(base::PathError("seek", dst, errno));
  TRY_STATUS(copyContents(in, out));
  if (::fchmod(out, perm & 07777) != 0) return base::Fail(base::PathError("chmod", dst, errno));
  struct stat st {};
  if (::fstat(in, &st) != 0) return base::Fail(base::PathError("stat", dst, errno));
  TRY_STATUS(outFd.Close());
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    return base::Fail(base::PathError("chtimes", dst, errno));
  return base::Ok();
}

}  // namespace

std::function<int(int, int)> readOnlyWorkspaceClone = [](int out, int in) {
  return ::ioctl(out, FICLONE, in);
};

// Clones src into dst (copy-on-write where the file system can) with the permission bits; when
// cloning fails, any partial destination is removed and the bytes are copied instead.
base::Status cloneReadOnlyWorkspaceFile(const std::string& src, const std::string& dst,
                                        mode_t perm) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return base::Fail(base::PathError("open", src, errno));
  base::UniqueFd inFd(in);
  {
    bool cloned = false;
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm & 0777);
    if (out < 0) return base::Fail(base::PathError("open", dst, errno));
    base::UniqueFd outFd(out);
    cloned = readOnlyWorkspaceClone(out, in) == 0;
    if (cloned) {
      if (::fchmod(out, perm & 07777) != 0)
        return base::Fail(base::PathError("chmod", dst, errno));
      return outFd.Close();
    }
  }
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT)
    return base::Fail(base::PathError("remove", dst, errno));
  return copyReadOnlyWorkspaceFileContents(in, dst, perm);
}

namespace {

base::Status copyReadOnlyWorkspace(const std::string& source, const std::string& dest,
                                   mode_t topMode) {
  if (::mkdir(dest.c_str(), 0700) != 0)
    return base::Fail(base::Wrap(base::PathError("mkdir", dest, errno),
                                 "agentloop: create isolated workspace root"));
  std::vector<std::pair<std::string, mode_t>> dirModes = {{"", topMode}};
  auto src = base::ConfinedRoot::Open(source);
  if (!src)
    return base::Fail(base::Wrap(src.error(), "agentloop: copy isolated read-only workspace"));
  std::optional<base::Error> own;
  auto walked =
      src->Walk("", [&](const std::string& rel, const struct stat& st) -> base::Result<bool> {
        auto stop = [&](base::Error e) -> base::Result<bool> {
          own = e;
          return base::Fail(std::move(e));
        };
        if (rel == ".git") return false;
        std::string from = fp::Join(source, rel), to = fp::Join(dest, rel);
        if (S_ISDIR(st.st_mode)) {
          if (::mkdir(to.c_str(), 0700) != 0) return stop(base::PathError("mkdir", to, errno));
          dirModes.push_back({rel, st.st_mode & 0777});
          return true;
        }
        if (S_ISLNK(st.st_mode)) {
          auto text = src->Readlink(rel);
          if (!text) return stop(text.error());
          std::string target = fp::IsAbs(*text) ? fp::Clean(*text) : fp::Join(fp::Dir(from), *text);
          auto inside = fp::Rel(source, target);
          if (!inside || *inside == ".." || inside->starts_with("../"))
            return stop(base::Wrap(base::Error("target escapes the workspace"),
                                   "agentloop: isolate workspace symlink " + base::Quote(rel)));
          std::string linkText = *text;
          if (fp::IsAbs(*text)) {
            auto relText = fp::Rel(fp::Dir(to), fp::Join(dest, *inside));
            if (!relText) return stop(relText.error());
            linkText = *relText;
          }
          while (::symlink(linkText.c_str(), to.c_str()) != 0) {
            if (errno != EINTR)
              return stop(
                  base::Error("symlink " + linkText + " " + to + ": " + base::ErrnoText(errno)));
          }
          return false;
        }
        if (!S_ISREG(st.st_mode)) return stop(unsupportedMode("agentloop: ", rel, st.st_mode));
        if (auto c = cloneReadOnlyWorkspaceFile(from, to, st.st_mode & 0777); !c)
          return stop(c.error());
        struct stat after {};
        if (::lstat(from.c_str(), &after) != 0 || after.st_dev != st.st_dev ||
            after.st_ino != st.st_ino || after.st_size != st.st_size ||
            after.st_mode != st.st_mode || mtimeNanos(after) != mtimeNanos(st))
          return stop(base::Error("agentloop: workspace path " + base::Quote(rel) +
                                  " changed while creating the read-only view"));
        return false;
      });
  if (!walked) {
    if (own) return base::Fail(*own);
    return base::Fail(base::Wrap(walked.error(), "agentloop: copy isolated read-only workspace"));
  }
  std::stable_sort(dirModes.begin(), dirModes.end(), [](const auto& a, const auto& b) {
    auto depth = [](const std::string& p) {
      return p.empty() ? -1 : static_cast<long>(std::count(p.begin(), p.end(), '/'));
    };
    return depth(a.first) > depth(b.first);
  });
  for (const auto& [rel, mode] : dirModes) {
    std::string path = rel.empty() ? dest : fp::Join(dest, rel);
    if (::chmod(path.c_str(), mode) != 0)
      return base::Fail(base::Wrap(base::PathError("chmod", path, errno),
                                   "agentloop: preserve isolated directory mode"));
  }
  return base::Ok();
}

bool referenceBoundary(char c, bool after) {
  if (base::IsSpace(static_cast<unsigned char>(c))) return true;
  if (std::string_view("\"'(),:;<=>[]`{}").find(c) != std::string_view::npos) return true;
  return after && (c == '/' || c == '\\');
}

}  // namespace

bool pathWithinWorkspace(std::string_view root, std::string_view path) {
  auto rel = fp::Rel(root, path);
  if (!rel) return false;
  return *rel != ".." && !rel->starts_with("../") && !fp::IsAbs(*rel);
}

base::Result<std::string> resolvePathWithMissingTail(std::string_view path) {
  std::string cur = fp::Clean(path);
  std::vector<std::string> dropped;
  for (;;) {
    auto resolved = fp::EvalSymlinks(cur);
    if (resolved) {
      std::string out = *resolved;
      for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) out = fp::Join(out, *it);
      return fp::Clean(out);
    }
    if (!base::IsNotExist(resolved.error())) return base::Fail(resolved.error());
    std::string parent = fp::Dir(cur);
    if (parent == cur) return base::Fail(resolved.error());
    dropped.push_back(fp::Base(cur));
    cur = parent;
  }
}

bool pathTargetsWorkspace(std::string_view workspace, std::string_view path) {
  if (pathWithinWorkspace(workspace, path)) return true;
  struct stat wst {};
  if (::stat(std::string(workspace).c_str(), &wst) != 0) return false;
  std::string cur = fp::Clean(path);
  struct stat st {};
  while (::stat(cur.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    std::string parent = fp::Dir(cur);
    if (parent == cur) return false;
    cur = parent;
  }
  for (;;) {
    if (::stat(cur.c_str(), &st) == 0 && st.st_dev == wst.st_dev && st.st_ino == wst.st_ino)
      return true;
    std::string parent = fp::Dir(cur);
    if (parent == cur) return false;
    cur = parent;
  }
}

std::vector<std::string> absolutePathCandidates(std::string_view text) {
  std::vector<std::string> out;
  std::string_view seps = " \t\r\n\"'(),;<=>[]`{}";
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && seps.find(text[i]) != std::string_view::npos) ++i;
    size_t j = i;
    while (j < text.size() && seps.find(text[j]) == std::string_view::npos) ++j;
    if (j > i) {
      std::string_view field = text.substr(i, j - i);
      field = base::TrimPrefix(field, "file://");
      field = base::TrimRight(field, ".:");
      if (field.starts_with("/")) out.emplace_back(field);
    }
    i = j;
  }
  return out;
}

bool workspacePathReference(std::string_view text, std::string_view source) {
  if (text.empty() || source == ".") return false;
  for (const std::string& c : absolutePathCandidates(text)) {
    if (pathTargetsWorkspace(source, c)) return true;
    if (auto r = resolvePathWithMissingTail(c); r && pathTargetsWorkspace(source, *r)) return true;
  }
  std::string clean = fp::Clean(source);
  for (size_t pos = text.find(clean); pos != std::string_view::npos;
       pos = text.find(clean, pos + 1)) {
    bool startOk = pos == 0 || referenceBoundary(text[pos - 1], false);
    size_t end = pos + clean.size();
    bool endOk = end == text.size() || referenceBoundary(text[end], true);
    if (startOk && endOk) return true;
  }
  return false;
}

base::Result<readOnlyManifest> captureReadOnlyWorkspaceManifest(std::string_view top) {
  ASSIGN_OR_RETURN(auto root, base::ConfinedRoot::Open(top));
  readOnlyManifest out;
  TRY_STATUS(
      root.Walk("", [&](const std::string& rel, const struct stat& st) -> base::Result<bool> {
        readOnlyWorkspaceEntry e;
        e.mode = st.st_mode;
        e.mtime = mtimeNanos(st);
        if (S_ISDIR(st.st_mode)) {
          e.kind = 1;
        } else if (S_ISREG(st.st_mode)) {
          e.kind = 2;
          ASSIGN_OR_RETURN(auto fd, root.OpenAt(rel, O_RDONLY | O_NONBLOCK));
          base::Sha256Hasher h;
          std::vector<char> buf(64 * 1024);
          for (;;) {
            ssize_t n = ::read(fd.get(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return base::Fail(base::PathError("read", rel, errno));
            if (n == 0) break;
            h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
            e.size += n;
          }
          e.digest = h.Final();
        } else if (S_ISLNK(st.st_mode)) {
          e.kind = 3;
          ASSIGN_OR_RETURN(e.target, root.Readlink(rel));
        } else {
          return base::Fail(unsupportedMode("", rel, st.st_mode));
        }
        out[rel] = std::move(e);
        return true;
      }));
  return out;
}

base::Result<ReadOnlyWorkspace> BeginReadOnlyWorkspace(std::string_view path) {
  std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return base::Fail("agentloop: read-only workspace path is empty");
  auto abs = fp::Abs(trimmed);
  if (!abs)
    return base::Fail(base::Wrap(abs.error(), "agentloop: make read-only workspace path absolute"));
  auto resolvedLinks = fp::EvalSymlinks(*abs);
  if (!resolvedLinks)
    return base::Fail(base::Wrap(resolvedLinks.error(), "agentloop: resolve read-only workspace"));
  auto resolved = fp::Abs(*resolvedLinks);
  if (!resolved)
    return base::Fail(base::Wrap(resolved.error(), "agentloop: make read-only workspace absolute"));
  auto info = base::Stat(*resolved);
  if (!info) return base::Fail(base::Wrap(info.error(), "agentloop: inspect read-only workspace"));
  if (!info->is_dir) return base::Fail("agentloop: read-only workspace is not a directory");

  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmp = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  auto tmpAbs = fp::Abs(tmp);
  if (!tmpAbs)
    return base::Fail(
        base::Wrap(tmpAbs.error(), "agentloop: make read-only script temp directory absolute"));
  auto tmpResolved = fp::EvalSymlinks(*tmpAbs);
  if (!tmpResolved)
    return base::Fail(
        base::Wrap(tmpResolved.error(), "agentloop: resolve read-only script temp directory"));
  if (pathWithinWorkspace(*resolved, *tmpResolved))
    return base::Fail("agentloop: read-only script temp directory overlaps the source workspace");

  std::string templ = fp::Join(*tmpResolved, "tessivane-readonly-script-XXXXXX");
  if (!::mkdtemp(templ.data()))
    return base::Fail(base::Wrap(base::PathError("mkdirtemp", templ, errno),
                                 "agentloop: create isolated read-only workspace"));
  ReadOnlyWorkspace ws;
  ws.root_ = templ;
  for (const char* dir : {"home", "tmp", "xdg-cache", "xdg-config", "xdg-data", "xdg-state"}) {
    std::string p = fp::Join(templ, dir);
    if (::mkdir(p.c_str(), 0700) != 0) {
      base::Error err = base::PathError("mkdir", p, errno);
      ws.Close();
      return base::Fail(base::Wrap(err, "agentloop: create private read-only script environment"));
    }
  }
  ws.sourcePaths_ = {fp::Clean(*abs)};
  if (fp::Clean(*resolved) != ws.sourcePaths_[0]) ws.sourcePaths_.push_back(fp::Clean(*resolved));
  ws.workdir_ = fp::Join(templ, "workspace");
  if (auto c = copyReadOnlyWorkspace(*resolved, ws.workdir_, info->perm() & 0777); !c) {
    ws.Close();
    return base::Fail(c.error());
  }
  auto manifest = captureReadOnlyWorkspaceManifest(ws.workdir_);
  if (!manifest) {
    ws.Close();
    return base::Fail(
        base::Wrap(manifest.error(), "agentloop: capture isolated workspace boundary"));
  }
  ws.before_ = std::move(*manifest);
  return ws;
}

base::Status ReadOnlyWorkspace::ConstrainCommand(
    WorkspaceCommand& cmd, std::shared_ptr<const platform::sandbox::Confiner> confiner) const {
  if (root_.empty()) return base::Fail("agentloop: read-only workspace is unavailable");
  if (cmd.command.path.empty()) return base::Fail("agentloop: read-only workspace command is nil");
  if (!confiner || !confiner->Available())
    return base::Fail(
        "agentloop: enforceable read-only script confinement is unavailable on linux");
  auto resolved = fp::EvalSymlinks(root_);
  if (!resolved)
    return base::Fail(
        base::Wrap(resolved.error(), "agentloop: resolve private read-only script root"));
  auto abs = fp::Abs(*resolved);
  if (!abs)
    return base::Fail(
        base::Wrap(abs.error(), "agentloop: make private read-only script root absolute"));
  cmd.confiner = confiner;
  cmd.policy.writable = {*abs};
  cmd.policy.writable.insert(cmd.policy.writable.end(), writable_.begin(), writable_.end());
  return base::Ok();
}

base::Result<std::string> ReadOnlyWorkspace::AllowWritableDir(std::string_view dir) {
  if (root_.empty()) return base::Fail("agentloop: read-only workspace is unavailable");
  std::string quoted = base::Quote(dir);
  if (!dir.starts_with("/"))
    return base::Fail("agentloop: writable directory " + quoted + " must be absolute");
  auto overlaps = [&](const std::string& p) {
    for (const auto& src : sourcePaths_)
      if (pathWithinWorkspace(src, p) || pathWithinWorkspace(p, src)) return true;
    return false;
  };
  auto tail = resolvePathWithMissingTail(dir);
  if (!tail) return base::Fail(base::Wrap(tail.error(), "agentloop: resolve writable directory"));
  if (overlaps(*tail))
    return base::Fail("agentloop: writable directory " + quoted +
                      " overlaps the read-only workspace");
  if (auto m = base::MkdirAll(dir, 0700); !m)
    return base::Fail(base::Wrap(m.error(), "agentloop: create writable directory"));
  auto resolved = fp::EvalSymlinks(dir);
  if (!resolved)
    return base::Fail(base::Wrap(resolved.error(), "agentloop: resolve writable directory"));
  auto abs = fp::Abs(*resolved);
  if (!abs)
    return base::Fail(base::Wrap(abs.error(), "agentloop: make writable directory absolute"));
  if (overlaps(*abs))
    return base::Fail("agentloop: writable directory " + quoted +
                      " overlaps the read-only workspace");
  writable_.push_back(*abs);
  return *abs;
}

base::Status ReadOnlyWorkspace::RejectSourceReferences(
    const std::vector<std::string>& texts) const {
  for (const auto& text : texts)
    for (const auto& src : sourcePaths_)
      if (workspacePathReference(text, src))
        return base::Fail("read-only script input targets the real workspace path " +
                          base::Quote(src));
  return base::Ok();
}

base::Result<std::vector<std::string>> ReadOnlyWorkspace::AttemptedWrites() const {
  if (root_.empty()) return std::vector<std::string>{};
  auto after = captureReadOnlyWorkspaceManifest(workdir_);
  if (!after)
    return base::Fail(base::Wrap(after.error(), "agentloop: capture read-only script delta"));
  std::set<std::string> changed;
  for (const auto& [p, e] : before_) {
    auto it = after->find(p);
    if (it == after->end() || !(it->second == e)) changed.insert(p);
  }
  for (const auto& [p, e] : *after)
    if (!before_.contains(p)) changed.insert(p);
  return std::vector<std::string>(changed.begin(), changed.end());
}

void ReadOnlyWorkspace::Close() {
  if (root_.empty()) return;
  // Folders copied read-only must be writable again to be emptied.
  if (auto r = base::ConfinedRoot::Open(root_); r) {
    (void)r->Walk("", [&](const std::string& rel, const struct stat& st) -> base::Result<bool> {
      if (S_ISDIR(st.st_mode)) ::chmod(fp::Join(root_, rel).c_str(), 0700);
      return true;
    });
  }
  (void)base::RemoveAll(root_);
  root_.clear();
  workdir_.clear();
  sourcePaths_.clear();
}

}  // namespace tessivane::agentloop
