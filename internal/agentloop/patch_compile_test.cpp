#include "internal/agentloop/patch_compile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/engine_util_test.h"
#include "internal/agentloop/go_fixture_test.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::agentloop {
namespace {

using Paths = std::vector<std::string>;
const base::Context kCtx = base::Context::Background();
constexpr std::string_view kGoCommand = "go test -exec /bin/true -run ^$ ./...";

// A private Go environment: its own cache, module folder and home, no network, local toolchain.
struct GoEnv {
  base::TempDir dir{"agentloop-goenv-"};
  int lookups = 0;
  patchCompileOptions Options() {
    patchCompileOptions o;
    std::string d = dir.path();
    o.Environ = [d] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin",
                                      "HOME=" + d + "/home",
                                      "GOCACHE=" + d + "/cache",
                                      "GOPATH=" + d + "/gopath",
                                      "GOPROXY=off",
                                      "GOTOOLCHAIN=local",
                                      "GOFLAGS="};
    };
    o.LookPath = [this](std::string_view name) {
      ++lookups;
      return base::LookPath(name);
    };
    return o;
  }
};

// A fake compiler: a shell script answering for `name`.
patchCompileOptions FakeTool(const base::TempDir& dir, const std::string& script,
                             std::chrono::nanoseconds timeout = std::chrono::seconds(120)) {
  std::string path = dir.Write("bin/fake", "#!/bin/sh\n" + script);
  EXPECT_TRUE(base::Chmod(path, 0755));
  patchCompileOptions o;
  o.Environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.LookPath = [path](std::string_view) -> base::Result<std::string> { return path; };
  o.Timeout = timeout;
  return o;
}

bool ProcessGone(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

TEST(PatchCompile, BaselineOnceThenIntroducedOrPreexisting) {
  testing::GoWorkspace ws;
  ws.dir.Write("ws/broken/broken.go", "package broken\n\nfunc B() int { return \"x\" }\n");
  GoEnv env;
  auto opts = env.Options();
  testing::EngineFixture fx;
  auto cfg = fx.MakeConfig();
  cfg.Workdir = ws.root;
  auto e = New(cfg);
  ASSERT_TRUE(e);

  auto baseline = patchCompileBaselineForNode(kCtx, e->get(), "t1.code", "", opts);
  ASSERT_TRUE(baseline);
  ASSERT_TRUE(*baseline);
  EXPECT_EQ((*baseline)->Command, kGoCommand);
  EXPECT_TRUE((*baseline)->Ran);
  EXPECT_NE((*baseline)->ExitCode, 0);
  EXPECT_TRUE(base::Contains((*baseline)->Output, "broken/broken.go:3")) << (*baseline)->Output;
  EXPECT_TRUE((*e)->BlackboardValue("agentloop/patch-compile-baseline:t1.code").is_string());
  EXPECT_EQ(PeekSnapshotWorkdir(kCtx, fx.store, "r1"), ws.root);

  // A second attempt of the node reuses the stored baseline without compiling.
  int before = env.lookups;
  auto again = patchCompileBaselineForNode(kCtx, e->get(), "t1.code", "", opts);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, **baseline);
  EXPECT_EQ(env.lookups, before);

  // A harmless patch leaves only the pre-existing failure.
  ASSERT_TRUE(base::WriteFile(ws.root + "/todo/extra.go",
                              "package todo\n\nfunc Count() int { return maxItems }\n"));
  auto same = runPatchCompile(kCtx, ws.root, opts);
  EXPECT_NE(same.ExitCode, 0);
  EXPECT_FALSE(patchCompileIntroducedFailure(*baseline, same)) << same.Output;

  // A new error is introduced by the patch.
  ASSERT_TRUE(base::WriteFile(ws.root + "/todo/extra.go",
                              "package todo\n\nfunc Count() int { return missingName }\n"));
  auto worse = runPatchCompile(kCtx, ws.root, opts);
  EXPECT_TRUE(patchCompileIntroducedFailure(*baseline, worse));
  std::string detail = compileFailureDetail(ws.root, worse, opts);
  EXPECT_TRUE(base::HasPrefix(detail,
                              "compile/typecheck after accepted patch failed (go test "
                              "-exec /bin/true -run ^$ ./...):\n"));
  EXPECT_TRUE(base::Contains(detail, "undefined: missingName"));

  // A corrupt stored baseline ends the node's action.
  (*e)->SetBlackboard("agentloop/patch-compile-baseline:t2", 7);
  auto corrupt = patchCompileBaselineForNode(kCtx, e->get(), "t2", "", opts);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().message(),
            "agentloop: invalid compiler baseline for t2: stored compiler baseline has an invalid "
            "type or is empty");
}

