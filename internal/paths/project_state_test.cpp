#include "internal/paths/project_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/system.h"
#include "internal/base/temp_dir.h"
#include "internal/base/time.h"
#include "internal/paths/folders.h"

namespace tessivane::paths {
namespace {

// SHA-256 of `text` as printed by the sha256sum tool, computed outside the code under test.
std::string Sha256sum(const std::string& text) {
  base::TempDir tmp;
  const std::string file = tmp.Write("input", text);
  const std::string cmd = "sha256sum '" + file + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[65] = {};
  if (!p || fread(buf, 1, 64, p.get()) != 64) return "";
  return std::string(buf, 64);
}

struct StateFixture : ::testing::Test {
  base::TempDir tmp;
  base::FakeSystem sys;
  std::string data, home;
  void SetUp() override {
    data = tmp.Join("data");
    home = tmp.Join("th");
    sys.env.Set("HOME", tmp.Join("home"));
    sys.working_dir = "/work";
    sys.env.Set("TESSIVANE_DATA_DIR", data);
    sys.env.Set("TESSIVANE_HOME", home);
  }
  struct stat StatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
};

TEST(ProjectStateNames, SlugAndDigest) {
  base::FakeSystem sys;
  sys.working_dir = "/work";
  const std::string root = "/Users/a/My Project";
  const std::string digest = Sha256sum(root);
  ASSERT_EQ(digest.size(), 64u);
  auto names = detail::projectStateDirName(sys, root).value();
  EXPECT_EQ(names.name, "my-project-" + digest.substr(0, 8));
  EXPECT_EQ(names.legacy, digest.substr(0, 16));

  for (const char* same :
       {"/Users/a/My Project/", "/Users/a/./My Project", " /Users/a//My Project "})
    EXPECT_EQ(detail::projectStateDirName(sys, same).value().name, names.name) << same;
  EXPECT_EQ(detail::projectStateDirName(sys, "rel/p").value().name,
            "p-" + Sha256sum("/work/rel/p").substr(0, 8));

  auto rootNames = detail::projectStateDirName(sys, "/").value();
  EXPECT_EQ(rootNames.name, Sha256sum("/").substr(0, 16));
  EXPECT_EQ(rootNames.name, rootNames.legacy);

  auto blank = detail::projectStateDirName(sys, "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project root required");
  sys.working_dir.clear();
  auto rel = detail::projectStateDirName(sys, "rel");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().message(), "resolve project root: getwd: working folder unknown");
}

TEST(ProjectStateNames, Slugify) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Café", "caf"},
      {"__init__", "init"},
      {std::string(50, 'a'), std::string(40, 'a')},
      {"My  Project--2", "my-project-2"},
      {"日本語", ""},
      {"-x-", "x"},
      {std::string(39, 'a') + "-b", std::string(39, 'a')},
      {"\u212Aelvin", "kelvin"},  // Kelvin sign lower-cases to k
  };
  for (const auto& c : cases) EXPECT_EQ(detail::slugifyDirName(c.in), c.want) << c.in;
}

