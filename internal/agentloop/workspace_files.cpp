#include "internal/agentloop/workspace_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/agentloop/rollback_nodes.h"
#include "internal/base/filepath.h"

namespace tessivane::agentloop {

namespace {

// Reads at most `max` bytes with as many reads as it takes.
std::string readUpTo(int fd, size_t max) {
  std::string buf(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, buf.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

// Opens a regular file for reading without blocking on special files; links were refused by
// the caller's open flags.
bool regularOpen(int fd) {
  struct stat st;
  return fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool sniffBinary(base::UniqueFd fd) {
  if (!regularOpen(fd.get())) return true;
  std::string head = readUpTo(fd.get(), kBinarySniffBytes);
  return head.find('\0') != std::string::npos;
}

std::optional<std::string> clampedRead(base::UniqueFd fd, size_t limit) {
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return std::nullopt;
  std::string text = readUpTo(fd.get(), limit + 1);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (text.size() > limit) {
    text.resize(limit);
    text += kTruncationMarker;
  }
  return text;
}

base::UniqueFd openNoFollow(std::string_view path) {
  std::string p(path);
  return base::UniqueFd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

base::UniqueFd openAt(const base::ConfinedRoot& root, std::string_view rel) {
  auto fd = root.OpenAt(rel, O_RDONLY | O_NONBLOCK);
  return fd ? std::move(*fd) : base::UniqueFd();
}

bool visibleByMeta(std::string_view name, const struct stat& entry) {
  if (deniedFileExt(name)) return false;
  if (S_ISLNK(entry.st_mode)) return false;
  if (entry.st_size > static_cast<off_t>(kMaxVisibleFileBytes)) return false;
  return true;
}

}  // namespace

bool looksBinary(std::string_view path) {
  return sniffBinary(openNoFollow(path));
}

bool looksBinaryAt(const base::ConfinedRoot& root, std::string_view rel) {
  return sniffBinary(openAt(root, rel));
}

std::optional<std::string> readClamped(std::string_view path, size_t limit) {
  return clampedRead(openNoFollow(path), limit);
}

std::optional<std::string> readClampedAt(const base::ConfinedRoot& root, std::string_view rel,
                                         size_t limit) {
  return clampedRead(openAt(root, rel), limit);
}

std::optional<std::string> readClampedIn(std::string_view root, std::string_view rel,
                                         size_t limit) {
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return std::nullopt;
  return readClampedAt(*r, rel, limit);
}

std::optional<std::string> readFileAt(const base::ConfinedRoot& root, std::string_view rel) {
  base::UniqueFd fd = openAt(root, rel);
  if (!regularOpen(fd.get())) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool visibleWorkspaceFile(std::string_view path, const struct stat& entry) {
  if (!visibleByMeta(base::filepath::Base(path), entry)) return false;
  if (entry.st_size == 0) return true;
  return !looksBinary(path);
}

bool visibleWorkspaceFileAt(const base::ConfinedRoot& root, std::string_view rel,
                            const struct stat& entry) {
  if (!visibleByMeta(base::filepath::Base(rel), entry)) return false;
  if (entry.st_size == 0) return true;
  return !looksBinaryAt(root, rel);
}

void walkWorkspace(const base::ConfinedRoot& root, bool skip_dirs,
                   const std::function<WalkStep(const std::string&, const struct stat&)>& visit) {
  struct Frame {
    std::string dir;
    std::vector<base::ConfinedDirEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto top = root.ReadDir("");
  if (!top) return;
  stack.push_back({"", std::move(*top), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const base::ConfinedDirEntry& e = f.entries[f.next++];
    std::string rel = f.dir.empty() ? e.name : f.dir + "/" + e.name;
    auto st = root.Lstat(rel);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      if (skip_dirs && workspaceContextSkipDirs().contains(e.name)) continue;
      WalkStep step = visit(rel, *st);
      if (step == WalkStep::kStop) return;
      if (step == WalkStep::kSkipDir) continue;
      auto entries = root.ReadDir(rel);
      if (entries) stack.push_back({rel, std::move(*entries), 0});
      continue;
    }
    if (visit(rel, *st) == WalkStep::kStop) return;
  }
}

std::vector<std::string> collectTree(std::string_view root) {
  std::vector<std::string> out;
  if (workspaceContextSkipDirs().contains(base::filepath::Base(root))) return out;
  auto r = base::ConfinedRoot::Open(root);
  if (!r) return out;
  walkWorkspace(*r, true, [&](const std::string& rel, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return WalkStep::kContinue;
    if (!visibleWorkspaceFileAt(*r, rel, st)) return WalkStep::kContinue;
    out.push_back(rel);
    return out.size() > kListingStop ? WalkStep::kStop : WalkStep::kContinue;
  });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessivane::agentloop
