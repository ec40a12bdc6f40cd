#include "internal/base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "internal/base/filepath.h"

namespace tessivane::base {
namespace {

std::string Str(std::string_view s) {
  return std::string(s);
}

// The sentinel an errno value matches, if any.
const Error* SentinelFor(int errnum) {
  switch (errnum) {
    case ENOENT:
      return &ErrNotExist();
    case EEXIST:
    case ENOTEMPTY:
      return &ErrExist();
    case EACCES:
    case EPERM:
      return &ErrPermission();
    default:
      return nullptr;
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error close gives.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status WriteWithFlags(std::string_view path, std::string_view data, mode_t perm, int flags) {
  std::string p = Str(path);
  int fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathError("open", p, errno));
  Fd f(fd);
  TRY_STATUS(WriteAll(fd, data, p));
  if (f.Close() != 0) return Fail(PathError("close", p, errno));
  return Ok();
}

FileInfo ToInfo(std::string_view path, const struct stat& st) {
  FileInfo fi;
  fi.name = filepath::Base(path);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return fi;
}

}  // namespace

const Error& ErrNotExist() {
  static const Error e = Error::Sentinel("file does not exist");
  return e;
}
const Error& ErrExist() {
  static const Error e = Error::Sentinel("file already exists");
  return e;
}
const Error& ErrPermission() {
  static const Error e = Error::Sentinel("permission denied");
  return e;
}

bool IsNotExist(const Error& err) {
  return err.Is(ErrNotExist());
}
bool IsExist(const Error& err) {
  return err.Is(ErrExist());
}
bool IsPermission(const Error& err) {
  return err.Is(ErrPermission());
}

std::string ErrnoText(int errnum) {
  const char* desc = ::strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text = desc;
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(int errnum) {
  std::string text = ErrnoText(errnum);
  if (const Error* s = SentinelFor(errnum)) return WrapAs(*s, std::move(text));
  return Error(std::move(text));
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = Str(op) + " " + Str(path) + ": " + ErrnoText(errnum);
  Error detail =
      Error::WithDetail(text, std::make_shared<const PathErrorDetail>(Str(op), Str(path), errnum));
  if (const Error* s = SentinelFor(errnum)) return WrapAs(Join({*s, detail}), std::move(text));
  return detail;
}

Result<FileInfo> Stat(std::string_view path) {
  struct stat st;
  std::string p = Str(path);
  if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p, errno));
  return ToInfo(path, st);
}

Result<FileInfo> Lstat(std::string_view path) {
  struct stat st;
  std::string p = Str(path);
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", p, errno));
  return ToInfo(path, st);
}

bool Exists(std::string_view path) {
  return Stat(path).has_value();
}
bool IsDir(std::string_view path) {
  auto fi = Stat(path);
  return fi && fi->is_dir;
}
bool IsRegularFile(std::string_view path) {
  auto fi = Stat(path);
  return fi && fi->is_regular;
}

Result<std::string> ReadFile(std::string_view path) {
  std::string p = Str(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", p, errno));
  Fd f(fd);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", p, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(std::string_view path, std::string_view data, mode_t perm) {
  return WriteWithFlags(path, data, perm, O_TRUNC);
}

Status AppendFile(std::string_view path, std::string_view data, mode_t perm) {
  return WriteWithFlags(path, data, perm, O_APPEND);
}

Status WriteFileAtomic(std::string_view path, std::string_view data, mode_t perm) {
  const std::string target = Str(path);
  const std::string dir = filepath::Dir(target);
  std::string tmp = filepath::Join(dir, "." + filepath::Base(target) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  Fd f(fd);
  auto fail = [&](Error err) -> Status {
    if (f.get() >= 0) f.Close();
    ::unlink(tmp.c_str());
    return Fail(std::move(err));
  };
  if (auto st = WriteAll(fd, data, tmp); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", tmp, errno));
  if (::fchmod(fd, perm) != 0) return fail(PathError("chmod", tmp, errno));
  if (f.Close() != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return fail(WrapAs(ErrnoError(e), "rename " + tmp + " " + target + ": " + ErrnoText(e)));
  }
  // Make the rename itself durable; a failure here no longer endangers the data.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status MkdirAll(std::string_view path, mode_t perm) {
  std::string p = Str(path);
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  size_t i = p.size();
  while (i > 0 && p[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && p[j - 1] != '/') --j;
  if (j > 1) TRY_STATUS(MkdirAll(std::string_view(p).substr(0, j - 1), perm));
  if (::mkdir(p.c_str(), perm) != 0) {
    int e = errno;
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(PathError("mkdir", p, e));
  }
  return Ok();
}

Status RemoveAll(std::string_view path) {
  std::string p = Str(path);
  if (p.empty() || p == "." || p.ends_with("/.")) return Fail(PathError("RemoveAll", p, EINVAL));
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(PathError("unlinkat", p, ec.value()));
  return Ok();
}

Status Remove(std::string_view path) {
  std::string p = Str(path);
  if (::unlink(p.c_str()) == 0) return Ok();
  int e = errno;
  if (::rmdir(p.c_str()) == 0) return Ok();
  // rmdir of a non-folder says ENOTDIR: then the unlink error is the real one.
  if (errno != ENOTDIR) e = errno;
  return Fail(PathError("remove", p, e));
}

Status Rename(std::string_view from, std::string_view to) {
  std::string f = Str(from), t = Str(to);
  if (::rename(f.c_str(), t.c_str()) == 0) return Ok();
  int e = errno;
  return Fail(WrapAs(ErrnoError(e), "rename " + f + " " + t + ": " + ErrnoText(e)));
}

Status Chmod(std::string_view path, mode_t perm) {
  std::string p = Str(path);
  if (::chmod(p.c_str(), perm) != 0) return Fail(PathError("chmod", p, errno));
  return Ok();
}

Status Symlink(std::string_view target, std::string_view link) {
  std::string t = Str(target), l = Str(link);
  if (::symlink(t.c_str(), l.c_str()) == 0) return Ok();
  int e = errno;
  return Fail(WrapAs(ErrnoError(e), "symlink " + t + " " + l + ": " + ErrnoText(e)));
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  std::string p = Str(path);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return Fail(PathError("open", p, errno));
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", p, errno));
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    DirEntry de;
    de.name = std::string(n);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISREG(st.st_mode) ? DT_REG
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
    }
    de.is_dir = type == DT_DIR;
    de.is_regular = type == DT_REG;
    de.is_symlink = type == DT_LNK;
    out.push_back(std::move(de));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace tessivane::base
