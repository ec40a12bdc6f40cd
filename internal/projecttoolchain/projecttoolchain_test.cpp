#include "internal/projecttoolchain/projecttoolchain.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"

namespace tessivane::projecttoolchain {
namespace {

using Files = std::map<std::string, std::string>;

// A repository in a temp folder: ".git" bounds the walk so nothing above the test leaks in.
struct Repo {
  base::TempDir tmp{"toolchain-"};
  explicit Repo(const Files& files) {
    base::MkdirAll(tmp.Join(".git")).value();
    for (const auto& [rel, content] : files) tmp.Write(rel, content);
  }
  std::string at(std::string_view rel = "") const {
    return rel.empty() ? tmp.path() : tmp.Join(rel);
  }
};

TEST(ManagerName, AcceptsOnlyExactNames) {
  EXPECT_EQ(ManagerName(" yarn@4.1.0+sha224.abc "), "yarn");
  EXPECT_EQ(ManagerName("pnpm@9.1.0"), "pnpm");
  EXPECT_EQ(ManagerName("bun"), "bun");
  EXPECT_EQ(ManagerName("Yarn"), "");
  EXPECT_EQ(ManagerName("deno@1"), "");
  EXPECT_EQ(ManagerName(""), "");
}

TEST(DetectNode, Decisions) {
  struct Case {
    const char* name;
    Files files;
    std::string ask;  // relative folder
    NodeConfig want;  // Root relative; filled in below
  } cases[] = {
      {"declaration beats lockfile of another manager",
       {{"package.json", R"({"packageManager":"pnpm@9.1.0+sha512.abc"})"}, {"yarn.lock", ""}},
       "",
       {"pnpm", "9.1.0+sha512.abc", "package.json:packageManager", "", ""}},
      {"declaration picks its own lockfile",
       {{"package.json", R"({"packageManager":"pnpm@9"})"}, {"pnpm-lock.yaml", ""}},
       "",
       {"pnpm", "9", "package.json:packageManager", "", "pnpm-lock.yaml"}},
      {"bun.lock before bun.lockb",
       {{"package.json", "{}"}, {"bun.lock", ""}, {"bun.lockb", ""}},
       "",
       {"bun", "", "bun.lock", "", "bun.lock"}},
      {"shrinkwrap before package-lock",
       {{"package.json", "{}"}, {"npm-shrinkwrap.json", ""}, {"package-lock.json", ""}},
       "",
       {"npm", "", "npm-shrinkwrap.json", "", "npm-shrinkwrap.json"}},
      {"workspace root without package.json",
       {{"pnpm-workspace.yaml", ""}, {"pnpm-lock.yaml", ""}, {"pkgs/a/package.json", "{}"}},
       "pkgs/a",
       {"pnpm", "", "pnpm-lock.yaml", "", "pnpm-lock.yaml"}},
      {"devEngines object",
       {{"package.json", R"({"devEngines":{"packageManager":{"name":"pnpm","version":"^9"}}})"}},
       "",
       {"pnpm", "^9", "package.json:devEngines.packageManager", "", ""}},
      {"parent declaration wins over nearer lockfile",
       {{"package.json", R"({"packageManager":"yarn@4.0.0"})"},
        {"app/package.json", "{}"},
        {"app/package-lock.json", ""}},
       "app",
       {"yarn", "4.0.0", "package.json:packageManager", "", ""}},
      {"default", {{"package.json", "{}"}}, "", {"npm", "", "package.json", "", ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(c.files);
    auto got = DetectNode(repo.at(c.ask));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    NodeConfig want = c.want;
    if (c.name == std::string("workspace root without package.json") ||
        c.name == std::string("parent declaration wins over nearer lockfile"))
      want.Root = repo.at();
    else
      want.Root = repo.at(c.ask);
    EXPECT_EQ(*got, want);
  }
}

TEST(DetectNode, Errors) {
  struct Case {
    const char* name;
    Files files;
    std::string want_prefix;  // relative to the repo
  } cases[] = {
      {"conflicting lockfiles",
       {{"package.json", "{}"}, {"pnpm-lock.yaml", ""}, {"package-lock.json", ""}},
       "conflicting package-manager lockfiles in $; declare packageManager in package.json"},
      {"devEngines array",
       {{"package.json", R"({"devEngines":{"packageManager":[{"name":"pnpm"}]}})"}},
       "cannot select a package manager from devEngines in $; declare packageManager in "
       "package.json: "},
      {"unsupported manager",
       {{"package.json", R"({"packageManager":"deno@1"})"}},
       "unsupported package manager \"deno@1\" in $"},
      {"line break in declaration",
       {{"package.json", R"({"packageManager":"npm@1\n2"})"}},
       "unsupported package manager \"npm@1\\n2\" in $"},
      {"undecodable", {{"package.json", "{"}}, "read $/package.json: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(c.files);
    auto got = DetectNode(repo.at());
    ASSERT_FALSE(got.has_value());
    std::string want = c.want_prefix;
    want.replace(want.find('$'), 1, repo.at());
    EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
  }
}

TEST(DetectNode, WalkStopsAtRepositoryRoot) {
  base::TempDir outer("toolchain-outer-");
  outer.Write("package-lock.json", "");
  outer.Write("pnpm-lock.yaml", "");  // would conflict if it were seen
  base::MkdirAll(outer.Join("repo/.git")).value();
  outer.Write("repo/sub/package.json", "{}");
  auto got = DetectNode(outer.Join("repo/sub"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Source, "package.json");
}

TEST(InstallCommand, Table) {
  base::TempDir plain("yarn-");
  base::TempDir modern("yarn-");
  modern.Write(".yarnrc.yml", "");
  using V = std::vector<std::string>;
  struct Case {
    NodeConfig cfg;
    bool flag;
    V want;
  } cases[] = {
      {{"npm", "", "", "", "package-lock.json"}, false, {"npm", "ci"}},
      {{"npm", "", "", "", ""}, false, {"npm", "install"}},
      {{"npm", "", "", "", "x"}, true, {"npm", "install", "--package-lock=false"}},
      {{"pnpm", "", "", "", "pnpm-lock.yaml"}, false, {"pnpm", "install", "--frozen-lockfile"}},
      {{"pnpm", "", "", "", "pnpm-lock.yaml"}, true, {"pnpm", "install", "--lockfile=false"}},
      {{"yarn", "1.22.0", "", plain.path(), "yarn.lock"},
       false,
       {"yarn", "install", "--frozen-lockfile"}},
      {{"yarn", "", "", plain.path(), ""}, true, {"yarn", "install", "--no-lockfile"}},
      {{"yarn", "", "", modern.path(), ""}, true, {"yarn", "install", "--immutable"}},
      {{"yarn", "4.1.0", "", plain.path(), ""}, false, {"yarn", "install"}},
      {{"yarn", "4.1.0", "", plain.path(), "yarn.lock"}, false, {"yarn", "install", "--immutable"}},
      {{"bun", "", "", "", "bun.lock"}, false, {"bun", "install", "--frozen-lockfile"}},
      {{"bun", "", "", "", ""}, true, {"bun", "install", "--no-save"}},
      {{"deno", "", "", "", "x"}, true, {"deno", "install"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.cfg.Manager + " " + c.cfg.Version + " " + c.cfg.Lockfile);
    EXPECT_EQ(c.cfg.InstallCommand(c.flag), c.want);
  }
}

TEST(NodeRuntime, Sources) {
  struct Case {
    const char* name;
    Files files;
    std::pair<std::string, std::string> want;
  } cases[] = {
      {"nvmrc with comment", {{".nvmrc", "20 # lts\n"}}, {"20", ".nvmrc"}},
      {"two-line nvmrc falls to node-version",
       {{".nvmrc", "20\n18\n"}, {".node-version", "18.19.0\n"}},
       {"18.19.0", ".node-version"}},
      {"volta",
       {{"package.json", R"({"volta":{"node":"20.1.0"}})"}},
       {"20.1.0", "package.json:volta.node"}},
      {"npmrc quoted",
       {{".npmrc", "a=b\nuse-node-version = \"20.11.1\"\n"}},
       {"20.11.1", ".npmrc:use-node-version"}},
      {"nothing", {{"package.json", "{}"}}, {"", ""}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo(c.files);
    EXPECT_EQ(NodeRuntime(repo.at()), c.want);
  }
}

TEST(PythonCommand, Choices) {
  using V = std::vector<std::string>;
  {
    Repo repo({{"uv.lock", ""}, {"svc/.venv/bin/python", ""}});
    EXPECT_EQ(PythonCommand(repo.at("svc"), {"-m", "x"}),
              (V{"uv", "run", "--locked", "python", "-m", "x"}));
  }
  {
    Repo repo(Files{{"pyproject.toml", "[project]\n  [tool.uv.sources]\nx=1\n"}});
    EXPECT_EQ(PythonCommand(repo.at(), {}), (V{"uv", "run", "python"}));
  }
  {
    Repo repo({{"pyproject.toml", "[tool.uvx]\n"}, {"venv/bin/python", ""}});
    EXPECT_EQ(PythonCommand(repo.at(), {"a"}), (V{repo.at("venv/bin/python"), "a"}));
  }
  {
    Repo repo({{"poetry.lock", ""}, {"Pipfile.lock", ""}});
    EXPECT_EQ(PythonCommand(repo.at(), {}), (V{"poetry", "run", "python"}));
  }
  {
    Repo repo(Files{});
    EXPECT_EQ(PythonCommand(repo.at(), {"manage.py"}), (V{"python3", "manage.py"}));
  }
}

}  // namespace
}  // namespace tessivane::projecttoolchain
