#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/filepath.h"
#include "internal/base/test_data.h"
#include "services/contractchecks/authoring_fixture_test.h"
#include "services/contractchecks/contract_checks_tests.h"

namespace tessivane::services {
namespace {

using testing::AuthoringTest;

const testrunner::Runner* runnerByID(std::string_view id) {
  for (const auto* r : testrunner::registry())
    if (r->ID() == id) return r;
  return nullptr;
}

// Sets an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A folder with a fake program (`npm` unless named) first on PATH: it notes its arguments in a log
// beside it, then prints `bytes` bytes and exits with `code`.
class FakeNpm {
 public:
  FakeNpm(int code, int bytes = 0, std::string name = "npm")
      : name_(std::move(name)),
        path_("PATH",
              dir_.path() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    std::string script = "#!/bin/sh\necho \"$@\" >> '" + dir_.Join(name_ + ".log") + "'\n";
    if (bytes > 0)
      script += "head -c " + std::to_string(bytes - 4) + " /dev/zero | tr '\\0' 'x'\necho END\n";
    script += "exit " + std::to_string(code) + "\n";
    std::string file = dir_.Write(name_, script);
    ::chmod(file.c_str(), 0755);
  }
  // The argument lines of every run.
  std::vector<std::string> runs() const {
    auto text = base::ReadFile(dir_.Join(name_ + ".log"));
    std::vector<std::string> out;
    if (!text) return out;
    for (auto line : base::Split(*text, "\n"))
      if (!line.empty()) out.emplace_back(line);
    return out;
  }

 private:
  base::TempDir dir_{"fake-npm-"};
  std::string name_;
  ScopedEnv path_;
};

TEST(SetupRepair, ErrorsAndCommands) {
  struct {
    std::string text;
    bool setup;
  } errors[] = {{" \n\t ", false},
                {"Error: Cannot find module 'vitest'", true},
                {"missing go.sum entry for module", true},
                {"sh: 1: jest: command not found", true},
                {"expected 3 to be 4", false}};
  for (const auto& e : errors) EXPECT_EQ(isSetupError(e.text), e.setup) << e.text;

  struct {
    std::string reply;
    std::string command;
  } replies[] = {{"```bash\n$ npm  ci\n```", "npm ci"},
                 {"```sh\nyarn install\n```", "yarn install"},
                 {"`pnpm   i`", "pnpm i"},
                 {"  npm ci --force ", "npm ci --force"},
                 {"none", "none"}};
  for (const auto& r : replies) EXPECT_EQ(normalizeCommand(r.reply), r.command) << r.reply;
}

TEST_F(AuthoringTest, SetupRepairRunsOnlyAllowListedCommands) {
  base::TempDir folder("repair-");
  const auto* vitest = runnerByID("vitest");
  ASSERT_NE(vitest, nullptr);
  const std::string problem = "Error: Cannot find module 'vitest'";
  FakeNpm npm(0);

  auto refused = svc_->runSetupCommand(folder.path(), "npm ci --force");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "command not allowed: \"npm ci --force\"");

  models_.setupReply("npm ci --force");
  EXPECT_EQ(svc_->proposeSetupCommand(folder.path(), vitest, problem), "");
  EXPECT_FALSE(svc_->repairTestSetup(folder.path(), vitest, problem));
  models_.setupReply("none");
  EXPECT_FALSE(svc_->repairTestSetup(folder.path(), vitest, problem));
  EXPECT_TRUE(npm.runs().empty());