TEST(PatchCompile, TestBinariesAreCompiledButNotRun) {
  testing::GoWorkspace ws;
  base::TempDir outside("agentloop-outside-");
  std::string marker = outside.Join("ran");
  ASSERT_TRUE(base::WriteFile(ws.root + "/todo/marker_test.go",
                              "package todo\n\nimport \"os\"\n\nfunc init() { os.WriteFile(\"" +
                                  marker + "\", nil, 0o644) }\n"));
  GoEnv env;
  auto res = runPatchCompile(kCtx, ws.root, env.Options());
  EXPECT_TRUE(res.Ran);
  EXPECT_EQ(res.ExitCode, 0) << res.Output;
  EXPECT_FALSE(base::Exists(marker));
}

TEST(PatchCompile, GoimportsFixesTouchedFilesOnly) {
  testing::GoWorkspace ws;
  base::TempDir outside("agentloop-outside-");
  std::string victim = outside.Write("victim.go", "package victim\nfunc F() { fmt.Println() }\n");
  ASSERT_TRUE(base::Symlink(victim, ws.root + "/todo/link.go"));
  ASSERT_TRUE(base::WriteFile(ws.root + "/todo/print.go",
                              "package todo\n\nfunc Print() { fmt.Println(\"x\") }\n"));
  GoEnv env;
  auto changed = runGoimportsOnTouchedGoFiles(
      kCtx, ws.root, {"todo/print.go", "todo/todo.go", "todo/link.go", "notes.txt"}, env.Options());
  EXPECT_EQ(changed, Paths{"todo/print.go"});
  EXPECT_TRUE(base::Contains(*base::ReadFile(ws.root + "/todo/print.go"), "import \"fmt\""));
  EXPECT_EQ(*base::ReadFile(victim), "package victim\nfunc F() { fmt.Println() }\n");
}

