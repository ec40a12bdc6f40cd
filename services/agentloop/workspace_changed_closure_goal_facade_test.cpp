#include <gtest/gtest.h>
#include <re2/re2.h>

#include "services/agentloop/contract_seal.h"
#include "services/agentloop/workspace_changed_closure_facade.h"

namespace tessivane::services {
namespace {

const std::string kBlock =
    "```ts\nexport type Shape = { id: string };\nexport interface Parser { parse(s: string): "
    "Shape }\nexport { create, parse } from './impl.ts';\n```\n";

std::string decoratedGoal(const std::string& anchor, const std::string& block = kBlock) {
  return "Build the shop API.\n\n=== src/api.ts ===\n" + anchor + "\n" + block +
         "\n=== src/impl.ts ===\nImplement create and parse.\n";
}

const std::string kAnchor = "The module must contain exactly these 4 public exports:";

TEST(GoalFacade, DecoratedSectionYieldsTheHostClause) {
  const std::vector<agentloop::SourceSnapshot> sources{{"goal", "sha256:g"},
                                                       {"task/t1", "sha256:k"}};
  auto clauses = changedClosureHostTransparentFacadeClauses(
      decoratedGoal(kAnchor), "t1", {"src/api.ts", "./src/api.ts", "src/impl.tsx", "src/x.d.ts"},
      sources);
  ASSERT_EQ(clauses.size(), 1u);
  const auto& c = clauses[0];
  EXPECT_TRUE(RE2::FullMatch(c.ID, "t1/host-transparent-ts-facade-v1-[0-9a-f]{64}")) << c.ID;
  EXPECT_TRUE(c.Text.starts_with("TESSIVANE_HOST_TRANSPARENT_TS_FACADE_V1 {")) << c.Text;
  EXPECT_EQ(c.Category, "source_shape");
  auto back = changedClosureTransparentFacadeSpecFromHostClause(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first.TargetPath, "src/impl.ts");
  EXPECT_EQ(back->first.TypeDeclarations.size(), 2u);
}

TEST(GoalFacade, AnchorsAndAmbiguity) {
  for (const std::string bad :
       {"The module must contain exactly zero public exports:",
        "For example, the module must contain exactly these 4 public exports:",
        "The module must contain exactly these 4 things:"})
    EXPECT_FALSE(changedClosureTransparentFacadeSpecFromGoal("src/api.ts", decoratedGoal(bad)))
        << bad;
  EXPECT_TRUE(changedClosureGoalCodeBlockHasAffirmativeFacadeAnchor(
      "It must contain exactly the following declarations (see step 2):"));
  EXPECT_TRUE(changedClosureTransparentFacadeSpecFromGoal(
      "src/api.ts",
      decoratedGoal("The module, as written,\nmust contain exactly 4 public exports:")));
  EXPECT_FALSE(changedClosureTransparentFacadeSpecFromGoal(
      "src/api.ts", decoratedGoal(kAnchor, "```ts\nexport type Shape = 1;\n")))
      << "an unclosed fence yields nothing";
  const std::string twice = decoratedGoal(kAnchor) +
                            "\n3) `src/api.ts` (facade over src/impl.ts)\nIt must export:\n" +
                            kBlock;
  EXPECT_FALSE(changedClosureTransparentFacadeSpecFromGoal("src/api.ts", twice));
}

TEST(GoalFacade, CandidatesKeepTheOneMaximalSpecification) {
  const std::string smaller =
      "```ts\nexport type Shape = { id: string };\nexport { create, parse } from "
      "'./impl.ts';\n```\n";
  auto spec = changedClosureTransparentFacadeSpecFromGoal(
      "src/api.ts", decoratedGoal(kAnchor, kBlock + "\n" + kAnchor + "\n" + smaller + "\n" +
                                               kAnchor + "\n" + kBlock));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->TypeDeclarations.size(), 2u);
  const std::string other =
      "```ts\nexport type Shape = { id: string };\nexport { build } from './impl.ts';\n```\n";
  EXPECT_FALSE(changedClosureTransparentFacadeSpecFromGoal(
      "src/api.ts", decoratedGoal(kAnchor, kBlock + "\n" + kAnchor + "\n" + other)));
}

TEST(GoalFacade, NumberedSections) {
  const std::string goal = "Steps:\n3) src/api.ts (facade over src/impl.ts)\nIt must export:\n" +
                           kBlock + "4) src/impl.ts\nWrite it.\n";
  auto section = changedClosureExactNumberedGoalFileSection(goal, "src/api.ts");
  ASSERT_TRUE(section);
  EXPECT_TRUE(changedClosureTransparentFacadeSpecFromGoal("src/api.ts", goal));
  EXPECT_FALSE(changedClosureExactNumberedGoalFileSection(goal + "5) src/api.ts\n", "src/api.ts"));
  const std::string twoMusts = "3) `src/api.ts`\nIt must export:\nIt must export:\n" + kBlock;
  EXPECT_FALSE(changedClosureTransparentFacadeSpecFromGoal("src/api.ts", twoMusts));
}

TEST(GoalFacade, ExactDecoratedGoalFileSection) {
  const std::string goal =
      "intro\n=== 1. `SRC/API.ts` ===\nline a\n```\n=== src/impl.ts ===\n```\nline b\n"
      "=== src/impl.ts ===\nimpl\n";
  auto s = ExactDecoratedGoalFileSection(goal, ".\\src\\api.ts");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "=== 1. `SRC/API.ts` ===\nline a\n```\n=== src/impl.ts ===\n```\nline b");
  EXPECT_EQ(*ExactDecoratedGoalFileSection(goal, "src/impl.ts"), "=== src/impl.ts ===\nimpl");
  EXPECT_FALSE(ExactDecoratedGoalFileSection(goal + "=== src/impl.ts ===\nagain\n", "src/impl.ts"));
}

}  // namespace
}  // namespace tessivane::services
