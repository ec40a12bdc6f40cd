// File access confined to one open folder. Every path is relative to the folder; resolution goes
// through openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS (a walk of
// O_NOFOLLOW opens where the kernel lacks openat2), so no path and no planted link can lead
// outside the folder. The final component is acted on with the *at calls and never followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();
  // close(2) with its error, for callers that must know whether written data reached the file.
  Status Close();

 private:
  int fd_ = -1;
};

// Reads `fd` to its end. A read error fails with the path error "read <path>: ..."; once more than
// `limit` bytes have come, the read stops and fails with `overLimit`.
Result<std::string> ReadFdBounded(int fd, std::string_view path, uint64_t limit,
                                  const Error& overLimit);

// One entry of a confined folder listing (links are not followed).
struct ConfinedDirEntry {
  std::string name;
  mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... as lstat reports it
};

class ConfinedRoot {
 public:
  // Opens `dir` (links in the path itself are followed: it names the root).
  static Result<ConfinedRoot> Open(std::string_view dir);

  ConfinedRoot() = default;
  ConfinedRoot(ConfinedRoot&&) noexcept = default;
  ConfinedRoot& operator=(ConfinedRoot&&) noexcept = default;

  bool IsOpen() const { return fd_.valid(); }
  // The path the root was opened with ("" for sub-roots: use with messages only).
  const std::string& Name() const { return name_; }
  void Close() { fd_.Reset(); }

  // A root for the folder `rel` below this one; the folder itself must not be a link.
  Result<ConfinedRoot> OpenRoot(std::string_view rel) const;

  // Status of the top folder itself.
  Result<struct stat> StatTop() const;
  // Status of `rel` without following a final link. ENOENT matches ErrNotExist.
  Result<struct stat> Lstat(std::string_view rel) const;
  // Opens `rel` with `flags` (O_NOFOLLOW and O_CLOEXEC are added; a final link fails).
  Result<UniqueFd> OpenAt(std::string_view rel, int flags, mode_t perm = 0) const;
  Result<std::string> Readlink(std::string_view rel) const;
  Status Mkdir(std::string_view rel, mode_t perm) const;
  // One removal: a file, link or special entry, or an empty folder.
  Status Remove(std::string_view rel) const;
  Status Symlink(std::string_view target, std::string_view rel) const;
  // The entries of folder `rel` ("" for the top), sorted by name.
  Result<std::vector<ConfinedDirEntry>> ReadDir(std::string_view rel) const;
  // Walks every entry below `rel` ("" for the top) in lexical order without following links,
  // handing each relative path (joined to `rel`) and its lstat. `visit` returns false to skip the
  // entries below a folder. An error of `visit` ends the walk with it.
  Status Walk(
      std::string_view rel,
      const std::function<Result<bool>(const std::string&, const struct stat&)>& visit) const;

 private:
  // An O_PATH descriptor of the folder holding `rel`'s last component, and that component.
  Result<std::pair<UniqueFd, std::string>> Parent(std::string_view rel, std::string_view op) const;
  Result<UniqueFd> Resolve(std::string_view rel, int flags, std::string_view op) const;

  UniqueFd fd_;
  std::string name_;
};

namespace detail {
// Makes confined roots resolve paths component by component as on kernels without openat2 (for
// tests of that path).
void SetConfinedRootWalkOnly(bool on);
}  // namespace detail

}  // namespace tessivane::base
