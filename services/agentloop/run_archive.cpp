#include "services/agentloop/run_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "services/agentloop/service.h"

namespace tessivane::services {

namespace {

void put16(std::string& b, uint32_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

struct centralEntry {
  std::string name;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t size = 0;
  uint32_t offset = 0;
};

// The ZIP stream: local headers with a data descriptor after each entry's data (general flag bit
// 3), since sizes are known only once the entry is written; DOS time and date zero.
class zipStream {
 public:
  explicit zipStream(const ArchiveSink& sink) : sink_(sink) {}

  base::Status emit(std::string_view bytes) {
    offset_ += bytes.size();
    if (offset_ > 0xFFFFFFF0ull) return base::Fail("zip: archive exceeds 4 GiB");
    return sink_(bytes);
  }

  base::Status addFile(const std::string& name, int fd, int64_t cap) {
    centralEntry ce;
    ce.name = name;
    ce.offset = static_cast<uint32_t>(offset_);
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, 0x0008 | 0x0800);  // data descriptor, UTF-8 names
    put16(h, 8);                // deflate
    put16(h, 0);
    put16(h, 0);
    put32(h, 0);
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<uint32_t>(name.size()));
    put16(h, 0);
    h += name;
    TRY_STATUS(emit(h));

    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK)
      return base::Fail("zip: deflate init failed");
    struct endOnExit {
      z_stream* z;
      ~endOnExit() { deflateEnd(z); }
    } guard{&zs};
    std::vector<char> in(1 << 16), out(1 << 16);
    uLong crc = crc32(0, nullptr, 0);
    int64_t left = cap;
    uint64_t compressed = 0, size = 0;
    bool eof = false;
    while (!eof) {
      ssize_t n = 0;
      if (left > 0) {
        n = ::read(fd, in.data(), static_cast<size_t>(std::min<int64_t>(left, in.size())));
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::PathError("read", name, errno));
        }
      }
      if (n == 0) eof = true;
      left -= n;
      size += static_cast<uint64_t>(n);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n));
      zs.next_in = reinterpret_cast<Bytef*>(in.data());
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = reinterpret_cast<Bytef*>(out.data());
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = deflate(&zs, eof ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_ERROR) return base::Fail("zip: deflate failed");
        const size_t have = out.size() - zs.avail_out;
        compressed += have;
        if (have > 0) TRY_STATUS(emit(std::string_view(out.data(), have)));
      } while (zs.avail_out == 0);
    }
    ce.crc = static_cast<uint32_t>(crc);
    ce.compressed = static_cast<uint32_t>(compressed);
    ce.size = static_cast<uint32_t>(size);
    std::string d;
    put32(d, 0x08074b50);
    put32(d, ce.crc);
    put32(d, ce.compressed);
    put32(d, ce.size);
    TRY_STATUS(emit(d));
    entries_.push_back(std::move(ce));
    return base::Ok();
  }

  base::Status finish() {
    const uint64_t start = offset_;
    for (const auto& e : entries_) {
      std::string c;
      put32(c, 0x02014b50);
      put16(c, 20);
      put16(c, 20);
      put16(c, 0x0008 | 0x0800);
      put16(c, 8);
      put16(c, 0);
      put16(c, 0);
      put32(c, e.crc);
      put32(c, e.compressed);
      put32(c, e.size);
      put16(c, static_cast<uint32_t>(e.name.size()));
      put16(c, 0);
      put16(c, 0);
      put16(c, 0);
      put16(c, 0);
      put32(c, 0);
      put32(c, e.offset);
      c += e.name;
      TRY_STATUS(emit(c));
    }
    std::string end;
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<uint32_t>(entries_.size()));
    put16(end, static_cast<uint32_t>(entries_.size()));
    put32(end, static_cast<uint32_t>(offset_ - start));
    put32(end, static_cast<uint32_t>(start));
    put16(end, 0);
    return emit(end);
  }

  size_t count() const { return entries_.size(); }

 private:
  const ArchiveSink& sink_;
  uint64_t offset_ = 0;
  std::vector<centralEntry> entries_;
};

// Depth first, names in lexical order; only regular files are added.
base::Status walk(zipStream& zip, const std::string& root, const std::string& rel,
                  const std::string& name, int64_t& budget, const runArchiveLimits& limits,
                  int depth) {
  if (depth > 256) return base::Fail("zip: folders nested too deeply under " + root);
  const std::string dir = rel.empty() ? root : base::filepath::Join(root, rel);
  ASSIGN_OR_RETURN(auto entries, base::ReadDir(dir));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : entries) {
    const std::string child_rel = rel.empty() ? entry.name : base::filepath::Join(rel, entry.name);
    const std::string path = base::filepath::Join(root, child_rel);
    ASSIGN_OR_RETURN(auto info, base::Lstat(path));
    if (info.is_dir) {
      TRY_STATUS(walk(zip, root, child_rel, name, budget, limits, depth + 1));
      continue;
    }
    if (!info.is_regular) continue;
    if (zip.count() >= kRunArchiveMaxEntries)
      return base::Fail("zip: more than " + std::to_string(kRunArchiveMaxEntries) + " files");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    struct closeOnExit {
      int fd;
      ~closeOnExit() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) continue;  // replaced by something else meanwhile
    const int64_t take = std::min<int64_t>(st.st_size, limits.FileCap);
    if (take > budget)
      return base::Fail("zip: the run folder holds more than " + std::to_string(limits.TotalCap) +
                        " bytes of files");
    // A file may grow while it is read; the entry takes at most what the budget still allows.
    const int64_t cap = std::min<int64_t>(limits.FileCap, budget);
    budget -= take;
    TRY_STATUS(zip.addFile(name + "/" + child_rel, fd, cap));
  }
  return base::Ok();
}

}  // namespace

base::Status zipRunFolder(const std::string& dir, const std::string& name, const ArchiveSink& sink,
                          runArchiveLimits limits) {
  zipStream zip(sink);
  int64_t budget = limits.TotalCap;
  TRY_STATUS(walk(zip, dir, "", name, budget, limits, 0));
  return zip.finish();
}

base::Status ZipSwarmRunTo(AgentLoopService& service, const std::string& run_id,
                           const std::string& destination) {
  ASSIGN_OR_RETURN(auto dir, service.safeRunDir(run_id));
  auto info = base::Stat(dir);
  if (!info || !info->is_dir) return base::Fail("swarm run " + base::Quote(run_id) + " not found");
  const std::string tmp = destination + ".partial-" + base::filepath::Base(dir);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::PathError("open", tmp, errno));
  auto write = [fd, &tmp](std::string_view bytes) -> base::Status {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", tmp, errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  };
  auto st = zipRunFolder(dir, base::filepath::Base(dir), write);
  if (st && ::fsync(fd) != 0) st = base::Fail(base::PathError("sync", tmp, errno));
  if (::close(fd) != 0 && st) st = base::Fail(base::PathError("close", tmp, errno));
  if (st) st = base::Rename(tmp, destination);
  if (!st) (void)base::Remove(tmp);
  return st;
}

}  // namespace tessivane::services
