#include "internal/testrunner/suite.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "internal/base/files.h"
#include "internal/base/filepath.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/base/test_data.h"

namespace tessivane::testrunner {
namespace {

// Go, npm and npx stay offline and keep their caches in a private folder.
class SuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new base::TempDir("tessivane-suite-home-");
    setenv("HOME", home_->path().c_str(), 1);
    setenv("GOCACHE", home_->Join("gocache").c_str(), 1);
    setenv("GOPATH", home_->Join("gopath").c_str(), 1);
    setenv("GOPROXY", "off", 1);
    setenv("GOFLAGS", "-mod=mod", 1);
    setenv("npm_config_offline", "true", 1);
    setenv("npm_config_cache", home_->Join("npmcache").c_str(), 1);
    setenv("npm_config_update_notifier", "false", 1);
  }
  static void TearDownTestSuite() {
    delete home_;
    home_ = nullptr;
  }
  // The repository's installed Node packages, linked into a fixture project.
  static void linkNodeModules(const base::TempDir& project) {
    std::string repo = base::filepath::Clean(base::testing::TestDataDir() + "/../../..");
    ASSERT_TRUE(base::Symlink(repo + "/node_modules", project.Join("node_modules")));
  }
  static base::TempDir* home_;
};
base::TempDir* SuiteTest::home_ = nullptr;

TEST_F(SuiteTest, GoModule) {
  base::TempDir p;
  p.Write("go.mod", "module example.com/m\n\ngo 1.19\n");
  p.Write("m_test.go",
          "package m\n\nimport \"testing\"\n\n"
          "func TestOK(t *testing.T) {}\n"
          "func TestBad(t *testing.T) {\n"
          "\tt.Run(\"has_space\", func(t *testing.T) { t.Errorf(\"want 2\") })\n}\n");
  auto o = RunSuiteWith(base::Context::Background(), p.path(), {.GoRace = false, .GoRuns = 2});
  EXPECT_TRUE(o.Ran);
  EXPECT_EQ(o.Tool, "go test");
  EXPECT_EQ(o.Command, "go test -count=2 ./... -json");
  EXPECT_EQ(o.ExitCode, 1);
  EXPECT_EQ(o.Total, 3);
  EXPECT_EQ(o.Passed, 1);
  EXPECT_EQ(o.Failures, (std::vector<std::string>{"TestBad", "has space"}));
  ASSERT_EQ(o.FailureDetails.size(), 2u);
  EXPECT_EQ(o.FailureDetails[1].Identity, "example.com/m::TestBad/has_space");
  EXPECT_TRUE(base::Contains(o.FailureDetails[1].Message, "want 2")) << o.FailureDetails[1].Message;
}

TEST_F(SuiteTest, GoBuildFailureAndModuleless) {
  base::TempDir p;
  p.Write("go.mod", "module example.com/b\n\ngo 1.19\n");
  p.Write("b_test.go", "package b\n\nimport \"testing\"\n\nfunc TestX(t *testing.T) { undefinedCall() }\n");
  auto o = RunSuite(base::Context::Background(), p.path());
  EXPECT_EQ(o.Total, 0);
  EXPECT_NE(o.ExitCode, 0);
  EXPECT_EQ(o.SuiteError,
            "Test suite exited with a non-zero status but produced no parseable results.");

  base::TempDir loose;
  loose.Write("a_test.go", "package a\n\nimport \"testing\"\n\nfunc TestA(t *testing.T) {}\n");
  o = RunSuite(base::Context::Background(), loose.path());
  EXPECT_EQ(o.Command, "GO111MODULE=off go test ./... -json");
  EXPECT_EQ(o.Passed, 1) << o.Output;
  EXPECT_EQ(o.ExitCode, 0);
}

TEST(GoSuiteOutputTest, DiagnosticsFirst) {
  std::string out =
      R"({"Action":"output","Package":"m","Output":"# m\n"})"
      "\n"
      R"({"Action":"output","Package":"m","Output":"m/x.go:3: build failed here\n"})"
      "\n";
  std::string got = goSuiteOutput("stderr text\n", out);
  EXPECT_TRUE(base::HasPrefix(got, "Failure diagnostics:\nm/x.go:3: build failed here\n\n"
                                   "Latest runner output:\nstderr text"))
      << got;
  EXPECT_EQ(goSuiteOutput("e", "o"), "eo");
}

TEST(GoSuiteTimeoutFlagTest, Table) {
  struct Case {
    std::chrono::milliseconds away;
    std::string want;
  } cases[] = {
      {std::chrono::milliseconds(300500), "-timeout=4m55s"},
      {std::chrono::milliseconds(8000), "-timeout=6s"},
      {std::chrono::milliseconds(10500), "-timeout=5s"},
      {std::chrono::milliseconds(1200), ""},
      {std::chrono::milliseconds(3605500), "-timeout=1h0m0s"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.away);
    EXPECT_EQ(goSuiteTimeoutFlag(ctx), c.want) << c.away.count();
    cancel();
  }
  EXPECT_EQ(goSuiteTimeoutFlag(base::Context::Background()), "");
}

