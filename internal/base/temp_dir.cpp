#include "internal/base/temp_dir.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/filepath.h"
#include "internal/base/files.h"

namespace tessivane::base {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "TempDir: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string root = (env != nullptr && *env != '\0') ? env : "/tmp";
  std::string templ = filepath::Join(root, std::string(prefix) + "XXXXXX");
  if (::mkdtemp(templ.data()) == nullptr) Die(PathError("mkdtemp", templ, errno).message());
  auto real = filepath::EvalSymlinks(templ);
  path_ = real ? *real : templ;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)RemoveAll(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::string TempDir::Join(std::string_view rel) const {
  return filepath::Join(path_, rel);
}

std::string TempDir::Write(std::string_view rel, std::string_view content) const {
  std::string full = Join(rel);
  if (auto st = MkdirAll(filepath::Dir(full)); !st) Die(st.error().message());
  if (auto st = WriteFile(full, content); !st) Die(st.error().message());
  return full;
}

}  // namespace tessivane::base
