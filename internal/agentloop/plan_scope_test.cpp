#include "internal/agentloop/plan_scope.h"

#include <gtest/gtest.h>

#include "internal/agentloop/write_policy.h"

namespace tessivane::agentloop {
namespace {

TEST(PlanScopeTest, DeniedPathsUnderScopedEnforcement) {
  ActiveWritePolicy = 1;
  const std::vector<std::string> approved = {"src/a.ts"};
  struct {
    const char* plan;
    std::vector<std::string> want;
  } cases[] = {
      {"Files to edit:\n- src/other.ts", {"src/other.ts"}},
      {"Files to edit:\n\n- src/other.ts", {}},
      {"Update src/other.ts to export the parser", {"src/other.ts"}},
      {"Do not modify src/other.ts", {}},
      {"src/other.ts stays untouched", {}},
      {"Files to edit:\nimport { x } from './lib/util.js'", {}},
      {"Run node --test --reporter spec test/a.test.js", {}},
      {"Run node --test then edit test/a.test.js", {"test/a.test.js"}},
      {"Update Next.js and NEXT.js config in app/page.tsx.", {"app/page.tsx"}},
      {"edits src/other.ts", {}},
      {"Edit src/a.ts only", {}},
      {"Fix .git/hooks/x.js now", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outOfScopePlanPathsForWorkspace("/w", c.plan, approved, nullptr, ""), c.want)
        << c.plan;
  ActiveWritePolicy = 0;
  EXPECT_TRUE(
      outOfScopePlanPathsForWorkspace("/w", "Update src/other.ts", approved, nullptr, "").empty());
}

TEST(PlanScopeTest, SeededTestsAndNote) {
  SeededPathTable seeded = {{"tests/a.test.js", true}, {"src/main.go", true}};
  const auto denied = outOfScopePlanPathsForWorkspace(
      "/w", "Files to create/edit:\n- ./tests/a.test.js\n- ../outside/x.go", {"src/a.go"}, &seeded,
      "");
  EXPECT_EQ(denied, (std::vector<std::string>{"../outside/x.go", "tests/a.test.js"}));
  EXPECT_EQ(planScopeDenialNote(denied, &seeded),
            "- DENIED in the per-card plan \u2014 these tests existed before this run, so any "
            "edit to one is reverted: tests/a.test.js\n  To add coverage, plan a NEW test file "
            "beside the code this card owns instead; a new test file in a directory this card "
            "owns is accepted.\n- DENIED out-of-scope file mutations in the per-card plan: "
            "../outside/x.go\n");
  EXPECT_EQ(planScopeDenialNote({}, nullptr), "");
  EXPECT_EQ(
      rawPlanMentionsEndingIn("see ./Tests/A.test.js and tests/a.test.jsx and x:tests/a.test.js",
                              "tests/a.test.js"),
      std::vector<std::string>{"./Tests/A.test.js"});
}

TEST(PlanScopeTest, Pieces) {
  EXPECT_TRUE(planTestCommandTailIsOnlyOptions(" --reporter spec -q "));
  EXPECT_FALSE(planTestCommandTailIsOnlyOptions(" then edit "));
  EXPECT_TRUE(planPathIsImportSpecifier("import x from './a.js'", 14));
  EXPECT_FALSE(planClaimsFileMutation("update lib/src/a.ts", "src/a.ts"));
  EXPECT_FALSE(planClaimsFileMutation("update src/a.tsx", "src/a.ts"));
  EXPECT_TRUE(planClaimsFileMutation("we will rewrite; src/a.ts gets fixed", "src/a.ts"));
  EXPECT_EQ(planOwnedDirs({"src/a.go", "b.go"}), (std::set<std::string>{".", "src"}));
}

}  // namespace
}  // namespace tessivane::agentloop
