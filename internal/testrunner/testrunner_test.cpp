#include "internal/testrunner/testrunner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"

namespace tessivane::testrunner {
namespace {

struct FileSpec {
  std::string path, content;
};

std::string idOf(const Runner* r) { return r ? r->ID() : "none"; }

TEST(DetectForFileTest, Table) {
  struct Case {
    std::string name;
    std::vector<FileSpec> files;
    std::string file;
    std::string want_id;
    std::string want_dir;  // relative to the temp root; "-" for none
  } cases[] = {
      {"upper-case extension", {{"package.json", R"({"devDependencies":{"vitest":"3"}})"}},
       "src/App.TSX", "vitest", ""},
      {"unknown extension", {{"package.json", R"({"devDependencies":{"vitest":"3"}})"}},
       "notes.md", "none", "-"},
      {"vitest beats jest", {{"package.json", R"({"dependencies":{"jest":"1","vitest":"3"}})"}},
       "a.ts", "vitest", ""},
      {"nearest folder wins",
       {{"package.json", R"({"devDependencies":{"vitest":"3"}})"},
        {"pkg/package.json", R"({"devDependencies":{"jest":"30"}})"}},
       "pkg/src/x.ts", "jest", "pkg"},
      {"node test script loses to jest dep",
       {{"package.json",
         R"({"scripts":{"test":"node --test"},"devDependencies":{"jest":"30"}})"}},
       "a.js", "jest", ""},
      {"node test script", {{"package.json", R"({"scripts":{"test":"node --test test/"}})"}},
       "a.mjs", "nodetest", ""},
      {"node test example file", {{"deep/x.test.cjs", ""}}, "a.js", "nodetest", ""},
      {"go without go.mod", {{"main.go", "package main"}}, "main.go", "none", "-"},
      {"go module", {{"go.mod", "module m"}}, "pkg/a.go", "gotest", ""},
      {"go.mod folder is no marker", {{"go.mod/x", ""}}, "a.go", "none", "-"},
      {"invalid package.json hides deps",
       {{"package.json", R"({"devDependencies":{"vitest":"3"})"}, {"jest.config.js", ""}},
       "a.ts", "jest", ""},
      {"pyproject comment", {{"pyproject.toml", "# we use pytest\n"}}, "m.py", "pytest", ""},
      {"nested python tests do not count", {{"tests/test_x.py", ""}}, "m.py", "none", "-"},
      {"python test beside", {{"test_x.py", ""}}, "m.py", "pytest", ""},
  };
  for (const auto& c : cases) {
    base::TempDir tmp;
    for (const auto& f : c.files) tmp.Write(f.path, f.content);
    auto [runner, dir] = DetectForFile(tmp.path() + "/", c.file);
    EXPECT_EQ(idOf(runner), c.want_id) << c.name;
    EXPECT_EQ(dir, c.want_dir == "-" ? "" : c.want_dir.empty() ? tmp.path() : tmp.Join(c.want_dir))
        << c.name;
  }
}

TEST(DetectForRootTest, RegistryOrder) {
  base::TempDir tmp;
  tmp.Write("go.mod", "module m");
  tmp.Write("pytest.ini", "");
  EXPECT_EQ(idOf(DetectForRoot(tmp.path())), "gotest");
  tmp.Write("x.test.mjs", "");
  EXPECT_EQ(idOf(DetectForRoot(tmp.path())), "nodetest");
  base::TempDir empty;
  EXPECT_EQ(DetectForRoot(empty.path()), nullptr);
}

TEST(TestFilePathTest, Table) {
  struct Case {
    std::string runner, source, want;
  } cases[] = {
      {"gotest", "pkg/foo.go", "pkg/foo_test.go"},
      {"gotest", "foo_test.go", "foo_test_test.go"},
      {"pytest", "pkg/mod.py", "pkg/test_mod.py"},
      {"vitest", "src/Button.tsx", "src/__tests__/Button.test.tsx"},
      {"jest", "lib/util.js", "lib/__tests__/util.test.js"},
      {"nodetest", "lib/Makefile", "lib/__tests__/Makefile.test.tsx"},
      {"vitest", "src/__tests__/Card.tsx", "src/__tests__/Card.tsx"},
      {"jest", "src/Card.spec.ts", "src/Card.spec.ts"},
  };
  for (const auto& c : cases) {
    const Runner* r = nullptr;
    for (const Runner* x : registry())
      if (x->ID() == c.runner) r = x;
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->TestFilePath(c.source), c.want) << c.runner << " " << c.source;
  }
}

TEST(RunnerTableTest, NamesAndHints) {
  std::vector<std::string> ids;
  for (const Runner* r : registry()) ids.push_back(r->ID());
  EXPECT_EQ(ids, (std::vector<std::string>{"vitest", "jest", "nodetest", "gotest", "pytest"}));
  for (const Runner* r : registry()) {
    if (r->ID() == "gotest") {
      EXPECT_EQ(r->GenPromptHint().size(), 168u);
    }
    if (r->ID() == "vitest" || r->ID() == "jest") {
      EXPECT_NE(r->GenPromptHint().find("DOM COLLECTIONS:"), std::string::npos);
    }
  }
}

TEST(FindExampleTest, Table) {
  base::TempDir tmp;
  tmp.Write("node_modules/a.test.ts", "");
  tmp.Write("b/z.test.ts", "");
  tmp.Write("a/y.spec.ts", "");
  tmp.Write("a/x.test.ts", "");
  tmp.Write("test/t.mjs", "");
  struct Case {
    std::vector<std::string> patterns;
    std::string exclude, want;
  } cases[] = {
      {{"*.test.ts", "*.spec.ts"}, "", "a/x.test.ts"},
      {{"*.test.ts"}, "a/x.test.ts", "b/z.test.ts"},
      {{"*.spec.ts"}, "a/y.spec.ts", ""},
      {{"test/*.mjs"}, "", ""},
      {{"[", "*.spec.ts"}, "", "a/y.spec.ts"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(findExample(tmp.path(), c.patterns, c.exclude), c.want) << c.exclude;

  base::TempDir outer;
  outer.Write("dist/a.test.ts", "");
  EXPECT_EQ(findExample(outer.Join("dist"), {"*.test.ts"}, ""), "");
}

TEST(StripCodeFencesTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"```ts\nconst a = 1;\n```", "const a = 1;\n"},
      {"  plain text \n\n", "plain text\n"},
      {"```", "\n"},
      {"```\n```", "\n"},
      {"```js\ncode", "code\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripCodeFences(c.in), c.want) << c.in;
}

TEST(RunOutcomeTest, Json) {
  RunOutcome o;
  o.Ran = true;
  o.Command = "go test";
  auto j = base::Marshal(ToJson(o));
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, R"({"ran":true,"command":"go test","exitCode":0,"results":null})");
  o.Results.push_back({"t", false, "boom", "p::t", "", 3});
  j = base::Marshal(ToJson(o));
  EXPECT_EQ(*j, R"({"ran":true,"command":"go test","exitCode":0,)"
                R"("results":[{"name":"t","passed":false,"message":"boom","line":3}]})");
}

TEST(QuietNodeEnvTest, AppendsSwitches) {
  auto env = quietNodeEnv();
  ASSERT_GE(env.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(env.end() - 4, env.end()),
            (std::vector<std::string>{"CI=true", "NO_COLOR=1", "FORCE_COLOR=0", "COLORS=false"}));
}

// The state letter of a process from /proc, or "" once it is gone.
std::string procState(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return "";
  auto close = line.rfind(')');
  return close == std::string::npos ? "" : line.substr(close + 2, 1);
}

TEST(ConfigureTestCommandTest, CancelKillsBackgroundServer) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::string bg_pid;
  base::Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"-c", "sleep 300 & echo $!; wait"};
  cmd.own_process_group = false;
  cmd.wait_delay = std::chrono::minutes(5);
  cmd.stdout_output.on_line = [&, cancel = cancel](std::string_view line) {
    bg_pid = std::string(line);
    cancel();
  };
  configureTestCommand(cmd);
  auto res = base::Run(ctx, cmd);
  EXPECT_FALSE(res.has_value());
  ASSERT_FALSE(bg_pid.empty());
  // SIGKILL is delivered asynchronously: wait (bounded) for the child to die.
  std::string state = procState(bg_pid);
  for (int i = 0; i < 1000 && !(state.empty() || state == "Z"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = procState(bg_pid);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "background child still " << state;
}

}  // namespace
}  // namespace tessivane::testrunner
