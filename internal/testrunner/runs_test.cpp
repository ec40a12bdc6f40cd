#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"
#include "internal/testrunner/testrunner.h"

namespace tessivane::testrunner {
namespace {

const Runner* runnerByID(const std::string& id) {
  for (const Runner* r : registry())
    if (r->ID() == id) return r;
  return nullptr;
}

std::vector<std::pair<std::string, bool>> summary(const RunOutcome& o) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& r : o.Results) out.emplace_back(r.Name, r.Passed);
  return out;
}

// Offline tools with private caches and a private temporary folder.
class RunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new base::TempDir("tessivane-run-home-");
    base::MkdirAll(home_->Join("tmp"));
    setenv("HOME", home_->path().c_str(), 1);
    setenv("GOCACHE", home_->Join("gocache").c_str(), 1);
    setenv("GOPATH", home_->Join("gopath").c_str(), 1);
    setenv("GOPROXY", "off", 1);
    setenv("npm_config_offline", "true", 1);
    setenv("npm_config_cache", home_->Join("npmcache").c_str(), 1);
    setenv("npm_config_update_notifier", "false", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  static void linkNodeModules(const base::TempDir& project) {
    std::string repo = base::filepath::Clean(base::testing::TestDataDir() + "/../../..");
    ASSERT_TRUE(base::Symlink(repo + "/node_modules", project.Join("node_modules")));
  }
  static base::TempDir* home_;
};
base::TempDir* RunTest::home_ = nullptr;

TEST_F(RunTest, GoPackageOfTheFile) {
  base::TempDir p;
  p.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  p.Write("pkg/a/x_test.go", "package a\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) {}\n");
  p.Write("pkg/a/y_test.go",
          "package a\n\nimport \"testing\"\n\nfunc TestY(t *testing.T) { t.Fatal(\"no\") }\n");
  p.Write("root_test.go", "package m\n\nimport \"testing\"\n\nfunc TestRoot(t *testing.T) {}\n");
  struct Case {
    std::string file, command;
    std::vector<std::pair<std::string, bool>> want;
    int exit_code;
  } cases[] = {
      {"pkg/a/x_test.go", "go test -json -run . ./pkg/a", {{"TestX", true}, {"TestY", false}}, 1},
      {"root_test.go", "go test -json -run . ./.", {{"TestRoot", true}}, 0},
  };
  for (const auto& c : cases) {
    auto o = runnerByID("gotest")->Run(base::Context::Background(), p.path(), c.file);
    EXPECT_TRUE(o.Ran);
    EXPECT_EQ(o.Command, c.command);
    EXPECT_EQ(summary(o), c.want) << o.Stdout << o.Stderr << o.Err;
    EXPECT_EQ(o.ExitCode, c.exit_code);
  }
}

TEST_F(RunTest, Pytest) {
  const std::string test =
      "import pytest\n"
      "class TestCalc:\n    def test_add(self): assert 1 + 1 == 2\n"
      "def test_sub_works(): assert 1 - 1 == 1\n"
      "@pytest.mark.parametrize('x', [1])\ndef test_param(x): assert x\n";
  base::TempDir venv;
  venv.Write("tests/test_calc.py", test);
  base::MkdirAll(venv.Join(".venv/bin"));
  ASSERT_TRUE(base::Symlink("/usr/bin/python3", venv.Join(".venv/bin/python")));
  auto o = runnerByID("pytest")->Run(base::Context::Background(), venv.path(), "tests/test_calc.py");
  EXPECT_EQ(o.Command, venv.Join(".venv/bin/python") +
                           " -m pytest tests/test_calc.py -v --no-header -p no:cacheprovider");
  EXPECT_EQ(summary(o), (std::vector<std::pair<std::string, bool>>{{"add", true}, {"sub works", false}}))
      << o.Stdout;
  EXPECT_EQ(o.ExitCode, 1);

  base::TempDir plain;
  plain.Write("test_x.py", "def test_ok(): pass\n");
  o = runnerByID("pytest")->Run(base::Context::Background(), plain.path(), "test_x.py");
  EXPECT_EQ(o.Command, "pytest test_x.py -v --no-header -p no:cacheprovider");
}

TEST_F(RunTest, NodeTestRunner) {
  base::TempDir p;
  p.Write("a.test.mjs",
          "import { test } from 'node:test'\nimport assert from 'node:assert/strict'\n"
          "test('outer', async (t) => { await t.test('inner', () => {}) })\n"
          "test('wrong', () => { assert.equal(1, 2) })\n");
  p.Write("broken.test.mjs", "this is not javascript\n");
  auto o = runnerByID("nodetest")->Run(base::Context::Background(), p.path(), "a.test.mjs");
  EXPECT_EQ(o.Command, "node --test --test-reporter=tap a.test.mjs");
  EXPECT_EQ(summary(o), (std::vector<std::pair<std::string, bool>>{{"outer", true}, {"wrong", false}}))
      << o.Stdout;
  EXPECT_EQ(o.ExitCode, 1);
}

TEST_F(RunTest, VitestAndNpx) {
  base::TempDir p;
  p.Write("package.json", R"({"type":"module","devDependencies":{"vitest":"3.2.7"}})");
  p.Write("src/__tests__/a.test.ts",
          "import { test, expect } from 'vitest'\n"
          "test('adds', () => { expect(1 + 1).toBe(2) })\n");
  linkNodeModules(p);
  auto o = runnerByID("vitest")->Run(base::Context::Background(), p.path(),
                                     "src/__tests__/a.test.ts");
  EXPECT_EQ(summary(o), (std::vector<std::pair<std::string, bool>>{{"adds", true}}))
      << o.Stdout << o.Stderr << o.SuiteError;
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_TRUE(base::HasSuffix(o.Command, " src/__tests__/a.test.ts"));

  base::TempDir bare;
  bare.Write("vitest.config.ts", "export default {}\n");
  o = runnerByID("vitest")->Run(base::Context::Background(), bare.path(), "a.test.ts");
  EXPECT_TRUE(base::HasPrefix(o.Command, "npx vitest run --reporter=json --outputFile="))
      << o.Command;
  EXPECT_TRUE(base::HasSuffix(o.Command, " a.test.ts"));
}

TEST_F(RunTest, CancelledJestRun) {
  base::TempDir tmp("tessivane-run-tmp-");
  const char* old_tmp = std::getenv("TMPDIR");
  std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);

  base::TempDir p;
  p.Write("package.json", R"({"devDependencies":{"jest":"30.5.2"}})");
  p.Write("hang.test.js", "test('hangs', () => new Promise(() => {}), 600000);\n");
  linkNodeModules(p);
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  std::chrono::seconds(4));
  auto o = runnerByID("jest")->Run(ctx, p.path(), "hang.test.js");
  cancel();
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");

  EXPECT_EQ(o.ExitCode, -1);
  EXPECT_EQ(o.Err, "");
  EXPECT_TRUE(o.Results.empty());
  auto entries = base::ReadDir(tmp.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries)
    EXPECT_FALSE(base::HasPrefix(e.name, "tessivane-test-")) << "report file left behind";
}

}  // namespace
}  // namespace tessivane::testrunner
