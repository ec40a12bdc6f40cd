// A temporary folder for tests and scratch work, removed with everything in it on destruction.
#pragma once

#include <string>
#include <string_view>

namespace tessivane::base {

class TempDir {
 public:
  // Creates a fresh folder "<prefix>XXXXXX" under $TMPDIR (or /tmp). Aborts when that fails:
  // nothing sensible can continue without it.
  explicit TempDir(std::string_view prefix = "tessivane-");
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path (links in $TMPDIR resolved).
  const std::string& path() const { return path_; }
  // path() joined with a relative path.
  std::string Join(std::string_view rel) const;
  // Writes a file at the relative path, creating folders as needed; returns its full path.
  // Aborts on failure.
  std::string Write(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace tessivane::base