  models_.setupReply("```bash\n$ npm  ci\n```");
  {
    ScopedEnv off(kDisableTestSetupRepairEnv, "1");
    EXPECT_FALSE(svc_->repairTestSetup(folder.path(), vitest, problem));
  }
  EXPECT_TRUE(npm.runs().empty());
  {
    ScopedEnv on(kDisableTestSetupRepairEnv, "true");
    EXPECT_TRUE(svc_->repairTestSetup(folder.path(), vitest, problem));
  }
  EXPECT_EQ(npm.runs(), (std::vector<std::string>{"ci"}));
  auto calls = models_.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(base::HasPrefix(calls.back().system,
                              "You fix a broken TEST ENVIRONMENT for a typescript project. You may "
                              "ONLY choose ONE command from this allowlist"))
      << calls.back().system;
  EXPECT_EQ(calls.back().user, "Test setup error:\n" + problem);
}

TEST_F(AuthoringTest, GoModuleErrorsTryGoModTidyFirst) {
  base::TempDir folder("repair-");
  const auto* gotest = runnerByID("gotest");
  ASSERT_NE(gotest, nullptr);
  FakeNpm go(1, 0, "go");
  FakeNpm npm(0);
  models_.setupReply("npm ci");
  EXPECT_TRUE(svc_->repairTestSetup(folder.path(), gotest, "a.go:3: missing go.sum entry for x"));
  EXPECT_EQ(go.runs(), (std::vector<std::string>{"mod tidy"}));
  EXPECT_EQ(npm.runs(), (std::vector<std::string>{"ci"}));
}

TEST_F(AuthoringTest, FailedSetupCommandKeepsTheTailOfItsOutput) {
  base::TempDir folder("repair-");
  FakeNpm npm(3, 10000);
  auto failed = svc_->runSetupCommand(folder.path(), "npm install");
  ASSERT_FALSE(failed);
  const std::string& msg = failed.error().message();
  EXPECT_TRUE(base::HasPrefix(msg, "npm install: exit status 3: \u2026")) << msg.substr(0, 80);
  EXPECT_TRUE(base::HasSuffix(msg, std::string(396, 'x') + "END\n"));
  EXPECT_EQ(msg.size(), std::string("npm install: exit status 3: \u2026").size() + 400);
}

TEST(FileTestMatching, ExactThenLooseMatches) {
  EXPECT_EQ(normalizeName("  Adds  a\tTodo "), "adds a todo");
  EXPECT_EQ(looseMatchScore("it adds a todo when the form is submitted",
                            "adds a todo when the form is submitted"),
            9997);
  EXPECT_EQ(looseMatchScore("same", "same"), 0);
  EXPECT_EQ(looseMatchScore("todo", "adds todo"), 9995);
  EXPECT_EQ(looseMatchScore("form submits todo", "the todo form submits once"), 1003);
  EXPECT_EQ(looseMatchScore("todo form", "the todo form submits once"), 0);

  auto test = [](std::string id, std::string text) {
    ContractCheck c;
    c.ID = std::move(id);
    c.Text = std::move(text);
    return c;
  };
  auto result = [](std::string name, bool passed) {
    testrunner::TestResult r;
    r.Name = std::move(name);
    r.Passed = passed;
    return r;
  };
  std::vector<ContractCheck> tests = {test("t1", "Adds  a Todo"),
                                      test("t2", "it adds a todo when the form is submitted"),
                                      test("t3", "removes a todo")};
  std::vector<testrunner::TestResult> results = {
      result("adds a todo when the form is submitted", true), result("adds a todo", true),
      result("todo list removes a todo", false), result("removes a todo item", true)};
  auto matched = matchTestResults(tests, results);
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_EQ(matched["t1"].Name, "adds a todo");
  EXPECT_EQ(matched["t2"].Name, "adds a todo when the form is submitted");
  // Both remaining results match "removes a todo" loosely; the higher score wins.
  EXPECT_EQ(matched["t3"].Name, "removes a todo item");
  EXPECT_TRUE(matchTestResults({}, results).empty());
  EXPECT_TRUE(matchTestResults(tests, {}).empty());

  testintel::GoPlugin go;
  std::vector<testrunner::TestResult> failures = {result("a", false), result("b", false)};
  failures[0].Message = "want 2, got 3";
  failures[1].Message = "./x_test.go:4: undefined: Foo";
  EXPECT_EQ(firstFixableFailure(failures, &go),
            (std::pair<std::string, bool>{failures[1].Message, true}));
  EXPECT_FALSE(firstFixableFailure(failures, nullptr).second);
}

TEST_F(AuthoringTest, FileTestsThatCannotRunFailAllAtOnce) {
  auto put = [&](std::string id, std::string file, bool enabled = true) {
    ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "file";
    c.ScopeID = file;
    c.FilePath = file;
    c.Kind = "test";
    c.Text = "It works as documented.";
    c.Status = "not_run";
    c.Enabled = enabled;
    ASSERT_TRUE(repo_->Put(c));
  };
  write("src/tool.rb", "puts 1\n");
  write("src/script", "echo\n");
  put("rb", "src/tool.rb");
  put("bare", "src/script");
  put("off", "src/other.ts", false);
  svc_->runFileTests(root_, "rb");
  svc_->runFileTests(root_, "bare");
  svc_->runFileTests(root_, "off");
  EXPECT_EQ(row("rb").Detail,
            "No test framework is configured for .rb files here. Add one (e.g. Vitest/Jest for "
            "TS/JS, or a go.mod for Go) so tests can run.");
  EXPECT_EQ(row("bare").Status, "error");
  EXPECT_NE(row("bare").Detail.find(" for these files here."), std::string::npos);
  EXPECT_EQ(row("off").Status, "not_run");

  // A Jest project whose dependencies are missing and whose repair is switched off.
  write("package.json", R"({"devDependencies":{"jest":"30.5.2"}})");
  write("package-lock.json", "{}");
  write("src/a.ts", "export const a = 1\n");
  put("jest", "src/a.ts");
  {
    ScopedEnv off(kDisableTestSetupRepairEnv, "1");
    svc_->runFileTests(root_, "jest");
  }
  auto r = row("jest");
  EXPECT_EQ(r.Status, "needs_install");
  EXPECT_TRUE(base::HasPrefix(r.Detail, "jest is not installed in this project.")) << r.Detail;
  EXPECT_EQ(models_.count(""), 0u);
}

// A TypeScript project with Vitest installed (the repository's own node_modules, linked in).
class VitestTest : public AuthoringTest {
 protected:
  void SetUp() override {
    AuthoringTest::SetUp();
    write("package.json", R"({"type":"module","devDependencies":{"vitest":"3.2.7"}})");
    write("src/math.ts",
          "export function add(a: number, b: number): number {\n  return a + b;\n}\n");
    std::string repo = base::filepath::Clean(base::testing::TestDataDir() + "/../../..");
    ASSERT_TRUE(base::Symlink(repo + "/node_modules", root_ + "/node_modules"));
    setenv("npm_config_offline", "true", 1);
    setenv("npm_config_update_notifier", "false", 1);
  }
  std::string test(std::string text) {
    ContractCheck c;
    c.ID = "t" + std::to_string(++n_);
    c.ProjectRoot = root_;
    c.ScopeType = "file";
    c.ScopeID = "src/math.ts";
    c.FilePath = "src/math.ts";
    c.Kind = "test";
    c.Text = std::move(text);
    c.Status = "not_run";
    c.Enabled = true;
    c.Position = n_;
    EXPECT_TRUE(repo_->Put(c));
    return c.ID;
  }
  int n_ = 0;
};

constexpr std::string_view kVitestFile =
    "```ts\n"
    "import { test, expect } from 'vitest'\n"
    "import { add } from '../math'\n"
    "\n"
    "test('add sums two numbers', () => {\n  expect(add(1, 2)).toBe(3)\n})\n"
    "test('add of one and two is four', () => {\n  expect(add(1, 2)).toBe(4)\n})\n"
    "```\n";

TEST_F(VitestTest, GeneratedFileRunsAndEachSentenceGetsItsOutcome) {
  std::string sums = test("add sums two numbers");
  std::string four = test("add of one and two is four");
  models_.testFiles({std::string(kVitestFile)});
  svc_->runFileTests(root_, sums);

  auto written = base::ReadFile(root_ + "/src/__tests__/math.test.ts");
  ASSERT_TRUE(written);
  EXPECT_TRUE(base::HasPrefix(*written, std::string(kGeneratedTestHeader) + "\n" +
                                            "import { test, expect } from 'vitest'\n"))
      << *written;
  auto passing = row(sums);
  EXPECT_EQ(passing.Status, "passing") << passing.Detail;
  EXPECT_EQ(passing.Detail, "Passed \u00b7 Vitest");
  EXPECT_EQ(passing.TestFilePath, "src/__tests__/math.test.ts");
  EXPECT_EQ(passing.TestName, "add sums two numbers");
  EXPECT_TRUE(base::HasPrefix(passing.SourceFingerprint, "sha256:"));
  auto failing = row(four);
  EXPECT_EQ(failing.Status, "failing") << failing.Detail;
  EXPECT_NE(failing.Detail.find("expected 3 to be 4"), std::string::npos) << failing.Detail;

  // One generation: the failure is no loading error the TypeScript plugin could fix.
  EXPECT_EQ(models_.count("Source file: "), 1u);
  auto calls = models_.calls();
  ASSERT_FALSE(calls.empty());
  const auto& gen = calls.front();
  EXPECT_TRUE(base::HasPrefix(gen.system, "You write ONE complete, runnable test file. "));
  EXPECT_TRUE(
      base::HasPrefix(gen.user, "Source file: src/math.ts\n\n<source>\nexport function add"))
      << gen.user;
  EXPECT_TRUE(base::HasSuffix(gen.user,
                              "using each EXACT string as the test title:\n"
                              "- add sums two numbers\n- add of one and two is four\n"));
}

TEST_F(VitestTest, FileThatDoesNotLoadIsGeneratedAgainWithTheError) {
  std::string sums = test("add sums two numbers");
  models_.testFiles({"import { test } from 'vitest'\nthis is not typescript(\n",
                     "import { test, expect } from 'vitest'\nimport { add } from '../math'\n"
                     "test('add sums two numbers', () => { expect(add(2, 2)).toBe(4) })\n"});
  svc_->runFileTests(root_, sums);
  EXPECT_EQ(row(sums).Status, "passing") << row(sums).Detail;
  ASSERT_EQ(models_.count("Source file: "), 2u);
  auto calls = models_.calls();
  EXPECT_NE(calls[1].user.find("Your PREVIOUS attempt failed to load with this error:\n"),
            std::string::npos);
  EXPECT_NE(calls[1].user.find("<previous>\n" + std::string(kGeneratedTestHeader)),
            std::string::npos);
}

TEST_F(VitestTest, TestFileIsNeverWrittenThroughALink) {
  std::string sums = test("add sums two numbers");
  ASSERT_TRUE(base::WriteFile(dir_.Join("outside.ts"), "untouched\n"));
  ASSERT_TRUE(base::MkdirAll(root_ + "/src/__tests__"));
  ASSERT_TRUE(base::Symlink(dir_.Join("outside.ts"), root_ + "/src/__tests__/math.test.ts"));
  models_.testFiles({std::string(kVitestFile)});
  svc_->runFileTests(root_, sums);
  auto r = row(sums);
  EXPECT_EQ(r.Status, "error");
  EXPECT_TRUE(base::HasPrefix(r.Detail, "Could not write test file: ")) << r.Detail;
  EXPECT_EQ(*base::ReadFile(dir_.Join("outside.ts")), "untouched\n");
}

}  // namespace
}  // namespace tessivane::services
