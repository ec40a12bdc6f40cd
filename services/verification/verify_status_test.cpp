#include "services/verification/verify_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"

namespace tessivane::services {
namespace {

// A verification service answering from fields.
class FakeVerify : public VerifyStatusService {
 public:
  base::Result<std::string> activeProjectRoot(const base::Context&) override {
    if (!activeErr.empty()) return base::Fail(activeErr);
    return active;
  }
  base::Result<VerifyStatusStats> Stats(const base::Context&) override {
    if (!statsErr.empty()) return base::Fail(statsErr);
    return stats;
  }
  base::Result<std::vector<FunctionState>> FunctionStates(const base::Context&) override {
    return states;
  }
  std::string active, activeErr, statsErr;
  VerifyStatusStats stats;
  std::vector<FunctionState> states;
};

nlohmann::json answer(FakeVerify* svc, std::string_view ws, std::vector<std::string> paths = {}) {
  auto r = VerifyStatusForAgent(base::Context::Background(), svc, ws, paths);
  EXPECT_TRUE(r) << r.error().message();
  return nlohmann::json::parse(base::Marshal(*r).value());
}

TEST(VerifyStatus, CountsAndFailingFunctions) {
  FakeVerify svc;
  svc.stats = {.Phase = "Complete", .Revision = 12};
  for (int i = 59; i >= 0; --i) {
    svc.states.push_back({.File = "src/f" + std::to_string(i % 3) + ".go",
                          .QualifiedName = "F" + std::to_string(100 + i),
                          .Line = i,
                          .State = "failed",
                          .Reason = "r"});
  }
  for (const char* st :
       {"clean", "clean", "warning", "pending_extraction", "pending_eval", "unknown", "mystery"}) {
    svc.states.push_back({.File = "src/x.go", .QualifiedName = st, .State = st});
  }
  auto a = answer(&svc, "");
  EXPECT_FALSE(a.contains("available"));
  EXPECT_EQ(a["phase"], "Complete");
  EXPECT_EQ(a["revision"], 12);
  EXPECT_EQ(a["passing"], 2);
  EXPECT_EQ(a["warning"], 1);
  EXPECT_EQ(a["failing"], 60);
  EXPECT_EQ(a["unproven"], 3);
  EXPECT_EQ(a["complete"], true);
  EXPECT_EQ(a["isRegressionReport"], false);
  EXPECT_TRUE(a["scopedToPaths"].is_null());
  ASSERT_EQ(a["failingFunctions"].size(), 50u);
  EXPECT_EQ(a["failingFunctions"][0],
            nlohmann::json::parse(R"({"file":"src/f0.go","name":"F100","line":0,"reason":"r"})"));
  EXPECT_EQ(a["failingFunctions"][19]["name"], "F157");
  EXPECT_EQ(a["failingFunctions"][20]["file"], "src/f1.go");
  EXPECT_TRUE(std::string(a["note"]).starts_with("These are CURRENT states, not regressions."));

  // Scoped to a path without failures: no entries, the paths echoed.
  auto scoped = answer(&svc, "", {"./src/x.go"});
  EXPECT_TRUE(scoped["failingFunctions"].is_null());
  EXPECT_EQ(scoped["passing"], 2);
  EXPECT_EQ(scoped["scopedToPaths"], nlohmann::json::parse(R"(["./src/x.go"])"));

  svc.statsErr = "stats unavailable";
  auto failed = VerifyStatusForAgent(base::Context::Background(), &svc, "", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "stats unavailable");

  EXPECT_EQ(answer(nullptr, "/w"),
            nlohmann::json::parse(
                R"({"available":false,"note":"no verification engine is attached to this run"})"));
}

TEST(VerifyStatus, PathScope) {
  std::vector<FunctionState> states = {
      {.File = "src/a.go"}, {.File = "./src/b/c.go"}, {.File = "srcx/d.go"}, {.File = "src"}};
  auto kept = filterFunctionStatesToPaths(states, {" ./src/ "});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].File, "src/a.go");
  EXPECT_EQ(kept[1].File, "./src/b/c.go");
  EXPECT_EQ(filterFunctionStatesToPaths(states, {"srcx/d.go"}).size(), 1u);
  EXPECT_EQ(filterFunctionStatesToPaths(states, {}).size(), 4u);
}

TEST(VerifyStatus, RootCheck) {
  base::TempDir dir;
  const std::string engine = dir.Join("engine");
  const std::string other = dir.Join("other");
  ASSERT_TRUE(base::MkdirAll(engine, 0755));
  ASSERT_TRUE(base::MkdirAll(other, 0755));
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(engine.c_str(), link.c_str()), 0);

  EXPECT_TRUE(sameVerifyRoot(engine, link + "/"));
  EXPECT_TRUE(sameVerifyRoot(engine + "/./", engine));
  EXPECT_FALSE(sameVerifyRoot(engine, other));

  FakeVerify svc;
  svc.active = engine;
  EXPECT_FALSE(answer(&svc, link).contains("available"));
  EXPECT_FALSE(answer(&svc, "  ").contains("available"));
  auto refused = answer(&svc, " " + other + " ");
  EXPECT_EQ(refused["available"], false);
  EXPECT_EQ(refused["yourWorkspace"], other);
  EXPECT_EQ(refused["engineProjectRoot"], engine);
  EXPECT_EQ(refused["note"], "the verification engine is attached to a different checkout (" +
                                 engine + ") than your workspace (" + other +
                                 "), so its verdict would not describe your changes");
  // An engine whose active project cannot be resolved is no mismatch.
  svc.activeErr = "project resolver not wired";
  EXPECT_FALSE(answer(&svc, other).contains("available"));
  svc.activeErr.clear();
  svc.active = "  ";
  EXPECT_FALSE(answer(&svc, other).contains("available"));
}

}  // namespace
}  // namespace tessivane::services
