#include "internal/hostpath/hostpath.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::hostpath {
namespace {

// A machine made of a temp folder: a fake environment and home, real files.
struct FakeHost {
  base::TempDir tmp{"hostpath-"};
  base::FakeSystem sys;
  std::string login_path;

  FakeHost() { sys.env.Set("HOME", tmp.Join("home")); }

  Prober prober(std::string goos = "linux") {
    Prober p = SystemProber();
    p.system = &sys;
    p.goos = std::move(goos);
    p.login_shell_path = [this] { return login_path; };
    return p;
  }
  std::string dir(std::string_view rel) {
    base::MkdirAll(tmp.Join(rel)).value();
    return tmp.Join(rel);
  }
  std::string tool(std::string_view rel, std::string_view script) {
    std::string path = tmp.Write(rel, "#!/bin/sh\n" + std::string(script) + "\n");
    base::Chmod(path, 0755).value();
    return path;
  }
};

TEST(EffectivePath, ProcessOnly) {
  FakeHost h;
  const std::string raw = "/usr/bin/:/usr/bin:/nonexistent-xyz::/usr/bin";
  h.sys.env.Set("PATH", raw);
  h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", " 1 ");
  EXPECT_EQ(detail::compute(h.prober()), raw);
  for (const char* v : {"2", "yes"}) {
    h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", v);
    std::string got = detail::compute(h.prober());
    EXPECT_TRUE(got.starts_with("/usr/bin:")) << got;
    EXPECT_EQ(got.find("/nonexistent-xyz"), std::string::npos);
  }
}

TEST(EffectivePath, MergesSourcesInOrder) {
  FakeHost h;
  std::string own = h.dir("own");
  std::string login = h.dir("login");
  h.dir("home/.local/bin");
  h.dir("home/.cargo/bin");
  for (const char* v : {"v18.19.0", "v20.9.0", "v20.11.1"})
    h.dir("home/.nvm/versions/node/" + std::string(v) + "/bin");
  h.sys.env.Set("PATH", own + "/:" + own + ":" + h.tmp.Join("missing"));
  h.login_path = "  " + login + ":" + own + " ";
  std::string got = detail::compute(h.prober());
  std::string home = h.tmp.Join("home");
  std::string want_prefix = own + ":" + login + ":" + home + "/.local/bin:" + home +
                            "/.cargo/bin:" + home + "/.nvm/versions/node/v20.11.1/bin:";
  EXPECT_TRUE(got.starts_with(want_prefix)) << got;
  EXPECT_NE(got.find(":/usr/bin"), std::string::npos) << got;  // the operating-system folders
  EXPECT_EQ(got.find("missing"), std::string::npos) << got;
}

TEST(EffectivePath, EmptyHomeLeavesOnlyOtherSources) {
  FakeHost h;
  h.sys.env.Unset("HOME");
  std::string own = h.dir("own");
  h.sys.env.Set("PATH", own);
  std::string got = detail::compute(h.prober("windows"));
  EXPECT_EQ(got, own);
}

TEST(EffectivePath, CachedPerKey) {
  FakeHost h;
  int calls = 0;
  Prober p = h.prober();
  p.login_shell_path = [&] {
    ++calls;
    return std::string();
  };
  std::string a = h.dir("a"), b = h.dir("b");
  h.sys.env.Set("PATH", a);
  Resolver r(p);
  EXPECT_TRUE(r.PATH().starts_with(a));
  EXPECT_TRUE(r.PATH().starts_with(a));
  EXPECT_EQ(calls, 1);
  h.sys.env.Set("PATH", b);
  EXPECT_TRUE(r.PATH().starts_with(b));
  EXPECT_EQ(calls, 2);
}

TEST(CompareVersions, Order) {
  EXPECT_LT(detail::compareVersions("v20.9.0", "v20.11.1"), 0);
  EXPECT_GT(detail::compareVersions("20.11.1", "20.9.0"), 0);
  EXPECT_LT(detail::compareVersions("20.1", "20.1.0"), 0);  // equal numbers, then by text
  EXPECT_EQ(detail::compareVersions("x", "x"), 0);
  EXPECT_EQ(detail::compareVersions("1.a", "1.0") > 0, std::string("1.a") > "1.0");
}

TEST(LoginShell, ReadsMarkedPathEvenOnFailure) {
  FakeHost h;
  base::MapEnvironment env;
  std::string shell = h.tool("shell",
                             "echo banner\n"
                             "[ \"$1\" = -l ] && [ \"$2\" = -i ] && [ \"$3\" = -c ] || exit 9\n"
                             "PATH=/from/login:/x; eval \"$4\"\necho bye\nexit 1");
  EXPECT_EQ(detail::loginShellPATH(env, shell), "/from/login:/x");
  std::string silent = h.tool("silent", "exit 1");
  EXPECT_EQ(detail::loginShellPATH(env, silent), "");
  std::string nomarkers = h.tool("nomarkers", "echo hello");
  EXPECT_EQ(detail::loginShellPATH(env, nomarkers), "");
  EXPECT_EQ(detail::loginShellPATH(env, h.tmp.Join("missing")), "");
  env.Set("TESSIVANE_DISABLE_LOGIN_SHELL_PATH", " 1");
  EXPECT_EQ(detail::loginShellPATH(env, shell), "");
  EXPECT_EQ(detail::extractMarkedPATH("a __TESSIVANE_PATH_START__ /p __TESSIVANE_PATH_END__ b"),
            "/p");
  EXPECT_EQ(detail::extractMarkedPATH("__TESSIVANE_PATH_START__/p"), "");
}

TEST(LookPath, Rules) {
  FakeHost h;
  std::string bin = h.dir("bin");
  std::string tool = h.tool("bin/tool", "true");
  h.tmp.Write("bin/plain", "");  // not executable
  h.sys.env.Set("PATH", bin);
  h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
  Resolver r(h.prober());
  EXPECT_EQ(r.LookPath("tool").value(), tool);
  for (const char* missing : {"  ", "plain", "nope", "./tool"}) {
    auto got = r.LookPath(missing);
    ASSERT_FALSE(got.has_value()) << missing;
    EXPECT_TRUE(base::Is(got.error(), base::ErrNotFound()));
    EXPECT_EQ(got.error().message(), "executable file not found in $PATH");
  }
  EXPECT_EQ(r.LookPath(tool).value(), tool);
}

TEST(Env, ReplacesFirstOrAppends) {
  FakeHost h;
  h.sys.env.Set("PATH", "/eff");
  h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
  Resolver r(h.prober());
  using V = std::vector<std::string>;
  EXPECT_EQ(r.Env({"A=1", "B=2"}), (V{"A=1", "B=2", "PATH=/eff"}));
  EXPECT_EQ(r.Env({"PATH=/a", "A=1", "PATH=/b"}), (V{"PATH=/eff", "A=1", "PATH=/b"}));
}

TEST(EnsureToolsOnPath, AddsMissingFoldersOnce) {
  FakeHost h;
  std::string eff = h.dir("eff");
  std::string mine = h.dir("mine");
  h.tool("eff/t1", "true");
  h.tool("eff/t2", "true");
  h.tool("mine/t3", "true");
  h.sys.env.Set("PATH", eff);
  h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
  Resolver r(h.prober());
  using V = std::vector<std::string>;
  V env{"PATH=/x", "A=1", "PATH=" + mine};
  EXPECT_EQ(r.EnsureToolsOnPath(env, {"t3"}), env);
  EXPECT_EQ(r.EnsureToolsOnPath(env, {"t1", "t2", "t3", "nope"}),
            (V{"PATH=/x", "A=1", "PATH=" + mine + ":" + eff}));
  EXPECT_EQ(r.EnsureToolsOnPath({"A=1"}, {"t1"}), (V{"A=1", "PATH=" + eff}));
}

TEST(Prepare, ResolvesOnEffectivePath) {
  FakeHost h;
  std::string bin = h.dir("bin");
  std::string tool = h.tool("bin/mytool", "true");
  h.sys.env.Set("PATH", bin);
  h.sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
  Resolver r(h.prober());
  EXPECT_EQ(r.Prepare(nullptr), nullptr);

  Cmd c = Command("mytool-that-is-not-on-the-process-path");
  ASSERT_TRUE(c.err.has_value());
  c.args[0] = "mytool";
  r.Prepare(&c);
  EXPECT_EQ(c.path, tool);
  EXPECT_FALSE(c.err.has_value());
  EXPECT_NE(std::find(c.env.begin(), c.env.end(), "PATH=" + bin), c.env.end());

  Cmd abs;
  abs.path = tool;
  abs.args = {"whatever"};
  abs.err = base::Wrap(base::ErrNotFound(), "exec: \"whatever\"");
  r.Prepare(&abs);
  EXPECT_FALSE(abs.err.has_value());
  EXPECT_EQ(abs.path, tool);

  Cmd other;
  other.path = tool;
  other.args = {"x"};
  other.err = base::Error("something else");
  r.Prepare(&other);
  ASSERT_TRUE(other.err.has_value());
  auto run = hostpath::Run(base::Context::Background(), other);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "something else");
}

}  // namespace
}  // namespace tessivane::hostpath
