#include "internal/paths/launch_root.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/system.h"
#include "internal/base/temp_dir.h"
#include "internal/paths/startup.h"

namespace tessivane::paths {
namespace {

const std::string kDemo(kDemoFolderName);

// Creates a demo copy at `dir` with the given index artefacts (name -> size in bytes).
void MakeDemo(const base::TempDir& tmp, const std::string& dir,
              std::initializer_list<std::pair<const char*, size_t>> artefacts) {
  ASSERT_TRUE(base::MkdirAll(tmp.Join(dir)).has_value());
  for (const auto& [name, size] : artefacts)
    tmp.Write(dir + "/.tessivane/index/" + name, std::string(size, 'x'));
}

TEST(LaunchRoot, ExplicitProjectEnvRoot) {
  base::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.Join("p/q")).has_value());
  base::FakeSystem sys;
  sys.working_dir = tmp.path();
  EXPECT_FALSE(ExplicitProjectEnvRoot(sys).has_value());

  sys.env.Set("TESSIVANE_DEMO_PROJECT_ROOT", tmp.Join("missing"));
  sys.env.Set("TESSIVANE_PROJECT_ROOT", tmp.Join("p"));
  EXPECT_EQ(ExplicitProjectEnvRoot(sys), tmp.Join("p"));

  sys.env.Set("TESSIVANE_DEMO_PROJECT_ROOT", "   ");
  sys.env.Set("TESSIVANE_PROJECT_ROOT", "");
  sys.env.Set("DEMO_PROJECT", " p/q/ ");
  EXPECT_EQ(ExplicitProjectEnvRoot(sys), tmp.Join("p/q"));

  // An explicit root wins even without index artefacts.
  EXPECT_EQ(DemoProjectRoot(sys), tmp.Join("p/q"));

  sys.env.Set("DEMO_PROJECT", tmp.Write("file", ""));
  EXPECT_FALSE(ExplicitProjectEnvRoot(sys).has_value());
}

