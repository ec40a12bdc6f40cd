#include "services/agentloop/service_tables.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

TEST(ServiceTablesTest, Patterns) {
  for (const char* id : {"t1.code", "t12.review"})
    EXPECT_TRUE(RE2::PartialMatch(id, taskNodePrefixPattern())) << id;
  for (const char* id : {"task1.code", "t.code"})
    EXPECT_FALSE(RE2::PartialMatch(id, taskNodePrefixPattern())) << id;

  EXPECT_TRUE(RE2::FullMatch("my-node_1", customNodeIDPattern()));
  EXPECT_TRUE(RE2::FullMatch(std::string(64, 'a'), customNodeIDPattern()));
  for (const std::string& id : {std::string("-node"), std::string("My-node"), std::string(65, 'a')})
    EXPECT_FALSE(RE2::FullMatch(id, customNodeIDPattern())) << id;

  std::string judge = "<think>VERDICT: FAIL</think> Verdict = **PASS**";
  RE2::GlobalReplace(&judge, thinkBlockPattern(), "");
  std::string verdict;
  ASSERT_TRUE(RE2::PartialMatch(judge, governanceVerdictPattern(), &verdict));
  EXPECT_EQ(verdict, "PASS");

  std::string token;
  ASSERT_TRUE(RE2::PartialMatch("{{ flow:last_failure }}", runtimePlaceholderPattern(), &token));
  EXPECT_EQ(token, "flow:last_failure");
  EXPECT_FALSE(RE2::PartialMatch("{{ two words }}", runtimePlaceholderPattern()));
  EXPECT_TRUE(RE2::PartialMatch("{{ two words }}", unresolvedPlaceholderPattern()));

  std::string link_text;
  ASSERT_TRUE(RE2::PartialMatch(R"(go [see \] here](tessivane://runs/1) now)", productLinkPattern(),
                                &link_text));
  RE2::GlobalReplace(&link_text, escapedCharacterPattern(), "\\1");
  EXPECT_EQ(link_text, "see ] here");

  EXPECT_TRUE(RE2::PartialMatch("deadbeef00", hexRunPattern()));
  EXPECT_TRUE(RE2::PartialMatch("12345678", hexRunPattern()));
  EXPECT_EQ(maskVolatileValues("done at 12:03:44.120 in 250ms"), "done at # in #");
  EXPECT_EQ(maskVolatileValues("id deadbeef00 n 12345678"), "id # n 12345678");
  EXPECT_TRUE(RE2::PartialMatch("\x1b[31mred", terminalEscapePattern()));
  EXPECT_TRUE(RE2::PartialMatch("see https://www.figma.com/design/abc?node-id=1 now",
                                figmaDesignLinkPattern()));
}

TEST(ServiceTablesTest, TestLines) {
  for (const char* l : {"func TestParse(t *testing.T) {", "def test_x():", "it.only('x', () => {",
                        "public void testFoo() {"})
    EXPECT_TRUE(isTestDeclLine(l)) << l;
  EXPECT_FALSE(isTestDeclLine("function helper() {"));
  for (const char* l : {"{\"a\", 1},", "t.Run(name, func(t *testing.T) {", "\"abc\",",
                        "cases := []struct{a int}{{1}},"})
    EXPECT_TRUE(isCaseRowLine(l)) << l;
  EXPECT_FALSE(isCaseRowLine("x := 1"));
  EXPECT_TRUE(finalVerificationFlowIDs().contains("final-browser-verification"));
  EXPECT_EQ(piPhaseLabels().at("agent"), "Handing the task to the coding agent");
}

}  // namespace
}  // namespace tessivane::services
