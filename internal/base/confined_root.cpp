#include "internal/base/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::base {
namespace {

constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;

int RetryClose(int fd) {
  return ::close(fd);
}

// Components of a clean relative path; fails on absolute or upward paths.
Result<std::vector<std::string>> Components(std::string_view rel, std::string_view op) {
  std::string clean = filepath::Clean(rel.empty() ? "." : rel);
  if (clean == ".") return std::vector<std::string>{};
  if (clean.front() == '/' || clean == ".." || clean.starts_with("../"))
    return Fail(PathError(op, rel, EXDEV));
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    out.emplace_back(clean.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string JoinComponents(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::atomic<bool> openat2Missing{false};

// openat2 where the kernel has it (cached after the first ENOSYS).
int OpenBeneath(int dirfd, const std::string& rel, int flags) {
  std::atomic<bool>& missing = openat2Missing;
  if (!missing.load(std::memory_order_relaxed)) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = kResolve;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof(how));
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -1;
      missing.store(true, std::memory_order_relaxed);
      break;
    }
  }
  // A component-by-component walk that refuses every link.
  int cur = ::dup(dirfd);
  if (cur < 0) return -1;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    bool last = end == std::string::npos;
    if (last) end = rel.size();
    std::string comp = rel.substr(start, end - start);
    int f = last ? flags : (O_PATH | O_DIRECTORY);
    int next = ::openat(cur, comp.c_str(), f | O_NOFOLLOW | O_CLOEXEC);
    int saved = errno;
    RetryClose(cur);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    cur = next;
    start = end + 1;
  }
  return cur;
}

}  // namespace

void detail::SetConfinedRootWalkOnly(bool on) {
  openat2Missing.store(on);
}

void UniqueFd::Reset() {
  if (fd_ >= 0) RetryClose(fd_);
  fd_ = -1;
}

Status UniqueFd::Close() {
  int fd = Release();
  if (fd < 0) return Ok();
  if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoError(errno));
  return Ok();
}

Result<std::string> ReadFdBounded(int fd, std::string_view path, uint64_t limit,
                                  const Error& overLimit) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(overLimit);
  }
  return out;
}

Result<ConfinedRoot> ConfinedRoot::Open(std::string_view dir) {
  std::string path(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir, errno));
  ConfinedRoot r;
  r.fd_ = UniqueFd(fd);
  r.name_ = path;
  return r;
}

Result<UniqueFd> ConfinedRoot::Resolve(std::string_view rel, int flags, std::string_view op) const {
  if (!fd_.valid()) return Fail(PathError(op, rel, EBADF));
  ASSIGN_OR_RETURN(auto parts, Components(rel, op));
  std::string joined = JoinComponents(parts, parts.size());
  int fd = joined.empty() ? ::openat(fd_.get(), ".", flags | O_CLOEXEC)
                          : OpenBeneath(fd_.get(), joined, flags);
  if (fd < 0) return Fail(PathError(op, rel, errno));
  return UniqueFd(fd);
}

Result<std::pair<UniqueFd, std::string>> ConfinedRoot::Parent(std::string_view rel,
                                                              std::string_view op) const {
  ASSIGN_OR_RETURN(auto parts, Components(rel, op));
  if (parts.empty()) return Fail(PathError(op, rel, EINVAL));
  ASSIGN_OR_RETURN(auto dir,
                   Resolve(JoinComponents(parts, parts.size() - 1), O_PATH | O_DIRECTORY, op));
  return std::make_pair(std::move(dir), parts.back());
}

Result<ConfinedRoot> ConfinedRoot::OpenRoot(std::string_view rel) const {
  ASSIGN_OR_RETURN(auto fd, Resolve(rel, O_RDONLY | O_DIRECTORY, "open"));
  ConfinedRoot r;
  r.fd_ = std::move(fd);
  r.name_ = name_.empty() ? std::string() : filepath::Join(name_, std::string(rel));
  return r;
}

