// Dependency installation for Node projects: install with the project's own package manager when
// the installed packages do not cover the manifest, with failures callers can classify.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/launch/options.h"

namespace tessivane::launch {

// Carried (Error::As) by every failure of EnsureNodeDeps*. The error itself reads as Error() and
// matches the cause with Is.
struct DependencyInstallError : base::ErrorDetail {
  std::optional<base::Error> Cause;
  std::string Detail;  // the last lines of the installer's output

  std::string Error() const;
  const std::optional<base::Error>& Unwrap() const { return Cause; }
  // Whether the toolchain is missing or has the wrong version (the cause is, or wraps, the
  // not-found error of the process runner).
  bool ToolchainMissing() const;
};

// Null-safe form of DependencyInstallError::ToolchainMissing on an error.
bool ToolchainMissing(const base::Error& err);

// Installs dependencies when needed, honouring the project's lockfile.
base::Status EnsureNodeDeps(std::string_view folder, const Options& opts = {});
// Installs without reading or writing the lockfile; a failure is remembered for 300 seconds per
// set of installation inputs and returned again without running anything.
base::Status EnsureNodeDepsWithoutLockfile(std::string_view folder, const Options& opts = {});

namespace detail {
bool nodeModulesSatisfyPackageManifest(const std::string& folder);
std::string tailBytes(std::string_view output);
std::optional<std::string> installAttemptKey(const std::string& folder);
}  // namespace detail

}  // namespace tessivane::launch
