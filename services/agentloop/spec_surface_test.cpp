#include "services/agentloop/spec_surface.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "services/agentloop/guard.h"

namespace tessivane::services {
namespace {

constexpr const char* kGoal =
    "Add the method Get on Store with the declaration\nfunc (s *Store) Get(key string) (string, "
    "error)\nin store/store.go";

class SpecSurfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    ASSERT_TRUE(base::MkdirAll(ws_ + "/store"));
  }
  agentloop::ValidationResult run(const std::string& goal, const std::string& workdir = "") {
    auto v = newLoopValidators(nullptr, {}, nullptr)->Build("spec_surface", nullptr);
    EXPECT_TRUE(v && *v);
    auto bb = std::make_shared<nlohmann::json>(nlohmann::json{{"agentloop/goal", goal}});
    agentloop::ValidateContext vc{.RunID = "r1",
                                  .Workdir = workdir.empty() ? ws_ : workdir,
                                  .Node = std::make_shared<agentloop::Node>(),
                                  .Blackboard = bb};
    auto r = (*v)->Validate(base::Context::Background(), vc);
    EXPECT_TRUE(r);
    EXPECT_EQ(r->Name, "spec_surface");
    return *r;
  }
  base::TempDir dir_{"surface-"};
  std::string ws_;
};

TEST_F(SpecSurfaceTest, ReceiverMethodMustStayAMethod) {
  ASSERT_TRUE(
      base::WriteFile(ws_ + "/store/store.go",
                      "package store\nfunc Get(s *Store, key string) (string, error) {}\n"));
  auto r = run(kGoal);
  EXPECT_FALSE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "Exact public API is missing: exact declaration func (s *Store) Get(key string) "
            "(string, error), method Get (receiver declaration). Preserve the goal-declared "
            "names, paths, and receiver method shape exactly.");

  ASSERT_TRUE(
      base::WriteFile(ws_ + "/store/store.go",
                      "package store\nfunc (s *Store) Get(key string) (string, error) {}\n"));
  r = run(kGoal);
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("Exact public API verified: ")) << r.Evidence;
  EXPECT_NE(r.Evidence.find("method Get (receiver declaration)"), std::string::npos);

  r = run("make it faster");
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "No high-confidence exact public API was stated; deterministic surface check not "
            "needed.");
}

TEST_F(SpecSurfaceTest, InconclusiveScans) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/logo.png", "png"));
  auto r = run(kGoal);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "Exact public API check inconclusive — no readable source files were found");

  // A workdir named build is not entered.
  ASSERT_TRUE(base::MkdirAll(dir_.Join("build")));
  ASSERT_TRUE(base::WriteFile(dir_.Join("build/a.go"), "package a\n"));
  r = run(kGoal, dir_.Join("build"));
  EXPECT_TRUE(r.Passed);
  EXPECT_TRUE(r.Evidence.starts_with("Exact public API check inconclusive")) << r.Evidence;

  // More files than the bound: the stated function is beyond it.
  for (int i = 0; i < 4100; ++i)
    ASSERT_TRUE(
        base::WriteFile(ws_ + "/store/a" + std::to_string(10000 + i) + ".go", "package s\n"));
  r = run(kGoal);
  EXPECT_TRUE(r.Passed);
  EXPECT_EQ(r.Evidence,
            "Exact public API check inconclusive — bounded after 4096 source files / 0 MiB");
}

TEST_F(SpecSurfaceTest, OnlyRegularFilesInsideTheWorkspaceAreRead) {
  ASSERT_TRUE(base::WriteFile(dir_.Join("secret.go"), "package secret // token=hunter2\n"));
  ASSERT_EQ(::symlink(dir_.Join("secret.go").c_str(), (ws_ + "/leak.go").c_str()), 0);
  ASSERT_EQ(::mkfifo((ws_ + "/pipe.go").c_str(), 0600), 0);
  ASSERT_TRUE(base::WriteFile(ws_ + "/store/store.go", "package store\n"));
  ASSERT_EQ(::symlink("store/store.go", (ws_ + "/inner.go").c_str()), 0);
  auto scan = collectSpecSurfaceFiles(ws_);
  EXPECT_FALSE(scan.Complete);
  EXPECT_EQ(scan.Reason, "a source file could not be read");
  EXPECT_FALSE(scan.Files.contains("leak.go"));
  EXPECT_FALSE(scan.Files.contains("pipe.go"));
  EXPECT_TRUE(scan.Files.contains("inner.go"));
  EXPECT_TRUE(scan.Files.contains("store/store.go"));

  // A file larger than what is left of the budget is not read past it.
  bool over = false;
  auto text = readWorkspaceRegularFile(ws_, "store/store.go", 4, &over);
  ASSERT_TRUE(text);
  EXPECT_TRUE(over);
  EXPECT_EQ(*text, "pack");
}

TEST(SpecSurfaceFormat, LongDeclarationsAreCut) {
  std::string decl = "func (s *Store) " + std::string(100, 'X') + "()";
  EXPECT_EQ(formatMissingSpecSurface({{.Ident = decl, .Kind = "decl"},
                                      {.Ident = "parse", .Kind = "ref", .Source = "lib/a.ts"}}),
            ("exact declaration " + decl).substr(0, 93) + "..., parse referenced from lib/a.ts");
}

}  // namespace
}  // namespace tessivane::services
