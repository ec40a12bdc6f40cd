// The testdata folder of the package whose test binary is running. Test binaries are compiled
// with the folder's path relative to the binary (TESSIVANE_TESTDATA_REL), so no absolute path of
// the checkout enters a compile command; the full path is found here from the binary's own.
#pragma once

#include <filesystem>
#include <string>

namespace tessivane::base::testing {

inline std::string TestDataDir() {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}

}  // namespace tessivane::base::testing
