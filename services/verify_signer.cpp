#include "services/verify_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/paths/project_state.h"

namespace tessivane::services {

std::optional<verify::attest::Signer> readSigner(const std::string& path) {
  struct stat st {};
  // Only a regular file of exactly 32 bytes can be a seed; anything else is not read at all.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 32) {
    return std::nullopt;
  }
  auto data = base::ReadFile(path);
  if (!data || data->size() != 32) return std::nullopt;
  auto s = verify::attest::NewSignerFromSeed(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
  if (!s) return std::nullopt;
  return *s;
}

namespace {

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<verify::attest::Signer> loadOrCreateSigner(const std::string& path) {
  if (auto s = readSigner(path)) return s;
  auto seed = verify::attest::GenerateSeed();
  if (!seed) return std::nullopt;
  const std::string dir = base::filepath::Dir(path);
  if (!base::MkdirAll(dir, 0700)) return std::nullopt;
  std::string tmp = base::filepath::Join(dir, ".signing-key-XXXXXX");
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::nullopt;
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  const bool written = writeAll(fd, seed->data(), seed->size()) && ::fchmod(fd, 0600) == 0;
  if (::close(fd) != 0 || !written) return std::nullopt;
  // Another creator may have won meanwhile: its seed is the project's.
  if (auto s = readSigner(path)) return s;
  int rc;
  do {
    rc = ::link(tmp.c_str(), path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return readSigner(path);
  auto s = verify::attest::NewSignerFromSeed(*seed);
  if (!s) return std::nullopt;
  return *s;
}

std::optional<verify::attest::Signer> projectSignerForRoot(const base::System& sys,
                                                           std::string_view root) {
  auto state = paths::EnsureProjectStateDir(sys, root);
  if (!state) return std::nullopt;
  return loadOrCreateSigner(base::filepath::Join(*state, "verify", "signing.key"));
}

std::optional<verify::attest::Signer> projectSignerForRoot(std::string_view root) {
  return projectSignerForRoot(base::RealSystem::Get(), root);
}

}  // namespace tessivane::services
