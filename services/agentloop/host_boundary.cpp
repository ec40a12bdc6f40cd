#include "services/agentloop/host_boundary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

base::Result<hostWorkspaceMutationSnapshot> readHostWorkspaceMutationSnapshot(
    const std::string& workdir, const RunSourceInventoryEntry& entry) {
  auto path = hostWorkspaceMutationPath(workdir, entry.Path);
  if (!path) return base::Fail(path.error());
  struct stat seen {};
  if (::lstat(path->c_str(), &seen) != 0) return base::Fail(base::PathError("lstat", *path, errno));
  if (!S_ISREG(seen.st_mode) || seen.st_size != entry.Bytes)
    return base::Fail("path is not the expected regular file");
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", *path, errno));
  fdCloser closer{fd};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || !sameFile(opened, seen))
    return base::Fail("path changed while opening");
  std::string data;
  char buf[65536];
  while (static_cast<int64_t>(data.size()) <= kRunSourceInventoryMaxFileBytes) {
    const size_t want = std::min<size_t>(
        sizeof buf, static_cast<size_t>(kRunSourceInventoryMaxFileBytes + 1) - data.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("read", *path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(data.size()) != entry.Bytes ||
      static_cast<int64_t>(data.size()) > kRunSourceInventoryMaxFileBytes)
    return base::Fail("path changed while reading");
  struct stat after {};
  if (::lstat(path->c_str(), &after) != 0 || !S_ISREG(after.st_mode) || !sameFile(after, seen) ||
      after.st_size != entry.Bytes)
    return base::Fail("path changed during read");
  if ("sha256:" + base::Sha256Hex(data) != entry.SHA256)
    return base::Fail("path digest does not match source boundary");
  return hostWorkspaceMutationSnapshot{entry, static_cast<mode_t>(seen.st_mode & 0777),
                                       std::move(data)};
}

base::Status ensureHostWorkspaceMutationParent(const std::string& workdir, const std::string& rel) {
  auto path = hostWorkspaceMutationPath(workdir, rel);
  if (!path) return base::Fail(path.error());
  const std::string root = canonicalTrustWorkspace(workdir);
  auto parent = base::filepath::Rel(root, base::filepath::Dir(*path));
  if (!parent) return base::Fail(parent.error());
  if (*parent == ".") return base::Ok();
  std::string cur = root;
  for (auto part : base::Split(*parent, "/")) {
    if (part.empty() || part == "." || part == "..") return base::Fail("unsafe workspace parent");
    cur = base::filepath::Join(cur, std::string(part));
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno != ENOENT) return base::Fail(base::PathError("lstat", cur, errno));
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST)
        return base::Fail(base::PathError("mkdir", cur, errno));
      if (::lstat(cur.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", cur, errno));
    }
    if (!S_ISDIR(st.st_mode))
      return base::Fail("workspace parent " + base::Quote(part) + " is not a directory");
  }
  return base::Ok();
}