TEST_F(StateFixture, EnsureWritesExactFilesOnceAndRewritesNothing) {
  const std::string root = tmp.Join("src/My Project");
  auto dir = EnsureProjectStateDir(sys, root);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, data + "/projects/my-project-" + Sha256sum(root).substr(0, 8));
  EXPECT_EQ(*dir, ProjectStateDir(sys, root).value());

  EXPECT_EQ(base::ReadFile(*dir + "/project-root.txt").value(), root + "\n");
  const std::string json = base::ReadFile(*dir + "/project.json").value();
  // The time of writing: local, to the second, with its offset.
  const std::string prefix =
      "{\n  \"name\": \"My Project\",\n  \"root\": \"" + root + "\",\n  \"createdAt\": \"";
  ASSERT_EQ(json.substr(0, prefix.size()), prefix) << json;
  const std::string createdAt =
      json.substr(prefix.size(), json.find('"', prefix.size()) - prefix.size());
  EXPECT_TRUE(createdAt.size() == 20 || createdAt.size() == 25) << createdAt;
  EXPECT_EQ(createdAt.find('.'), std::string::npos) << createdAt;
  EXPECT_TRUE(base::ParseRFC3339(createdAt).has_value()) << createdAt;
  EXPECT_EQ(json, prefix + createdAt +
                      "\",\n  \"note\": \"Tessivane per-project state (database, index cache, "
                      "scratch). Safe to delete when the project is closed \u2014 it rebuilds "
                      "from the project + cloud on next open.\"\n}\n");
  EXPECT_EQ(StatOf(*dir + "/project.json").st_mode & 0777, 0644u);
  EXPECT_EQ(StatOf(*dir).st_mode & 0777, 0755u);

  const auto rootBefore = StatOf(*dir + "/project-root.txt");
  const auto jsonBefore = StatOf(*dir + "/project.json");
  ASSERT_EQ(EnsureProjectStateDir(sys, root + "/").value(), *dir);
  const auto rootAfter = StatOf(*dir + "/project-root.txt");
  const auto jsonAfter = StatOf(*dir + "/project.json");
  EXPECT_EQ(rootBefore.st_ino, rootAfter.st_ino);
  EXPECT_EQ(rootBefore.st_mtim.tv_sec, rootAfter.st_mtim.tv_sec);
  EXPECT_EQ(rootBefore.st_mtim.tv_nsec, rootAfter.st_mtim.tv_nsec);
  EXPECT_EQ(jsonBefore.st_ino, jsonAfter.st_ino);
  EXPECT_EQ(jsonBefore.st_mtim.tv_nsec, jsonAfter.st_mtim.tv_nsec);
  EXPECT_EQ(base::ReadFile(*dir + "/project.json").value(), json);

  // A marker without its line feed is repaired; project.json is never rewritten.
  ASSERT_TRUE(base::WriteFile(*dir + "/project-root.txt", root).has_value());
  ASSERT_TRUE(base::WriteFile(*dir + "/project.json", "{}").has_value());
  ASSERT_TRUE(EnsureProjectStateDir(sys, root).has_value());
  EXPECT_EQ(base::ReadFile(*dir + "/project-root.txt").value(), root + "\n");
  EXPECT_EQ(base::ReadFile(*dir + "/project.json").value(), "{}");

  // A moved project gets a new folder.
  auto moved = EnsureProjectStateDir(sys, tmp.Join("src/Moved/My Project"));
  ASSERT_TRUE(moved.has_value());
  EXPECT_NE(*moved, *dir);
}

TEST_F(StateFixture, ProjectJSONBytes) {
  EXPECT_EQ(detail::projectJSON("/a/R&D <x>", "2026-01-02T03:04:05+01:00"),
            "{\n"
            "  \"name\": \"R&D <x>\",\n"
            "  \"root\": \"/a/R&D <x>\",\n"
            "  \"createdAt\": \"2026-01-02T03:04:05+01:00\",\n"
            "  \"note\": \"Tessivane per-project state (database, index cache, scratch). Safe "
            "to delete when the project is closed \u2014 it rebuilds from the project + cloud "
            "on next open.\"\n"
            "}\n");
}

TEST_F(StateFixture, LegacyFolderMigration) {
  const std::string root = tmp.Join("proj");
  const auto names = detail::projectStateDirName(sys, root).value();
  const std::string legacy = data + "/projects/" + names.legacy;
  tmp.Write("data/projects/" + names.legacy + "/project.db", "db");

  auto dir = EnsureProjectStateDir(sys, root);
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(base::ReadFile(*dir + "/project.db").value(), "db");
  EXPECT_FALSE(base::Exists(legacy));

  // With both present the new one is used and the legacy one stays.
  tmp.Write("data/projects/" + names.legacy + "/project.db", "old");
  ASSERT_EQ(EnsureProjectStateDir(sys, root).value(), *dir);
  EXPECT_EQ(base::ReadFile(legacy + "/project.db").value(), "old");
  EXPECT_EQ(base::ReadFile(*dir + "/project.db").value(), "db");
}