// Which variable wins, and what the start-up log is told about the ones passed over.
TEST(LaunchRoot, ProjectRootVariables) {
  base::TempDir tmp;
  ASSERT_TRUE(base::MkdirAll(tmp.Join("p/q")).has_value());
  const std::string file = tmp.Write("file", "");
  auto note = [&](const char* name, const std::string& path) {
    return std::string(name) + " names no folder (\"" + path + "\"); ignored";
  };
  struct Case {
    std::string demo_root, project_root, demo_project;
    std::optional<std::string> want;
    std::vector<std::string> notes;
  } cases[] = {
      {"", "", "", std::nullopt, {}},
      {tmp.Join("p/q"), tmp.Join("p"), "", tmp.Join("p/q"), {}},  // both folders: the first
      {"", tmp.Join("p"), "p/q", tmp.Join("p"), {}},
      {"missing",
       tmp.Join("p"),
       "",
       tmp.Join("p"),
       {note("TESSIVANE_DEMO_PROJECT_ROOT", tmp.Join("missing"))}},
      {"", file, "", std::nullopt, {note("TESSIVANE_PROJECT_ROOT", file)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.demo_root + "|" + c.project_root + "|" + c.demo_project);
    base::FakeSystem sys;
    sys.working_dir = tmp.path();
    sys.env.Set("TESSIVANE_DEMO_PROJECT_ROOT", c.demo_root);
    sys.env.Set("TESSIVANE_PROJECT_ROOT", c.project_root);
    sys.env.Set("DEMO_PROJECT", c.demo_project);
    EXPECT_EQ(ExplicitProjectEnvRoot(sys), c.want);
    EXPECT_EQ(ProjectEnvRootNotes(sys), c.notes);
  }
}

TEST(LaunchRoot, Score) {
  base::TempDir tmp;
  MakeDemo(tmp, "a", {{"node-links.yaml", 0}});
  MakeDemo(tmp, "b", {{"system-diagram.json", 0}});
  MakeDemo(tmp, "c",
           {{"node-links.yaml", 20000}, {"catalog.yaml", 2500}, {"system-diagram.json", 1}});
  MakeDemo(tmp, "d", {});
  EXPECT_EQ(detail::demoProjectScore(tmp.Join("a")), 100);
  EXPECT_EQ(detail::demoProjectScore(tmp.Join("b")), 30);
  EXPECT_EQ(detail::demoProjectScore(tmp.Join("c")), 300 + 12 + 30);
  EXPECT_EQ(detail::demoProjectScore(tmp.Join("d")), 0);
  EXPECT_EQ(detail::demoProjectScore(tmp.Join("missing")), 0);
  EXPECT_EQ(detail::demoProjectScore(tmp.Write("f", "")), 0);
}

TEST(LaunchRoot, DemoSearchPrefersHigherScoreThenNearer) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", tmp.Join("home"));
  sys.working_dir = tmp.Join("tree/desktop/src/deep");
  ASSERT_TRUE(base::MkdirAll(sys.working_dir).has_value());
  EXPECT_FALSE(DemoProjectRoot(sys).has_value());

  // Only the home candidate exists.
  const std::string homeDemo = "home/Projects/sample_projects/" + kDemo;
  MakeDemo(tmp, homeDemo, {{"system-diagram.json", 0}});
  EXPECT_EQ(DemoProjectRoot(sys), tmp.Join(homeDemo));

  // A weak copy far up (candidate 4 at "tree") and a strong one nearer (candidate 1 at "src").
  MakeDemo(tmp, "tree/sample-projects/" + kDemo, {{"catalog.yaml", 0}, {"system-diagram.json", 0}});
  EXPECT_EQ(DemoProjectRoot(sys), tmp.Join("tree/sample-projects/" + kDemo));
  MakeDemo(tmp, "tree/desktop/sample_projects/" + kDemo, {{"node-links.yaml", 20000}});
  EXPECT_EQ(DemoProjectRoot(sys), tmp.Join("tree/desktop/sample_projects/" + kDemo));

  // Equal scores: the nearer one wins.
  base::TempDir tmp2;
  sys.working_dir = tmp2.Join("a/b");
  ASSERT_TRUE(base::MkdirAll(sys.working_dir).has_value());
  MakeDemo(tmp2, "sample-projects/" + kDemo, {{"system-diagram.json", 0}});
  MakeDemo(tmp2, "a/sample-projects/" + kDemo, {{"system-diagram.json", 0}});
  EXPECT_EQ(DemoProjectRoot(sys), tmp2.Join("a/sample-projects/" + kDemo));
}

TEST(LaunchRoot, PrepareLaunchProjectAndFolders) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", tmp.Join("home"));
  sys.working_dir = tmp.Join("empty");
  ASSERT_TRUE(base::MkdirAll(sys.working_dir).has_value());
  sys.env.Set("TESSIVANE_DATA_DIR", tmp.Join("data"));
  EXPECT_FALSE(PrepareLaunchProject(sys).value().has_value());

  ASSERT_TRUE(base::MkdirAll(tmp.Join("proj")).has_value());
  sys.env.Set("TESSIVANE_PROJECT_ROOT", tmp.Join("proj"));
  auto p = PrepareLaunchProject(sys).value();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->root, tmp.Join("proj"));
  EXPECT_EQ(p->source, "environment");
  EXPECT_EQ(base::ReadFile(p->stateDir + "/project-root.txt").value(), tmp.Join("proj") + "\n");

  auto folders = ApplicationFolders(sys).value();
  ASSERT_FALSE(folders.empty());
  EXPECT_EQ(folders.front().name, "AppDataDir");
  EXPECT_EQ(folders.front().path, tmp.Join("data"));
  sys.env.Unset("HOME");
  EXPECT_FALSE(ApplicationFolders(sys).has_value());
}

}  // namespace
}  // namespace tessivane::paths
