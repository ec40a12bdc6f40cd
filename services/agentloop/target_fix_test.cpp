#include "services/agentloop/target_fix.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/test_util.h"
#include "internal/guardian/guardian.h"
#include "services/contractchecks/contract_checks.h"

namespace tessivane::services {
namespace {

core::TargetRuleFixContract contract(std::string id, std::string scope_type, std::string scope_id,
                                     std::string file = "") {
  return {.CheckID = id,
          .ProjectRoot = "/p",
          .ScopeType = scope_type,
          .ScopeID = scope_id,
          .FilePath = file,
          .Kind = "rule",
          .Text = "Rule " + id,
          .FailureDetail = "it failed",
          .Enabled = true};
}

class TargetFixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Join("ws");
    ASSERT_TRUE(base::MkdirAll(ws_ + "/src/api"));
    std::string lines;
    for (int i = 1; i <= 300; ++i) lines += "x" + std::to_string(i) + "\n";
    ASSERT_TRUE(base::WriteFile(ws_ + "/src/long.txt", lines));
    ASSERT_TRUE(base::WriteFile(ws_ + "/src/a.go", "package a\n\nfunc A() int { return 1 }\n"));
  }
  base::TempDir dir_{"target-fix-"};
  std::string ws_;
  SwarmService swarm_;
};

TEST_F(TargetFixTest, InvalidBindingGivesNothing) {
  core::TargetRuleFixBinding b;
  b.Contracts = {contract("r1", "file", "src/a.go"), contract("r2", "file", "src/a.go")};
  b.Contracts[1].Enabled = false;
  EXPECT_FALSE(loopTargetFixTargetsForRun(b));
  EXPECT_EQ(swarm_.targetFixContextBlock(ws_, b), "");
}

TEST_F(TargetFixTest, SectionsOverflowAndShapes) {
  core::TargetRuleFixBinding b;
  b.Contracts = {contract("r1", "file", "src/long.txt"), contract("r2", "directory", "/src/api/"),
                 contract("r3", "symbol", "src/a.go::Gone", "src/a.go"),
                 contract("r4", "file", "src/a.go")};
  const std::string block = swarm_.targetFixContextBlock(ws_, b);
  EXPECT_TRUE(block.starts_with("## The rules this Fix targets\n\n"));
  EXPECT_NE(block.find("- Where: the file `src/long.txt`, lines 1-300.\n"), std::string::npos);
  EXPECT_NE(block.find("   1| x1\n"), std::string::npos);
  EXPECT_NE(block.find(" 120| x120\n```\n(cut here: 180 more lines; read the rest in the file.)"),
            std::string::npos)
      << block.substr(0, 400);
  EXPECT_NE(block.find("- Where: the directory `src/api/`.\n- Latest verdict: failing (when the "
                       "Fix started)\n\nit failed\n"),
            std::string::npos);
  EXPECT_NE(block.find("- Where: a function (symbol `src/a.go::Gone`) in `src/a.go`, which could "
                       "not be found in the worktree."),
            std::string::npos);
  EXPECT_NE(block.find("\nThis Fix also targets 1 more rules:\n- `r4` in `src/a.go`: Rule r4\n"),
            std::string::npos);
  EXPECT_EQ(block.find("### Rule `r4`"), std::string::npos);
  const auto how = block.substr(block.find("### How to work"));
  EXPECT_EQ(how.size(), 471u);
  EXPECT_TRUE(block.ends_with("re-checks the rule.\n"));
}

TEST(TargetFixText, Helpers) {
  EXPECT_EQ(targetFixFence("a ````` b"), "``````");
  EXPECT_EQ(targetFixFence("plain"), "```");
  EXPECT_EQ(targetFixOneLine(" a\n\n b\tc ", 100), "a b c");
  EXPECT_EQ(targetFixClip("ééé", 3), "é…");
  EXPECT_NE(targetFixCheckToolNote(false).find("`RULE DISPUTE:`"), std::string::npos);
  EXPECT_EQ(targetFixCheckToolNote(true).find("RULE DISPUTE"), std::string::npos);
  EXPECT_NE(targetFixCheckToolNote(true).find("each step allows 3 checks."), std::string::npos);
}

TEST_F(TargetFixTest, SiblingsFromTheRepository) {
  auto pool = data::NewProjectPool(std::nullopt, data::testing::tempStateDirs(dir_));
  auto repo = std::make_shared<data::ContractChecksRepo>(pool);
  for (int i = 0; i < 11; ++i) {
    data::ContractCheck c;
    c.ID = i == 0 ? "r1" : "s" + std::to_string(i);
    c.ProjectRoot = "/p";
    c.ScopeType = "file";
    c.ScopeID = "src/a.go";
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "sibling  rule\n" + std::to_string(i);
    c.Status = i == 0 ? "failing" : "";
    c.Enabled = true;
    c.Source = "authored";
    c.Position = i;
    ASSERT_TRUE(repo->Put(c));
  }
  ServiceDeps deps;
  deps.Guardian = std::make_shared<guardian::Guardian>();
  deps.Repo = repo;
  deps.VerifyFns = std::make_shared<data::VerifyFunctionsRepo>(pool);
  swarm_.checks = std::make_shared<ContractChecksService>(deps);
  const std::string siblings =
      swarm_.targetFixSiblings({"r1"}, contract("r1", "file", "src/a.go", "src/a.go"));
  EXPECT_TRUE(
      siblings.starts_with("\nOther rules on this file. Keep them passing:\n- [not run] "
                           "sibling rule "))
      << siblings;
  EXPECT_TRUE(siblings.ends_with("- … and 2 more rules on this file\n")) << siblings;
  EXPECT_EQ(swarm_.targetFixLatestVerdict(contract("r1", "file", "src/a.go")).first, "failing");
  swarm_.checks.reset();
  pool->CloseAll();
}

}  // namespace
}  // namespace tessivane::services