TEST_F(StateFixture, ConcurrentCallersAllSucceedWhileTheLegacyFolderMoves) {
  for (int round = 0; round < 20; ++round) {
    const std::string root = tmp.Join("proj" + std::to_string(round));
    const auto names = detail::projectStateDirName(sys, root).value();
    tmp.Write("data/projects/" + names.legacy + "/project.db", "db");
    std::atomic<int> ready{0};
    std::vector<base::Result<std::string>> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(results.size())) std::this_thread::yield();
        results[i] = EnsureProjectStateDir(sys, root);
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error().message();
      EXPECT_EQ(base::ReadFile(*r + "/project.db").value_or(""), "db");
    }
  }
}

TEST_F(StateFixture, ContainerFoldersAndMigrations) {
  const std::string root = tmp.Join("proj");
  const std::string stateDir = ProjectStateDir(sys, root).value();
  tmp.Write("data/projects/" + stateDir.substr(stateDir.rfind('/') + 1) + "/plugins/p.json", "p");

  auto dir = EnsureContainerProjectStateDir(sys, root);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  EXPECT_EQ(*dir, home + "/container-runtime/projects/" + stateDir.substr(stateDir.rfind('/') + 1));
  EXPECT_EQ(*dir, ContainerProjectStateDir(sys, root).value());
  EXPECT_EQ(base::ReadFile(*dir + "/plugins/p.json").value(), "p");
  EXPECT_FALSE(base::Exists(stateDir + "/plugins"));
  EXPECT_EQ(base::ReadFile(*dir + "/project-root.txt").value(), root + "\n");
  EXPECT_FALSE(base::Exists(*dir + "/project.json"));
  EXPECT_TRUE(base::Exists(stateDir + "/project.json"));

  tmp.Write("data/agents/a1/state", "s");
  auto agents = EnsureContainerAgentStateDir(sys);
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(*agents, home + "/container-runtime/agents");
  EXPECT_EQ(*agents, ContainerAgentStateDir(sys).value());
  EXPECT_EQ(base::ReadFile(*agents + "/a1/state").value(), "s");
  tmp.Write("data/agents/a2/state", "s");
  ASSERT_TRUE(EnsureContainerAgentStateDir(sys).has_value());
  EXPECT_TRUE(base::Exists(data + "/agents/a2/state"));  // moved only once

  ASSERT_TRUE(RemoveProjectStateDirs(sys, root).has_value());
  EXPECT_FALSE(base::Exists(stateDir));
  EXPECT_FALSE(base::Exists(*dir));
  EXPECT_TRUE(RemoveProjectStateDirs(sys, tmp.Join("never")).has_value());

  auto blank = RemoveProjectStateDirs(sys, " ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message(), "project root required\nproject root required");
  EXPECT_EQ(EnsureProjectStateDir(sys, "").error().message(), "project root required");
}

TEST_F(StateFixture, ScanCachePath) {
  const std::string root = tmp.Join("proj");
  EXPECT_EQ(ProjectScanCachePath(sys, root), "");
  EXPECT_EQ(ProjectScanCachePath(sys, "  "), "");
  const std::string dir = EnsureProjectStateDir(sys, root).value();
  EXPECT_EQ(ProjectScanCachePath(sys, root), dir + "/scan-cache.gob");
  EXPECT_EQ(detail::existingProjectStateFile(sys, root, "x.bin"), dir + "/x.bin");
}

TEST_F(StateFixture, SameRoot) {
  ASSERT_TRUE(base::MkdirAll(tmp.Join("real")).has_value());
  ASSERT_TRUE(base::Symlink(tmp.Join("real"), tmp.Join("link")).has_value());
  EXPECT_TRUE(SameRoot(sys, tmp.Join("real"), tmp.Join("link") + "/"));
  EXPECT_TRUE(SameRoot(sys, "/work/x", " x "));
  EXPECT_TRUE(SameRoot(sys, "/missing/a/../b", "/missing/b"));
  EXPECT_FALSE(SameRoot(sys, tmp.Join("real"), tmp.Join("missing")));
  EXPECT_FALSE(SameRoot(sys, " ", "\t"));
  EXPECT_FALSE(SameRoot(sys, "", tmp.Join("real")));
  EXPECT_FALSE(SameRoot(sys, tmp.Join("real"), tmp.Join("REAL")));
}

}  // namespace
}  // namespace tessivane::paths
