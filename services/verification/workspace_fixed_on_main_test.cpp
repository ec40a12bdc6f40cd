#include "services/verification/workspace_fixed_on_main.h"

#include <gtest/gtest.h>

#include "internal/verify/rulegen/rulegen.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/verify_service.h"

namespace tessivane::services {
namespace {

using FixedOnMainTest = testing::OrchestratorFixture;

TEST_F(FixedOnMainTest, InheritedIssueWhoseRulePassesOnMain) {
  data::ContractChecksRepo checks(pool_);
  data::VerifyWorkspaceSymbol row{.SymbolID = "a.go:F",
                                  .FilePath = "a.go",
                                  .State = "failed",
                                  .Name = "F",
                                  .PrimaryCategory = "data_loss",
                                  .Reason = "drops the last record"};
  const std::string hash = rulegen::RuleHashFor("F", "drops the last record", "data_loss");
  auto save = [&](std::string id, std::string kind, std::string status, bool enabled) {
    data::ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = "symbol";
    c.ScopeID = "a.go:F";
    c.FilePath = "a.go";
    c.Kind = std::move(kind);
    c.Text = "drops the last record";
    c.Status = std::move(status);
    c.Enabled = enabled;
    c.RuleHash = hash;
    ASSERT_TRUE(checks.Save(c));
  };
  save("r-test", "test", "passing", true);
  save("r-off", "rule", "passing", false);
  auto rules = projectChecksForSymbol(&checks, root_, row);
  EXPECT_FALSE(rules.empty());
  EXPECT_FALSE(preexistingIssueFixedOnMain(rules, row));
  save("r-on", "rule", "passing", true);
  rules = projectChecksForSymbol(&checks, root_, row);
  EXPECT_TRUE(preexistingIssueFixedOnMain(rules, row));

  struct Case {
    std::string name;
    std::function<void(data::VerifyWorkspaceSymbol&)> edit;
  } cases[] = {
      {"verified in the worktree", [](auto& r) { r.CodeHash = "c"; }},
      {"no result yet", [](auto& r) { r.State = "unknown"; }},
      {"clean", [](auto& r) { r.State = "clean"; }},
      {"blank reason", [](auto& r) { r.Reason = " "; }},
      {"other reason", [](auto& r) { r.Reason = "another claim"; }},
  };
  for (const auto& c : cases) {
    auto r = row;
    c.edit(r);
    EXPECT_FALSE(preexistingIssueFixedOnMain(rules, r)) << c.name;
  }

  // The annotation marks only unchanged failures and warnings.
  auto states = workspaceFunctionStates({row}, {});
  annotateFixedOnMain(&checks, root_, {row}, states);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].FixedOnMain);
  auto changed = workspaceFunctionStates({row}, {});
  changed[0].Changed = true;
  annotateFixedOnMain(&checks, root_, {row}, changed);
  EXPECT_FALSE(changed[0].FixedOnMain);
  auto none = workspaceFunctionStates({row}, {});
  annotateFixedOnMain(nullptr, root_, {row}, none);
  EXPECT_FALSE(none[0].FixedOnMain);
}

}  // namespace
}  // namespace tessivane::services
