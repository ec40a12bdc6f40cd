#include "internal/testrunner/deps.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"

namespace tessivane::testrunner {
namespace {

const Runner* runnerByID(const std::string& id) {
  for (const Runner* r : registry())
    if (r->ID() == id) return r;
  return nullptr;
}

TEST(PreflightTest, Table) {
  const std::string not_installed_npm_install =
      "vitest is not installed in this project. Run `npm install` in the project root, then run "
      "the tests again.";
  const std::string not_installed_npm_ci =
      "vitest is not installed in this project. Run `npm ci` in the project root, then run the "
      "tests again.";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string runner;
    std::string want_hint;
    bool want_install;
  } cases[] = {
      {"no node_modules, no lockfile", {{"package.json", R"({"devDependencies":{"vitest":"3"}})"}},
       "vitest", not_installed_npm_install, false},
      {"lockfile", {{"package.json", R"({"devDependencies":{"vitest":"3"}})"}, {"package-lock.json", "{}"}},
       "vitest", not_installed_npm_ci, true},
      {"installed", {{"package.json", "{}"}, {"package-lock.json", "{}"}, {"node_modules/vitest/package.json", "{}"}},
       "vitest", "", false},
      {"config file only", {{"vitest.config.ts", ""}}, "vitest", "", false},
      {"go runner", {{"package.json", "{}"}, {"package-lock.json", "{}"}}, "gotest", "", false},
      {"node test runner", {{"package.json", "{}"}, {"package-lock.json", "{}"}}, "nodetest", "", false},
      {"conflicting lockfiles", {{"package.json", "{}"}, {"package-lock.json", "{}"}, {"yarn.lock", ""}},
       "jest", "Cannot select the project package manager: ", false},
  };
  for (const auto& c : cases) {
    base::TempDir tmp;
    for (const auto& [path, content] : c.files) tmp.Write(path, content);
    std::string hint = Preflight(tmp.path(), runnerByID(c.runner));
    if (base::HasSuffix(c.want_hint, ": "))
      EXPECT_TRUE(base::HasPrefix(hint, c.want_hint)) << c.name << ": " << hint;
    else
      EXPECT_EQ(hint, c.want_hint) << c.name;
    EXPECT_EQ(NeedsInstall(tmp.path(), runnerByID(c.runner)), c.want_install) << c.name;
  }
  base::TempDir tmp;
  EXPECT_EQ(Preflight(tmp.path(), nullptr), "");
  EXPECT_FALSE(NeedsInstall(tmp.path(), nullptr));
}

TEST(DepErrorFromOutputTest, Table) {
  base::TempDir tmp;
  tmp.Write("package.json", "{}");
  struct Case {
    std::string output, want;
  } cases[] = {
      {"Error: Cannot find module '@rollup/rollup-linux-x64-gnu'\nRequire stack:",
       "The test suite cannot run here: @rollup/rollup-linux-x64-gnu is a platform-specific "
       "binary and this worktree's dependencies were installed for a different platform. "
       "Reinstalling will not fix it — the install would run on the same platform again. Report "
       "this as a blocker; it needs a host-side dependency install."},
      {"Error [ERR_MODULE_NOT_FOUND]: Cannot find package 'vite' imported from x",
       "A dependency required to run the tests is not installed (vite). Run `npm install` in the "
       "project root."},
      {"failed to load config from /p/vitest.config.ts",
       "The test config failed to load — a required dependency is likely missing. Run `npm "
       "install` in the project root."},
      {"all good", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(depErrorFromOutput(tmp.path(), c.output), c.want);

  struct Name {
    std::string name;
    bool want;
  } names[] = {{" @esbuild/darwin-arm64 ", true}, {"lightningcss-win32-x64-msvc", true},
               {"@rollup/rollup-linux-x64-gnu", true}, {"linux-x64", true},
               {"vite", false}, {"my-linux-x64-tool", false}};
  for (const auto& n : names) EXPECT_EQ(isPlatformSpecificPackage(n.name), n.want) << n.name;
}

TEST(InstallNodeDepsTest, Failures) {
  base::TempDir cache;
  setenv("npm_config_offline", "true", 1);
  setenv("npm_config_cache", cache.path().c_str(), 1);
  setenv("npm_config_update_notifier", "false", 1);

  base::TempDir npm_project;
  npm_project.Write("package.json",
                    R"({"name":"p","version":"1.0.0","dependencies":{"left-pad":"1.3.0"}})");
  npm_project.Write("package-lock.json",
                    R"({"name":"p","version":"1.0.0","lockfileVersion":3,"requires":true,)"
                    R"("packages":{"":{"name":"p","version":"1.0.0"}}})");
  auto res = InstallNodeDeps(base::Context::Background(), npm_project.path());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.command, "npm ci");
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.err, "`npm ci` exited with code 1");
  EXPECT_FALSE(res.output.empty());

  // No bun on this machine (and no shim of it): the manager cannot be started.
  base::TempDir bun_project;
  bun_project.Write("package.json", "{}");
  bun_project.Write("bun.lock", "{}\n");
  res = InstallNodeDeps(base::Context::Background(), bun_project.path());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.command, "bun install --frozen-lockfile");
  EXPECT_EQ(res.exit_code, 0);
  EXPECT_TRUE(base::HasPrefix(res.err, "couldn't run `bun install --frozen-lockfile`: "))
      << res.err;

  base::TempDir bad;
  bad.Write("package.json", "{");
  res = InstallNodeDeps(base::Context::Background(), bad.path());
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.command, "");
  EXPECT_FALSE(res.err.empty());
}

}  // namespace
}  // namespace tessivane::testrunner
