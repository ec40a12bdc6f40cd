#include "internal/agentloop/guidance_blocks.h"

#include <gtest/gtest.h>

namespace tessivane::agentloop {
namespace {

bool Has(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

TEST(GuidanceBlocksTest, FileScope) {
  EXPECT_EQ(taskFileScopeInstructions("coder", {}), "");
  SeededPaths seeded = {{"src/app.ts", true}, {"src/app.test.ts", true}};
  const std::string b =
      taskFileScopeInstructionsWithSeeded("coder", {"src/app.ts", "src/app.test.ts"}, &seeded);
  EXPECT_TRUE(b.starts_with("APPROVED FILE SCOPE (from the visible Task Breakdown"));
  EXPECT_TRUE(Has(b, "THIS SAME task:\n- src/app.ts\n- src/app.test.ts  [LOCKED"));
  EXPECT_FALSE(Has(b, "src/app.ts  [LOCKED"));
  EXPECT_TRUE(Has(b, "\nA LOCKED entry is readable context"));
  EXPECT_TRUE(Has(b, "for example src/app.test.ts."));
  const std::string r = taskFileScopeInstructions("reviewer", {"src/app.test.ts"});
  EXPECT_TRUE(r.starts_with("AUTHORITATIVE VISUAL TASK FILE SCOPE"));
  EXPECT_FALSE(Has(r, "LOCKED"));
  EXPECT_FALSE(Has(r, "for example"));
}

TEST(GuidanceBlocksTest, CompanionTestPath) {
  EXPECT_EQ(companionTestPathForScope({"a.test.ts", "b_test.go"}), "");
  EXPECT_EQ(companionTestPathForScope({"README.md", "src/app.ts"}), "src/app.test.ts");
  EXPECT_EQ(companionTestPathForScope({" A.TS "}), "A.test.TS");
  EXPECT_EQ(companionTestPathForScope({"lib/thing.mjs"}), "lib/thing.test.mjs");
  EXPECT_EQ(companionTestPathForScope({"Makefile"}), "");
}

TEST(GuidanceBlocksTest, TestOwnershipAndLockedNote) {
  ProtectedSnapshot snap = {{"old_test.go", "h"}};
  EXPECT_EQ(generatedTaskTestRepairInstructions("coder", {"old_test.go", "a.go"}, &snap, {}), "");
  EXPECT_EQ(generatedTaskTestRepairInstructions("reviewer", {"new_test.go"}, nullptr, {}), "");
  const std::string b =
      generatedTaskTestRepairInstructions("coder", {"./new_test.go", "old_test.go"}, &snap, {});
  EXPECT_TRUE(Has(b, "deliverables of this visible card: ./new_test.go. "));
  EXPECT_FALSE(Has(b, "TIMEOUT/DEADLOCK"));
  EXPECT_TRUE(Has(generatedTaskTestRepairInstructions("coder", {"new_test.go"}, &snap,
                                                      {"FAIL", "Test Timed Out after 5s"}),
                  "\n\nTIMEOUT/DEADLOCK RECOVERY:"));
  EXPECT_FALSE(hasTimeoutOrDeadlockEvidence({"the timeout was exceeded"}));

  EXPECT_EQ(revertedProtectedTestGuidance({"src/a.go"}), "");
  const std::string n = revertedProtectedTestGuidance({"src/a.go", "src/a.test.ts", "b_test.go"});
  EXPECT_TRUE(
      n.starts_with("  Tests that existed when this run began are LOCKED \u2014 no edit to "
                    "src/a.test.ts, b_test.go will ever be kept"));
  EXPECT_TRUE(n.ends_with("Do not retry an edit to the locked file.\n"));
  EXPECT_EQ(taskUpstreamInstructions({}), "");
  EXPECT_TRUE(taskUpstreamInstructions({"a.ts", "b.ts"})
                  .starts_with("UPSTREAM VISUAL CARD ARTIFACTS (read-only contract context):\n- "
                               "a.ts\n- b.ts\n"));
}

}  // namespace
}  // namespace tessivane::agentloop