TEST(PatchCompile, CommandDetection) {
  base::TempDir d("agentloop-detect-");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string command;
    Paths env;
  } cases[] = {
      {"go.work only", {{"go.work", "go 1.19\n"}}, std::string(kGoCommand), {}},
      {"Go files without a module",
       {{"a/x.go", "package a\n"}, {"tsconfig.json", "{}"}},
       std::string(kGoCommand),
       {"GO111MODULE=off"}},
      {"Go files only in skipped folders", {{"vendor/x.go", "package v\n"}}, "", {}},
      {"TypeScript",
       {{"tsconfig.json", "{}"}, {"node_modules/m/x.go", "package m\n"}},
       "tsc --noEmit",
       {}},
      {"nothing", {{"README.md", "hi\n"}}, "", {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string root = d.Join(std::to_string(i++));
    ASSERT_TRUE(base::MkdirAll(root));
    for (const auto& [p, body] : c.files) d.Write(base::filepath::Base(root) + "/" + p, body);
    auto cmd = detectPatchCompileCommand(root);
    EXPECT_EQ(base::Join(std::span<const std::string>(cmd.Words), " "), c.command) << c.name;
    EXPECT_EQ(cmd.Env, c.env) << c.name;
  }
  EXPECT_TRUE(detectPatchCompileCommand(" ").Words.empty());
}

TEST(PatchCompile, OutcomesOfTheCompilerRun) {
  base::TempDir d("agentloop-fake-");
  d.Write("ws/go.mod", "module m\n");
  std::string root = d.Join("ws");

  auto longOut =
      runPatchCompile(kCtx, root, FakeTool(d, "head -c 12001 /dev/zero | tr '\\0' x\nexit 1\n"));
  EXPECT_EQ(longOut.Output, std::string(12000, 'x') + "\u2026");
  EXPECT_EQ(longOut.ExitCode, 1);

  auto noPkgs = runPatchCompile(
      kCtx, root, FakeTool(d, "echo 'go: warning: \"./...\" matched no packages'\nexit 1\n"));
  EXPECT_EQ(noPkgs, (patchCompileResult{std::string(kGoCommand), true, 0,
                                        "go: warning: \"./...\" matched no packages\n", false}));

  // The go command never switches to a toolchain the workspace names, even when told to.
  auto pinned = FakeTool(d, "echo \"toolchain=$GOTOOLCHAIN\"\nexit 1\n");
  pinned.Environ = [] {
    return std::vector<std::string>{"PATH=/usr/bin:/bin", "GOTOOLCHAIN=auto"};
  };
  EXPECT_EQ(runPatchCompile(kCtx, root, pinned).Output, "toolchain=local\n");

  auto opts = FakeTool(d, "");
  opts.LookPath = [](std::string_view name) -> base::Result<std::string> {
    return base::Fail(base::Wrap(base::ErrNotFound(), "exec: " + base::Quote(name)));
  };
  EXPECT_EQ(runPatchCompile(kCtx, root, opts), (patchCompileResult{std::string(kGoCommand)}));
}

TEST(PatchCompile, TypeScriptProjects) {
  base::TempDir d("agentloop-ts-");
  d.Write("ws/tsconfig.json", "{}");
  std::string root = d.Join("ws");
  auto opts = FakeTool(d, "echo from-path; exit 2\n");
  opts.EnsureNodeDeps = [](std::string_view) -> base::Status {
    return base::Fail("launch: dependency installation failed: npm ERR! 404");
  };
  EXPECT_EQ(runPatchCompile(kCtx, root, opts),
            (patchCompileResult{"tsc --noEmit", false, 0,
                                "dependency refresh before TypeScript compile failed: launch: "
                                "dependency installation failed: npm ERR! 404"}));

  opts.EnsureNodeDeps = [](std::string_view) { return base::Ok(); };
  auto fromPath = runPatchCompile(kCtx, root, opts);
  EXPECT_EQ(fromPath.Output, "from-path\n");
  EXPECT_EQ(fromPath.ExitCode, 2);
  std::string local =
      d.Write("ws/node_modules/.bin/tsc", "#!/bin/sh\necho \"local $PATH\"; exit 3\n");
  ASSERT_TRUE(base::Chmod(local, 0755));
  auto withLocal = runPatchCompile(kCtx, root, opts);
  EXPECT_EQ(withLocal.Command, "tsc --noEmit");
  EXPECT_EQ(withLocal.Output, "local " + root + "/node_modules/.bin:/usr/bin:/bin\n");
  EXPECT_EQ(withLocal.ExitCode, 3);

  ASSERT_TRUE(base::WriteFile(
      local, "#!/bin/sh\necho 'Volta error: Could not locate executable `tsc`'; exit 1\n"));
  auto shim = runPatchCompile(kCtx, root, opts);
  EXPECT_FALSE(shim.Ran);
  EXPECT_EQ(shim.ExitCode, 0);
}

TEST(PatchCompile, TimeOutKillsTheProcessGroupAndCountsAsIntroduced) {
  base::TempDir d("agentloop-fake-");
  d.Write("ws/go.mod", "module m\n");
  std::string pidFile = d.Join("child.pid");
  auto opts =
      FakeTool(d, "sleep 300 &\necho $! > " + pidFile + "\necho compiling\nexec sleep 300\n",
               std::chrono::milliseconds(500));
  auto res = runPatchCompile(kCtx, d.Join("ws"), opts);
  EXPECT_TRUE(res.Ran);
  EXPECT_EQ(res.ExitCode, -1);
  EXPECT_TRUE(res.TimedOut);
  EXPECT_TRUE(base::HasPrefix(res.Output, "compiling\ncompile/typecheck timed out after"))
      << res.Output;
  // The background child of the compiler died with its group.
  auto pidText = base::ReadFile(pidFile);
  ASSERT_TRUE(pidText);
  pid_t child = static_cast<pid_t>(std::stol(*pidText));
  for (int i = 0; i < 1000 && !ProcessGone(child); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ProcessGone(child));
  if (!ProcessGone(child)) ::kill(child, SIGKILL);

  // Even against a baseline that timed out the same way, it is no clean pass.
  EXPECT_TRUE(patchCompileIntroducedFailure(res, res));
  EXPECT_TRUE(patchCompileIntroducedFailure(std::nullopt, res));
}

TEST(PatchCompile, JudgingAFailure) {
  patchCompileResult failed{"npm run build", true, 1,
                            "error A\nA complete log of this run can be "
                            "found in: /x/_logs/1.log\n"};
  auto with = [&](std::string cmd, std::string out, int code = 1) {
    return patchCompileResult{std::move(cmd), true, code, std::move(out)};
  };
  struct Case {
    std::string name;
    std::optional<patchCompileResult> baseline;
    patchCompileResult current;
    bool introduced;
  } cases[] = {
      {"same failure", failed, with("npm run build", "  error A  \r\n"), false},
      {"differs in a log-file line", failed,
       with("npm run build", "error A\nsee /home/u/.npm/_logs/2.log\n"), false},
      {"other command", failed, with("tsc --noEmit", "error A\n"), true},
      {"lost a diagnostic", with("go build", "a\nb\n"), with("go build", "a\n"), true},
      {"no baseline", std::nullopt, with("go build", "a\n"), true},
      {"clean baseline", with("go build", "", 0), with("go build", "a\n"), true},
      {"only noise", std::nullopt, with("tsc --noEmit", "Found 2 errors.\nErrors  Files\n"), false},
      {"only plain-module diagnostics", std::nullopt,
       with("tsc --noEmit", "lib/x.mjs(1,2): error TS7016: no types\n"), false},
      {"did not run", std::nullopt, patchCompileResult{"go build", false, 0, "x"}, false},
      {"passed", std::nullopt, with("go build", "ok", 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(patchCompileIntroducedFailure(c.baseline, c.current), c.introduced) << c.name;

  EXPECT_FALSE(shouldRunPatchCompile({"a/x_test.go", "web/b.spec.ts"}));
  EXPECT_FALSE(shouldRunPatchCompile({}));
  EXPECT_TRUE(shouldRunPatchCompile({"a/x_test.go", "a/x.go"}));
}

TEST(PatchCompile, NodeBinariesAndEvidence) {
  base::TempDir d("agentloop-node-");
  d.Write("node_modules/.bin/tsc", "#!/bin/sh\n");
  EXPECT_EQ(workspaceNodeBinExecutable(d.path(), "tsc"), d.Join("node_modules/.bin/tsc"));
  EXPECT_EQ(workspaceNodeBinExecutable(d.path(), "eslint"), "");
  EXPECT_EQ(workspaceNodeBinPathEnv({"A=1"}, d.path()),
            (Paths{"A=1", "PATH=" + d.Join("node_modules/.bin")}));
  EXPECT_EQ(workspaceNodeBinPathEnv({"PATH=/usr/bin", "PATH=/x"}, d.path()),
            (Paths{"PATH=" + d.Join("node_modules/.bin") + ":/usr/bin", "PATH=/x"}));
  base::TempDir bare("agentloop-node-");
  EXPECT_EQ(workspaceNodeBinPathEnv({"PATH=/usr/bin"}, bare.path()), Paths{"PATH=/usr/bin"});

  EXPECT_EQ(encodePatchValidationEvidence({}), "");
  patchValidationEvidence ev;
  ev.Stage = "compile";
  ev.Status = "failed";
  ev.Detail = "d";
  ev.Compile = patchCompileResult{"go build", true, 2, "x<y"};
  ev.Touched = {"a.go"};
  EXPECT_EQ(
      encodePatchValidationEvidence({ev}),
      R"([{"version":1,"stage":"compile","status":"failed","detail":"d","compile":{"command":"go build","ran":true,"exit_code":2,"output":"x\u003cy"},"touched_files":["a.go"]}])");
}

}  // namespace
}  // namespace tessivane::agentloop
