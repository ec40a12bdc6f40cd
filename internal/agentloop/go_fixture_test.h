// The Go fixture workspace of the patch-check tests, copied into a temp folder per test.
#pragma once

#include <filesystem>
#include <string>

#include "internal/base/temp_dir.h"

namespace tessivane::agentloop::testing {

inline std::string TestDataDir() {
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  return (exe.parent_path() / TESSIVANE_TESTDATA_REL).lexically_normal().string();
}

// A fresh copy of testdata/gows (a module with a main package and a "todo" package with tests).
struct GoWorkspace {
  base::TempDir dir{"agentloop-gows-"};
  std::string root = dir.Join("ws");
  GoWorkspace() {
    std::filesystem::copy(TestDataDir() + "/gows", root, std::filesystem::copy_options::recursive);
  }
};

}  // namespace tessivane::agentloop::testing
