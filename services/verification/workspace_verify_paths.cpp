#include "services/verification/workspace_verify_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/cloudsync/verify_sync.h"
#include "internal/gitexec/gitexec.h"
#include "internal/gitexec/porcelain.h"
#include "internal/sourcelang/sourcelang.h"
#include "internal/verify/parse/parse.h"
#include "services/verification/verify_corpus.h"

namespace tessivane::services {

namespace {

std::string withoutDotSlash(std::string_view p) {
  std::string_view t = base::TrimSpace(p);
  if (t.starts_with("./")) t.remove_prefix(2);
  return std::string(t);
}

// The content hash of a file read in fixed blocks; ENOENT reported through `missing`.
base::Result<std::string> streamHash(const std::string& path, bool* missing) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return base::Fail(base::PathError("open", path, errno));
  }
  base::Sha256Hasher h;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.FinalHex();
}

}  // namespace

std::vector<std::string> staticVerifyPaths(const std::vector<std::string>& paths) {
  std::set<std::string> kept;
  for (const auto& raw : paths) {
    const std::string p = withoutDotSlash(raw);
    if (p.empty()) continue;
    if (!sourcelang::IsStaticAnalysisPath(p) || parse::LangForPath(p).empty()) continue;
    if (p.ends_with(".min.js")) continue;
    const auto parts = base::Split(p, "/");
    bool skip = false;
    for (size_t i = 0; i + 1 < parts.size() && !skip; ++i)
      skip = verifySkipDir(parts[i]) || std::string_view(parts[i]).starts_with(".");
    if (!skip) kept.insert(p);
  }
  return {kept.begin(), kept.end()};
}

std::vector<data::VerifyWorkspaceFile> hashWorkspacePaths(std::string_view folder,
                                                          const std::vector<std::string>& paths) {
  std::vector<data::VerifyWorkspaceFile> out;
  for (const auto& p : paths) {
    bool missing = false;
    auto sum = streamHash(base::filepath::Join(std::string(folder), p), &missing);
    if (sum) {
      out.push_back({.FilePath = p, .ContentHash = *sum});
    } else if (missing) {
      out.push_back({.FilePath = p, .Deleted = true});
    }
  }
  return out;
}

std::vector<std::string> unionVerifyPaths(const std::vector<std::vector<std::string>>& lists) {
  std::set<std::string> all;
  for (const auto& list : lists)
    for (const auto& raw : list)
      if (auto p = withoutDotSlash(raw); !p.empty()) all.insert(std::move(p));
  return {all.begin(), all.end()};
}

std::string workspaceRevision(const base::Context& ctx, std::string_view folder,
                              std::string_view owner) {
  auto out = gitexec::Run(ctx, folder, {"rev-parse", "HEAD"}, {.Owner = std::string(owner)});
  if (!out) return "";
  return std::string(base::TrimSpace(*out));
}

std::vector<std::string> workspaceChangedFiles(const base::Context& ctx, std::string_view folder,
                                               std::string_view owner) {
  auto [limited, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(8));
  auto out =
      gitexec::Run(limited, folder, {"status", "--porcelain=v1", "-z", "--untracked-files=all"},
                   {.Owner = std::string(owner)});
  cancel();
  if (!out) return {};
  return gitexec::changedFilesFromPorcelainZ(*out);
}

void signWorkspaceSymbol(std::string_view runID, data::VerifyWorkspaceSymbol& s,
                         const verify::attest::Signer& signer) {
  const auto digest = cloudsync::WorkspaceSymbolDigest(runID, s);
  auto [sig, pub] = signer.SignBase64(digest);
  s.Signature = std::move(sig);
  s.Signer = std::move(pub);
}

}  // namespace tessivane::services
