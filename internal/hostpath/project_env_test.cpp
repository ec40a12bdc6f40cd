#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/hostpath/hostpath.h"

namespace tessivane::hostpath {
namespace {

using V = std::vector<std::string>;

// A project and a machine in one temp folder: "bin" is the whole effective PATH, "home" the home
// folder, "proj" the project (a repository, so the walk stops there).
struct ProjectHost {
  base::TempDir tmp{"projenv-"};
  base::FakeSystem sys;
  Prober prober;
  std::string proj;

  ProjectHost() {
    sys.env.Set("HOME", tmp.Join("home"));
    sys.env.Set("PATH", tmp.Join("bin"));
    sys.env.Set("TESSIVANE_HOSTPATH_PROCESS_ONLY", "1");
    base::MkdirAll(tmp.Join("bin")).value();
    base::MkdirAll(tmp.Join("proj/.git")).value();
    proj = tmp.Join("proj");
    prober = SystemProber();
    prober.system = &sys;
    prober.login_shell_path = [] { return std::string(); };
  }
  std::string tool(std::string_view rel, std::string_view script) {
    std::string path = tmp.Write(rel, "#!/bin/sh\n" + std::string(script) + "\n");
    base::Chmod(path, 0755).value();
    return path;
  }
  void file(std::string_view rel, std::string_view content) { tmp.Write(rel, content); }
  Cmd prepared(V args) {
    Resolver r(prober);
    Cmd c = r.Command(args.front(), V(args.begin() + 1, args.end()));
    c.dir = proj;
    r.PrepareProject(&c);
    return c;
  }
  std::string pathEntry(const Cmd& c) {
    std::string v;
    for (const auto& e : c.env)
      if (e.starts_with("PATH=")) v = e.substr(5);
    return v;
  }
};

TEST(PrepareProject, NilAndNoFolder) {
  ProjectHost h;
  Resolver r(h.prober);
  EXPECT_EQ(r.PrepareProject(nullptr), nullptr);
}

TEST(PrepareProject, SelectsNewestMatchingNvmNode) {
  ProjectHost h;
  h.file("proj/.nvmrc", "20\n");
  for (const char* v : {"v18.19.0", "v20.9.0", "v20.11.1"})
    h.tool("home/.nvm/versions/node/" + std::string(v) + "/bin/node", "echo " + std::string(v));
  std::string want_bin = h.tmp.Join("home/.nvm/versions/node/v20.11.1/bin");

  Cmd node = h.prepared({"node", "x.js"});
  EXPECT_EQ(node.path, want_bin + "/node");
  EXPECT_FALSE(node.err.has_value());
  EXPECT_EQ(h.pathEntry(node), want_bin + ":" + h.tmp.Join("bin"));

  Cmd make = h.prepared({"make"});
  EXPECT_TRUE(h.pathEntry(make).starts_with(want_bin + ":"));

  Cmd git = h.prepared({"git", "status"});  // does not depend on Node
  EXPECT_EQ(h.pathEntry(git), h.tmp.Join("bin"));
}

TEST(PrepareProject, RefusesWrongNodeBeforeRouting) {
  ProjectHost h;
  h.file("proj/.nvmrc", "20\n");
  h.file("proj/package.json", R"({"packageManager":"npm@10.0.0"})");
  h.tool("bin/node", "echo v18.19.0");
  h.tool("bin/corepack", "true");
  Cmd npm = h.prepared({"npm", "install"});
  ASSERT_TRUE(npm.err.has_value());
  EXPECT_TRUE(base::Is(*npm.err, base::ErrNotFound()));
  EXPECT_EQ(npm.err->message(),
            "executable file not found in $PATH: project requires Node 20 (.nvmrc), found "
            "v18.19.0; select/install it with nvm or the project's version manager");
  EXPECT_EQ(npm.args, (V{"npm", "install"}));
}

TEST(PrepareProject, RoutesThroughCorepack) {
  ProjectHost h;
  h.file("proj/package.json", R"({"packageManager":"pnpm@9.1.0"})");
  std::string corepack = h.tool("bin/corepack", "true");
  Cmd c = h.prepared({"pnpm", "install"});
  EXPECT_FALSE(c.err.has_value()) << c.err->message();
  EXPECT_EQ(c.path, corepack);
  EXPECT_EQ(c.args, (V{corepack, "pnpm@9.1.0", "install"}));

  // The non-version Node pin lts/iron selects nothing and refuses nothing; routing still happens.
  h.file("proj/.nvmrc", "lts/iron\n");
  h.tool("bin/node", "echo v18.19.0");
  c = h.prepared({"pnpm", "install"});
  EXPECT_EQ(c.args, (V{corepack, "pnpm@9.1.0", "install"}));

  // A yarn command in a pnpm project is left as Prepare made it.
  c = h.prepared({"yarn", "install"});
  EXPECT_EQ(c.args, (V{"yarn", "install"}));
  EXPECT_TRUE(c.err.has_value());
}

TEST(PrepareProject, PnpmProvidesItsOwnNode) {
  ProjectHost h;
  h.file("proj/.npmrc", "use-node-version=22.1.0\n");
  h.file("proj/package.json", R"({"packageManager":"pnpm@9.1.0"})");
  h.tool("bin/node", "echo v18.19.0");
  std::string corepack = h.tool("bin/corepack", "true");
  Cmd c = h.prepared({"pnpm", "dev"});
  EXPECT_EQ(c.args, (V{corepack, "pnpm@9.1.0", "dev"}));
  Cmd n = h.prepared({"npm", "run"});  // other node commands are still checked
  ASSERT_TRUE(n.err.has_value());
  EXPECT_NE(n.err->message().find("requires Node 22.1.0 (.npmrc:use-node-version)"),
            std::string::npos);
}

TEST(PrepareProject, ChecksDeclaredVersionWithoutCorepack) {
  struct Case {
    std::string declared;
    std::string prints;
    bool ok;
  } cases[] = {
      {"1.1.8", "1.1.8", true},
      {"1.1.8+sha256.abc", "v1.1.8", true},
      {"1.1.8", "1.1.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared + " " + c.prints);
    ProjectHost h;
    h.file("proj/package.json", R"({"packageManager":"bun@)" + c.declared + R"("})");
    std::string bun = h.tool("bin/bun", "echo " + c.prints);
    Cmd cmd = h.prepared({"bun", "install"});
    if (c.ok) {
      EXPECT_FALSE(cmd.err.has_value());
      EXPECT_EQ(cmd.path, bun);
    } else {
      ASSERT_TRUE(cmd.err.has_value());
      EXPECT_TRUE(base::Is(*cmd.err, base::ErrNotFound()));
      EXPECT_EQ(cmd.err->message(),
                "executable file not found in $PATH: project requires bun@1.1.8 "
                "(package.json:packageManager); use Corepack or install that version "
                "(detected \"1.1.9\")");
    }
  }
  ProjectHost h;  // no program at all
  h.file("proj/package.json", R"({"packageManager":"yarn@4.1.0"})");
  Cmd cmd = h.prepared({"yarn", "install"});
  ASSERT_TRUE(cmd.err.has_value());
  EXPECT_TRUE(base::Is(*cmd.err, base::ErrNotFound()));
}

TEST(PrepareProject, DetectionErrorBecomesPendingError) {
  ProjectHost h;
  h.file("proj/package.json", "{}");
  h.file("proj/pnpm-lock.yaml", "");
  h.file("proj/yarn.lock", "");
  h.tool("bin/pnpm", "true");
  Cmd c = h.prepared({"pnpm", "install"});
  ASSERT_TRUE(c.err.has_value());
  EXPECT_TRUE(c.err->message().starts_with("conflicting package-manager lockfiles in "));
  auto run = hostpath::Run(base::Context::Background(), c);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), c.err->message());
}

TEST(ProjectEnvHelpers, Basics) {
  EXPECT_TRUE(detail::nodeVersionMatches("v20.11.1", "20"));
  EXPECT_TRUE(detail::nodeVersionMatches("20.11.1", "v20.11.1"));
  EXPECT_FALSE(detail::nodeVersionMatches("20.11.1", "20.1"));
  EXPECT_FALSE(detail::nodeVersionMatches("200.1", "20"));
  for (const char* ok : {"20", "v20.1", "20.1.2"}) EXPECT_TRUE(detail::isVersionName(ok)) << ok;
  for (const char* bad : {"lts/iron", "20.1.2.3", "v", "20.", ">=20", ""})
    EXPECT_FALSE(detail::isVersionName(bad)) << bad;
  EXPECT_EQ(detail::prependProjectPath({"PATH=/a", "X=1", "PATH=/b"}, "/n"),
            (V{"X=1", "PATH=/n:/b"}));
}

}  // namespace
}  // namespace tessivane::hostpath
