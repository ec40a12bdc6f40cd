// File-system helpers with Go's os semantics and error texts ("open /x/y: no such file or
// directory"). Errors from the system carry a PathErrorDetail and match the sentinels below with
// Is, so callers ask IsNotExist(err) rather than parse texts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

// Go's fs.ErrNotExist, fs.ErrExist, fs.ErrPermission.
const Error& ErrNotExist();    // "file does not exist"
const Error& ErrExist();       // "file already exists"
const Error& ErrPermission();  // "permission denied"

bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

// The operation, path and errno of a failed system call (Go's *fs.PathError).
struct PathErrorDetail : ErrorDetail {
  PathErrorDetail(std::string op, std::string path, int err)
      : op(std::move(op)), path(std::move(path)), errnum(err) {}
  std::string op;
  std::string path;
  int errnum;
};

// The text Go gives an errno value: the C library's description with a lower-case first letter
// ("no such file or directory"), or "errno N" for an unknown value.
std::string ErrnoText(int errnum);

// "op path: ErrnoText(errnum)", matching ErrNotExist/ErrExist/ErrPermission where errno says so,
// and carrying a PathErrorDetail.
Error PathError(std::string_view op, std::string_view path, int errnum);
// ErrnoText(errnum) alone (Go's bare syscall.Errno), matching the sentinels the same way.
Error ErrnoError(int errnum);

struct FileInfo {
  std::string name;  // last element of the path given
  int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::chrono::system_clock::time_point mtime;

  mode_t perm() const { return mode & 07777; }
};

// Stat follows symbolic links; Lstat describes the link itself.
Result<FileInfo> Stat(std::string_view path);
Result<FileInfo> Lstat(std::string_view path);

// Whether something exists at path (following links); false on any error.
bool Exists(std::string_view path);
bool IsDir(std::string_view path);
bool IsRegularFile(std::string_view path);

Result<std::string> ReadFile(std::string_view path);

// Creates or truncates, then writes everything. `perm` applies (before the umask) when the file
// is created.
Status WriteFile(std::string_view path, std::string_view data, mode_t perm = 0644);

// Replaces path with exactly `data` or leaves it as it was: writes a temporary file in the same
// folder, syncs it, sets its mode to `perm` (not masked by the umask), renames it over path and
// syncs the folder. On failure the temporary file is removed.
Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm = 0644);

// Appends, creating the file with `perm` when missing.
Status AppendFile(std::string_view path, std::string_view data, mode_t perm = 0644);

// Creates path and any missing parents; succeeds when path is already a folder.
Status MkdirAll(std::string_view path, mode_t perm = 0755);

// Removes path and everything below it (links are not followed); a missing path is no error.
Status RemoveAll(std::string_view path);

// Removes one file or empty folder.
Status Remove(std::string_view path);
Status Rename(std::string_view from, std::string_view to);
Status Chmod(std::string_view path, mode_t perm);
Status Symlink(std::string_view target, std::string_view link);

struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // the entry itself is a link (not followed)
};

// The entries of a folder sorted by name, without "." and "..".
Result<std::vector<DirEntry>> ReadDir(std::string_view path);

}  // namespace tessivane::base
