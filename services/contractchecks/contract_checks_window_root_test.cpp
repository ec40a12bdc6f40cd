// The user-facing operations act on the project of the window that calls them.
#include <gtest/gtest.h>

#include <functional>

#include "services/app_neighbours.h"
#include "services/contractchecks/authoring_fixture_test.h"

namespace tessivane::services {
namespace {

class WindowRootTest : public testing::AuthoringTest {};

TEST_F(WindowRootTest, EveryUserOperationFirstTakesTheCallingWindowsProject) {
  const std::string other = dir_.Join("other");
  ASSERT_TRUE(base::MkdirAll(other + "/src"));
  ServiceDeps deps;
  deps.Guardian = g_;
  deps.Repo = repo_;
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool_);
  deps.Emit = [](const base::Json&) {};
  deps.Resolver = [this, other](std::string_view window) -> base::Result<ActiveProject> {
    if (window == "second") return ActiveProject{.RootPath = other, .Empty = false};
    if (window == "empty") return ActiveProject{.RootPath = "", .Empty = true};
    return ActiveProject{.RootPath = root_, .Empty = false};
  };
  ContractChecksService svc(deps);
  const auto second = WithWindowName(base::Context::Background(), "second");

  using Op = std::function<void(const base::Context&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"Create", [&](auto& c) { (void)svc.Create(c, "file", "src/a.go", "", "rule", "x"); }},
      {"SeedTutorialRule", [&](auto& c) { (void)svc.SeedTutorialRule(c); }},
      {"Update", [&](auto& c) { (void)svc.Update(c, "missing", "y"); }},
      {"Run", [&](auto& c) { (void)svc.Run(c, "missing"); }},
      {"RunScope", [&](auto& c) { (void)svc.RunScope(c, "file", "src/none.go", "", "test"); }},
      {"Generate", [&](auto& c) { (void)svc.Generate(c, "file", "src/none.go", "", "rule", 1); }},
      {"List", [&](auto& c) { (void)svc.List(c, {}); }},
      {"ListAll", [&](auto& c) { (void)svc.ListAll(c); }},
      {"ListForFile", [&](auto& c) { (void)svc.ListForFile(c, {"src/a.go"}); }},
      {"CountActionableRuleFailures", [&](auto& c) { (void)svc.CountActionableRuleFailures(c); }},
      {"SeedSampleRules", [&](auto& c) { (void)svc.SeedSampleRules(c); }},
  };
  for (const auto& [name, op] : ops) {
    svc.SetActiveRoot(root_);
    op(second);
    EXPECT_EQ(svc.projectRoot(), other) << name;
    // A window whose project is empty leaves the active root as it was.
    op(WithWindowName(base::Context::Background(), "empty"));
    EXPECT_EQ(svc.projectRoot(), other) << name;
  }
  svc.WaitBackground();

  // What one window creates lands in its own project and is listed there only.
  ASSERT_TRUE(svc.Create(second, "file", "src/b.go", "", "rule", "Never panics"));
  auto theirs = svc.ListAll(second);
  ASSERT_TRUE(theirs);
  bool found = false;
  for (const auto& c : theirs->Checks) found |= c.Text == "Never panics";
  EXPECT_TRUE(found);
  auto mine = svc.ListAll(base::Context::Background());
  ASSERT_TRUE(mine);
  for (const auto& c : mine->Checks) EXPECT_NE(c.Text, "Never panics");
  svc.WaitBackground();
}

}  // namespace
}  // namespace tessivane::services
