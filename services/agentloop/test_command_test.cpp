#include "services/agentloop/test_command.h"

#include <gtest/gtest.h>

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