TEST_F(SuiteTest, Pytest) {
  struct Case {
    std::string name, test;
    int passed, failed, total;
  } cases[] = {
      {"mixed",
       "import pytest\n@pytest.fixture\ndef broken():\n    raise RuntimeError('x')\n"
       "def test_a(): assert True\ndef test_b(): assert True\ndef test_c(): assert False\n"
       "def test_d(broken): pass\n",
       2, 2, 4},
      {"no tests", "x = 1\n", 0, 1, 1},
  };
  for (const auto& c : cases) {
    base::TempDir p;
    p.Write("pytest.ini", "[pytest]\n");
    p.Write("test_mod.py", c.test);
    base::MkdirAll(p.Join(".venv/bin"));
    ASSERT_TRUE(base::Symlink("/usr/bin/python3", p.Join(".venv/bin/python")));
    auto o = RunSuite(base::Context::Background(), p.path());
    EXPECT_EQ(o.Tool, "pytest") << c.name;
    EXPECT_EQ(o.Command, p.Join(".venv/bin/python") + " -m pytest -q") << c.name;
    EXPECT_EQ(o.Passed, c.passed) << c.name << "\n" << o.Output;
    EXPECT_EQ(o.Failed, c.failed) << c.name;
    EXPECT_EQ(o.Total, c.total) << c.name;
    EXPECT_TRUE(o.Failures.empty());
  }
}

TEST_F(SuiteTest, Vitest) {
  base::TempDir missing;
  missing.Write("package.json", R"({"devDependencies":{"vitest":"3.2.7"}})");
  auto o = RunSuite(base::Context::Background(), missing.path());
  EXPECT_TRUE(o.Ran);
  EXPECT_EQ(o.Tool, "Vitest");
  EXPECT_EQ(o.Command, "");
  EXPECT_TRUE(base::HasPrefix(o.SuiteError, "vitest is not installed in this project."));

  base::TempDir p;
  p.Write("package.json", R"({"type":"module","devDependencies":{"vitest":"3.2.7"}})");
  p.Write("src/a.test.ts",
          "import { test, expect } from 'vitest'\n"
          "test('adds', () => { expect(1 + 1).toBe(2) })\n"
          "test('breaks', () => { expect(1 + 1).toBe(3) })\n");
  linkNodeModules(p);
  o = RunSuite(base::Context::Background(), p.path());
  EXPECT_EQ(o.Total, 2) << o.Output << o.SuiteError << o.Err;
  EXPECT_EQ(o.Passed, 1);
  EXPECT_EQ(o.Failures, std::vector<std::string>{"breaks"});
  ASSERT_EQ(o.FailureDetails.size(), 1u);
  EXPECT_EQ(o.FailureDetails[0].File, "src/a.test.ts");
  EXPECT_TRUE(base::Contains(o.FailureDetails[0].Message, "expected 2 to be 3"))
      << o.FailureDetails[0].Message;
  EXPECT_TRUE(base::HasPrefix(o.Command, p.Join("node_modules/.bin/vitest") +
                                             " run --reporter=json --outputFile="));
}

TEST_F(SuiteTest, JestMissingModule) {
  base::TempDir p;
  p.Write("package.json", R"({"devDependencies":{"jest":"30.5.2"}})");
  p.Write("a.test.js", "const x = require('no-such-module-here');\ntest('t', () => {});\n");
  linkNodeModules(p);
  auto o = RunSuite(base::Context::Background(), p.path());
  EXPECT_EQ(o.Tool, "Jest");
  EXPECT_EQ(o.Total, 0);
  EXPECT_TRUE(base::Contains(o.SuiteError, "Cannot find module 'no-such-module-here'"))
      << o.SuiteError << "\n" << o.Output;
}

TEST_F(SuiteTest, NodeTest) {
  base::TempDir p;
  p.Write("package.json", R"({"scripts":{"test":"node --test test/ && npm run lint"}})");
  p.Write("test/a.test.mjs",
          "import { test } from 'node:test'\nimport assert from 'node:assert/strict'\n"
          "test('fine', () => {})\ntest('wrong', () => { assert.equal(1, 2) })\n");
  EXPECT_EQ(nodeTestScriptFiles(p.path()), std::vector<std::string>{"test"});
  auto o = RunSuite(base::Context::Background(), p.path());
  EXPECT_EQ(o.Tool, "node --test");
  EXPECT_EQ(o.Command, "node --test --test-reporter=tap test");
  EXPECT_EQ(o.Passed, 1) << o.Output;
  EXPECT_EQ(o.Failed, 1);
  EXPECT_EQ(o.Failures, std::vector<std::string>{"wrong"});
}

TEST(RelativizeFailureFilesTest, Table) {
  SuiteOutcome o;
  o.FailureDetails = {{"a", "/work/app/src/a.test.ts"}, {"b", "/elsewhere/b.test.ts"}, {"c", "rel.ts"}};
  relativizeFailureFiles(o, "/work/app");
  EXPECT_EQ(o.FailureDetails[0].File, "src/a.test.ts");
  EXPECT_EQ(o.FailureDetails[1].File, "/elsewhere/b.test.ts");
  EXPECT_EQ(o.FailureDetails[2].File, "rel.ts");
}

TEST(SuiteOutcomeTest, ZeroAndJson) {
  base::TempDir empty;
  auto o = RunSuite(base::Context::Background(), empty.path());
  EXPECT_FALSE(o.Ran);
  EXPECT_EQ(*base::Marshal(ToJson(o)),
            R"({"ran":false,"tool":"","command":"","passed":0,"failed":0,"total":0,"exitCode":0})");
}

}  // namespace
}  // namespace tessivane::testrunner
