#include "services/agentloop/test_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

using Files = std::map<std::string, std::string>;
using Cmd = std::vector<std::string>;

TEST(TestCommand, DetectionRules) {
  const std::string pkgTest = R"({"scripts":{"test":"node --test"}})";
  struct Case {
    const char* name;
    Files files;
    Cmd want;
  } cases[] = {
      {"go and node",
       {{"go.mod", "module x\n"}, {"package.json", pkgTest}},
       {"go", "test", "./..."}},
      {"npm", {{"package.json", pkgTest}}, {"npm", "test"}},
      {"bun", {{"package.json", pkgTest}, {"bun.lockb", ""}}, {"bun", "run", "test"}},
      {"conflicting lockfiles",
       {{"package.json", pkgTest},
        {"yarn.lock", ""},
        {"pnpm-lock.yaml", ""},
        {"requirements.txt", ""}},
       {}},
      {"package without test script, python marker",
       {{"package.json", R"({"scripts":{"build":"tsc"}})"}, {"requirements.txt", "pytest\n"}},
       {"pytest", "-q"}},
      {"cargo", {{"Cargo.toml", ""}}, {"cargo", "test"}},
      {"maven", {{"pom.xml", ""}}, {"mvn", "-q", "test"}},
      {"gradle", {{"settings.gradle.kts", ""}}, {"gradle", "test"}},
      {"loose python test", {{"test_app.py", ""}}, {"pytest", "-q"}},
      {"loose go test", {{"x_test.go", ""}}, {"go", "test", "./..."}},
      {"bare node tests",
       {{"src/__tests__/app.js", ""},
        {"lib/util.test.mjs", ""},
        {"lib/contest.js", ""},
        {"node_modules/dep/test.js", ""}},
       {"node", "--test", "lib/util.test.mjs", "src/__tests__/app.js"}},
      {"nothing", {{"README.md", ""}}, {}},
  };
  for (const auto& c : cases) {
    base::TempDir dir{"test-cmd-"};
    for (const auto& [rel, body] : c.files) {
      ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(dir.Join(rel))));
      ASSERT_TRUE(base::WriteFile(dir.Join(rel), body));
    }
    // Stop the project search at the fixture (a parent folder may hold a package.json).
    ASSERT_TRUE(base::MkdirAll(dir.Join(".git")));
    EXPECT_EQ(detectTestCommand(dir.path()), c.want) << c.name;
  }
  EXPECT_TRUE(detectTestCommand("").empty());
}

// A chain of folders whose full path is longer than the system allows; the walk cannot enter
// its deep end. Removes the chain when it goes.
class TooDeepFolder {
 public:
  explicit TooDeepFolder(const std::string& parent) {
    fds_.push_back(::open(parent.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 24 && fds_.back() >= 0; ++i) {
      if (::mkdirat(fds_.back(), name_.c_str(), 0755) != 0) break;
      fds_.push_back(::openat(fds_.back(), name_.c_str(), O_RDONLY | O_DIRECTORY));
    }
    const int fd = ::openat(fds_.back(), "deep.test.js", O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) ::close(fd);
  }
  ~TooDeepFolder() {
    (void)::unlinkat(fds_.back(), "deep.test.js", 0);
    for (size_t i = fds_.size() - 1; i > 0; --i) {
      ::close(fds_[i]);
      (void)::unlinkat(fds_[i - 1], name_.c_str(), AT_REMOVEDIR);
    }
    ::close(fds_[0]);
  }

 private:
  std::string name_ = std::string(200, 'd');
  std::vector<int> fds_;
};

TEST(TestCommand, BareNodeTestFilesWalkPastFoldersItCannotRead) {
  base::TempDir dir{"test-cmd-"};
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) {
    const auto rel = "p" + std::to_string(10 + i) + "/x.test.js";
    ASSERT_TRUE(base::MkdirAll(base::filepath::Dir(dir.Join(rel))));
    ASSERT_TRUE(base::WriteFile(dir.Join(rel), ""));
    want.push_back(rel);
  }
  ASSERT_TRUE(base::MkdirAll(dir.Join("deep")));
  TooDeepFolder deep(dir.Join("deep"));
  EXPECT_EQ(bareNodeTestFiles(dir.path()), want);
}

TEST(TestCommand, NodeTestFileNames) {
  struct Case {
    const char* name;
    const char* rel;
    bool want;
  } cases[] = {
      {"test.js", "test.js", true},       {"contest.js", "contest.js", false},
      {"app.js", "tests/app.js", true},   {"util.test.mjs", "lib/util.test.mjs", true},
      {"spec-a.cjs", "spec-a.cjs", true}, {"a.test.ts", "a.test.ts", false},
      {"x_spec.js", "x_spec.js", true},   {"t.js", "src/t.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNodeTestFileName(c.name, c.rel), c.want) << c.rel;
}

}  // namespace
}  // namespace tessivane::services
