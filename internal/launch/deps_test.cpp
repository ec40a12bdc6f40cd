#include "internal/launch/deps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/launch/test_host.h"

namespace tessivane::launch {
namespace {

using testing::TestHost;
using namespace std::chrono_literals;

// A package manager stand-in that logs its arguments and then runs `then`.
std::string recorder(TestHost& h, std::string_view name, std::string_view then) {
  return h.tool("bin/" + std::string(name),
                "echo \"$0 $*\" >> " + h.tmp.Join("calls.log") + "\n" + std::string(then));
}
std::string calls(TestHost& h) {
  return base::ReadFile(h.tmp.Join("calls.log")).value_or("");
}

TEST(EnsureNodeDeps, NothingToDo) {
  TestHost h;
  recorder(h, "npm", "exit 1");
  std::string proj = h.project();
  EXPECT_TRUE(EnsureNodeDeps(proj, h.opts));  // no package.json
  EXPECT_TRUE(EnsureNodeDeps("  ", h.opts));
  h.tmp.Write("proj/package.json",
              R"({"dependencies":{"left-pad":"9","@scope/pkg":"1"},"devDependencies":{"x":"1"}})");
  for (const char* d : {"node_modules/left-pad", "node_modules/@scope/pkg", "node_modules/x"})
    base::MkdirAll(h.tmp.Join("proj/" + std::string(d))).value();
  EXPECT_TRUE(EnsureNodeDeps(proj, h.opts));
  EXPECT_EQ(calls(h), "");
}

TEST(EnsureNodeDeps, ManifestChecks) {
  struct Case {
    const char* manifest;
    bool satisfied;
  } cases[] = {
      {R"({})", true},
      {R"({"dependencies":{"a":"1"}})", false},
      {R"({"dependencies":{"../shared":"1"}})", false},
      {R"({"dependencies":{"/abs":"1"}})", false},
      {R"({"dependencies":{"ok":{"version":"1"}}})", true},
      {"{", false},
  };
  TestHost h;
  std::string proj = h.project();
  base::MkdirAll(h.tmp.Join("proj/node_modules/ok")).value();
  base::MkdirAll(h.tmp.Join("shared")).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    h.tmp.Write("proj/package.json", c.manifest);
    EXPECT_EQ(detail::nodeModulesSatisfyPackageManifest(proj), c.satisfied);
  }
  base::RemoveAll(h.tmp.Join("proj/node_modules")).value();
  h.tmp.Write("proj/package.json", "{}");
  EXPECT_FALSE(detail::nodeModulesSatisfyPackageManifest(proj));
}

TEST(EnsureNodeDeps, LockfileRulesPerEntryPoint) {
  TestHost h;
  recorder(h, "pnpm", "exit 0");
  std::string proj = h.project();
  h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"1"}})");
  h.tmp.Write("proj/pnpm-lock.yaml", "");
  ASSERT_TRUE(EnsureNodeDeps(proj, h.opts));
  ASSERT_TRUE(EnsureNodeDepsWithoutLockfile(proj, h.opts));
  std::string pnpm = h.tmp.Join("bin/pnpm");
  EXPECT_EQ(calls(h), pnpm + " install --frozen-lockfile\n" + pnpm + " install --lockfile=false\n");
}

TEST(EnsureNodeDeps, FailureCarriesTailAndIsRemembered) {
  TestHost h;
  recorder(h, "npm", "i=0; while [ $i -lt 15 ]; do echo line$i; echo; i=$((i+1)); done; exit 7");
  std::string proj = h.project();
  h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"1"}})");

  auto first = EnsureNodeDepsWithoutLockfile(proj, h.opts);
  ASSERT_FALSE(first.has_value());
  const auto* d = first.error().As<DependencyInstallError>();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->ToolchainMissing());
  std::string tail;
  for (int i = 3; i < 15; ++i)
    tail += (i > 3 ? "\n" : "") + std::string("line") + std::to_string(i);
  EXPECT_EQ(d->Detail, tail);
  EXPECT_EQ(first.error().message(),
            "launch: dependency installation failed: exit status 7\n" + tail);

  auto second = EnsureNodeDepsWithoutLockfile(proj, h.opts);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_EQ(calls(h), h.tmp.Join("bin/npm") + " install --package-lock=false\n");

  h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"2"}})");
  EXPECT_FALSE(EnsureNodeDepsWithoutLockfile(proj, h.opts).has_value());
  std::string log = calls(h);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);  // the installer ran again
}