Result<struct stat> ConfinedRoot::StatTop() const {
  struct stat st {};
  if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return Fail(PathError("stat", name_, errno));
  return st;
}

Result<struct stat> ConfinedRoot::Lstat(std::string_view rel) const {
  ASSIGN_OR_RETURN(auto parts, Components(rel, "lstat"));
  if (parts.empty()) return StatTop();
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "lstat"));
  struct stat st {};
  if (::fstatat(parent.first.get(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(PathError("lstat", rel, errno));
  return st;
}

Result<UniqueFd> ConfinedRoot::OpenAt(std::string_view rel, int flags, mode_t perm) const {
  ASSIGN_OR_RETURN(auto parts, Components(rel, "open"));
  if (parts.empty()) return Resolve("", flags, "open");
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "open"));
  int fd =
      ::openat(parent.first.get(), parent.second.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathError("open", rel, errno));
  return UniqueFd(fd);
}

Result<std::string> ConfinedRoot::Readlink(std::string_view rel) const {
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "readlink"));
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(parent.first.get(), parent.second.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", rel, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return Fail(PathError("readlink", rel, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

Status ConfinedRoot::Mkdir(std::string_view rel, mode_t perm) const {
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "mkdir"));
  if (::mkdirat(parent.first.get(), parent.second.c_str(), perm) != 0)
    return Fail(PathError("mkdir", rel, errno));
  return Ok();
}

Status ConfinedRoot::Remove(std::string_view rel) const {
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "remove"));
  struct stat st {};
  if (::fstatat(parent.first.get(), parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(PathError("remove", rel, errno));
  int flag = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(parent.first.get(), parent.second.c_str(), flag) != 0)
    return Fail(PathError("remove", rel, errno));
  return Ok();
}

Status ConfinedRoot::Symlink(std::string_view target, std::string_view rel) const {
  ASSIGN_OR_RETURN(auto parent, Parent(rel, "symlink"));
  std::string t(target);
  if (::symlinkat(t.c_str(), parent.first.get(), parent.second.c_str()) != 0)
    return Fail(PathError("symlink", rel, errno));
  return Ok();
}

Result<std::vector<ConfinedDirEntry>> ConfinedRoot::ReadDir(std::string_view rel) const {
  ASSIGN_OR_RETURN(auto fd, Resolve(rel, O_RDONLY | O_DIRECTORY, "open"));
  DIR* d = ::fdopendir(fd.get());
  if (!d) return Fail(PathError("readdir", rel, errno));
  fd.Release();
  std::vector<ConfinedDirEntry> out;
  int dfd = ::dirfd(d);
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(PathError("readdir", rel, err));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since listed
      int err = errno;
      ::closedir(d);
      return Fail(PathError("lstat", filepath::Join(std::string(rel), std::string(name)), err));
    }
    out.push_back({std::string(name), static_cast<mode_t>(st.st_mode & S_IFMT)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Status ConfinedRoot::Walk(
    std::string_view rel,
    const std::function<Result<bool>(const std::string&, const struct stat&)>& visit) const {
  struct Frame {
    std::string dir;
    std::vector<ConfinedDirEntry> entries;
    size_t next = 0;
  };
  std::string top = filepath::Clean(rel.empty() ? "." : rel);
  std::vector<Frame> stack;
  {
    ASSIGN_OR_RETURN(auto entries, ReadDir(top));
    stack.push_back({top == "." ? std::string() : top, std::move(entries), 0});
  }
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const ConfinedDirEntry& e = f.entries[f.next++];
    std::string path = f.dir.empty() ? e.name : f.dir + "/" + e.name;
    auto st = Lstat(path);
    if (!st) {
      if (IsNotExist(st.error())) continue;
      return Fail(st.error());
    }
    ASSIGN_OR_RETURN(bool descend, visit(path, *st));
    if (descend && S_ISDIR(st->st_mode)) {
      ASSIGN_OR_RETURN(auto entries, ReadDir(path));
      stack.push_back({path, std::move(entries), 0});
    }
  }
  return Ok();
}

}  // namespace tessivane::base