base::Status removeHostWorkspaceMutationPath(const std::string& workdir, const std::string& rel) {
  auto path = hostWorkspaceMutationPath(workdir, rel);
  if (!path) return base::Fail(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return base::Fail(base::PathError("lstat", *path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("host-created path is not a regular file");
  return base::Remove(*path);
}

base::Status restoreHostWorkspaceMutationSnapshot(const std::string& workdir,
                                                  const hostWorkspaceMutationSnapshot& snap) {
  auto path = hostWorkspaceMutationPath(workdir, snap.entry.Path);
  if (!path) return base::Fail(path.error());
  if (auto st = ensureHostWorkspaceMutationParent(workdir, snap.entry.Path); !st) return st;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return base::Fail("existing path is not a regular file");
  } else if (errno != ENOENT) {
    return base::Fail(base::PathError("lstat", *path, errno));
  }
  std::string tmpl =
      base::filepath::Join(base::filepath::Dir(*path), ".tessivane-host-restore-XXXXXX");
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = ::mkstemp(buf.data());
  if (fd < 0) return base::Fail(base::PathError("create", tmpl, errno));
  const std::string tmp(buf.data());
  struct tmpRemover {
    std::string p;
    ~tmpRemover() { ::unlink(p.c_str()); }
  } remover{tmp};
  {
    fdCloser closer{fd};
    size_t off = 0;
    while (off < snap.data.size()) {
      const ssize_t w = ::write(fd, snap.data.data() + off, snap.data.size() - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", tmp, errno));
      }
      off += static_cast<size_t>(w);
    }
    if (::fchmod(fd, snap.mode) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  }
  if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return base::Fail("path changed to a non-regular file before restore");
  if (::rename(tmp.c_str(), path->c_str()) != 0)
    return base::Fail(base::PathError("rename", tmp, errno));
  return base::Ok();
}

}  // namespace

base::Result<std::string> hostWorkspaceMutationPath(const std::string& workdir,
                                                    const std::string& rel) {
  auto r = canonicalRunSourceInventoryPath(rel);
  if (!r) return base::Fail(r.error());
  const std::string root = canonicalTrustWorkspace(workdir);
  if (root.empty()) return base::Fail("workspace is empty");
  const std::string joined = base::filepath::Join(root, *r);
  auto back = base::filepath::Rel(root, joined);
  if (!back || *back == ".." || back->starts_with("../") || back->starts_with("/"))
    return base::Fail("path escapes workspace");
  return joined;
}

std::string hostWorkspaceMutationDeltaSummary(const std::vector<RunSourceDeltaEntry>& delta) {
  std::vector<std::string> items;
  for (const auto& d : delta) items.push_back(d.Path + " (" + d.Kind + ")");
  std::sort(items.begin(), items.end());
  return base::Join(items, ", ");
}

std::string hostWorkspaceMutationRestoreReport::summary() const {
  if (Restored.empty()) return "";
  return "restored " + hostWorkspaceMutationDeltaSummary(Restored);
}

base::Result<std::shared_ptr<hostWorkspaceMutationBoundary>> beginHostWorkspaceMutationBoundary(
    const std::string& run_id, const std::string& workdir) {
  auto inv = captureRunSourceInventory(run_id, workdir);
  if (!inv) return base::Fail(base::Wrap(inv.error(), "capture host lifecycle source boundary"));
  auto b = std::make_shared<defaultHostWorkspaceMutationBoundary>();
  b->runID = inv->RunID;
  b->workdir = inv->Workdir;
  if (inv->Entries)
    for (const auto& e : *inv->Entries) {
      auto snap = readHostWorkspaceMutationSnapshot(inv->Workdir, e);
      if (!snap)
        return base::Fail(
            base::Wrap(snap.error(), "snapshot host lifecycle path " + base::Quote(e.Path)));
      b->snapshots.emplace(e.Path, std::move(*snap));
    }
  b->before = std::move(*inv);
  return std::shared_ptr<hostWorkspaceMutationBoundary>(b);
}

base::Result<hostWorkspaceMutationRestoreReport> defaultHostWorkspaceMutationBoundary::Restore() {
  if (restored) return base::Fail("host lifecycle source boundary was restored more than once");
  restored = true;
  auto after = captureRunSourceInventory(runID, workdir);
  if (!after)
    return base::Fail(base::Wrap(after.error(), "capture post-lifecycle source boundary"));
  auto delta = deriveRunSourceDelta(before, *after);
  if (!delta) return base::Fail(base::Wrap(delta.error(), "derive host lifecycle source delta"));
  if (delta->empty()) return hostWorkspaceMutationRestoreReport{};
  for (const auto& d : *delta) {
    if (d.Kind == "added") {
      if (auto st = removeHostWorkspaceMutationPath(workdir, d.Path); !st)
        return base::Fail(
            base::Wrap(st.error(), "remove host-created path " + base::Quote(d.Path)));
    } else if (d.Kind == "deleted" || d.Kind == "modified") {
      auto it = snapshots.find(d.Path);
      if (it == snapshots.end())
        return base::Fail("host lifecycle boundary lacks snapshot for " + base::Quote(d.Path));
      if (auto st = restoreHostWorkspaceMutationSnapshot(workdir, it->second); !st)
        return base::Fail(
            base::Wrap(st.error(), "restore host lifecycle path " + base::Quote(d.Path)));
    } else {
      return base::Fail("host lifecycle delta " + base::Quote(d.Path) + " has unsupported kind " +
                        base::Quote(d.Kind));
    }
  }
  auto verify = captureRunSourceInventory(runID, workdir);
  if (!verify)
    return base::Fail(base::Wrap(verify.error(), "capture restored host lifecycle boundary"));
  auto left = deriveRunSourceDelta(before, *verify);
  if (!left) return base::Fail(base::Wrap(left.error(), "verify restored host lifecycle boundary"));
  if (!left->empty())
    return base::Fail("host lifecycle source restoration left " + std::to_string(left->size()) +
                      " changed path(s): " + hostWorkspaceMutationDeltaSummary(*left));
  return hostWorkspaceMutationRestoreReport{*delta};
}

}  // namespace tessivane::services