TEST(EnsureNodeDeps, TimeOutKillsInstaller) {
  TestHost h;
  recorder(h, "npm", "echo working; exec /bin/sleep 30");
  std::string proj = h.project();
  h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"1"}})");
  h.opts.install_timeout = 300ms;
  auto st = EnsureNodeDeps(proj, h.opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "launch: dependency installation failed: signal: killed\ncontext deadline "
            "exceeded\nworking");
}

TEST(EnsureNodeDeps, MissingOrWrongToolchain) {
  {
    TestHost h;  // no package manager at all
    std::string proj = h.project();
    h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"1"}})");
    auto st = EnsureNodeDepsWithoutLockfile(proj, h.opts);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(ToolchainMissing(st.error()));
    EXPECT_TRUE(base::Is(st.error(), base::ErrNotFound()));
  }
  TestHost h;
  recorder(h, "npm", "exit 0");
  std::string node = h.tool("bin/node", "echo v18.19.0");
  std::string proj = h.project();
  h.tmp.Write("proj/package.json", R"({"dependencies":{"a":"1"}})");
  h.tmp.Write("proj/.nvmrc", "99\n");
  auto st = EnsureNodeDepsWithoutLockfile(proj, h.opts);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "launch: dependency installation failed: executable file not found in $PATH: "
            "project requires Node 99 (.nvmrc), found v18.19.0; select/install it with nvm or "
            "the project's version manager");
  EXPECT_TRUE(ToolchainMissing(st.error()));
  EXPECT_EQ(calls(h), "");
  // Not remembered: once the right Node is there, the next call installs.
  h.tool("bin/node", "echo v99.0.1");
  EXPECT_TRUE(EnsureNodeDepsWithoutLockfile(proj, h.opts));
  EXPECT_EQ(calls(h), h.tmp.Join("bin/npm") + " install --package-lock=false\n");
}

TEST(EnsureNodeDeps, DetectionErrorIsInstallError) {
  TestHost h;
  std::string proj = h.project();
  h.tmp.Write("proj/package.json", R"({"packageManager":"deno@1"})");
  auto st = EnsureNodeDeps(proj, h.opts);
  ASSERT_FALSE(st.has_value());
  ASSERT_NE(st.error().As<DependencyInstallError>(), nullptr);
  EXPECT_EQ(st.error().message(),
            "launch: dependency installation failed: unsupported package "
            "manager \"deno@1\" in " +
                proj);
}

// The real npm installs a local file: dependency without any network.
TEST(EnsureNodeDeps, RealNpmOfflineFileDependency) {
  if (!base::IsRegularFile("/usr/bin/npm")) GTEST_SKIP() << "npm is not installed";
  TestHost h(/*system_path=*/true);
  std::string proj = h.project();
  h.tmp.Write("proj/dep/package.json", R"({"name":"dep","version":"1.0.0"})");
  h.tmp.Write("proj/dep/index.js", "module.exports = 1;\n");
  h.tmp.Write("proj/package.json",
              R"({"name":"proj","version":"1.0.0","dependencies":{"dep":"file:./dep"}})");
  h.sys.env.Set("npm_config_offline", "true");
  h.sys.env.Set("npm_config_update_notifier", "false");
  auto st = EnsureNodeDepsWithoutLockfile(proj, h.opts);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(base::Exists(h.tmp.Join("proj/node_modules/dep/package.json")));
  EXPECT_FALSE(base::Exists(h.tmp.Join("proj/package-lock.json")));
  EXPECT_TRUE(detail::nodeModulesSatisfyPackageManifest(proj));
}

}  // namespace
}  // namespace tessivane::launch
