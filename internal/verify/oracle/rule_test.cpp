#include <gtest/gtest.h>

#include "internal/verify/oracle/oracle.h"

namespace tessivane::verify::oracle {
namespace {

TEST(RuleOracle, SystemPromptSize) {
  EXPECT_EQ(ruleSystemPrompt().size(), 3455u);
}

TEST(ParseRuleVerdict, Items) {
  RuleVerdict other = parseRuleVerdict(
      "<results><item id=\"rule-1\" pass=\"true\"><why>fine</why></item></results>");
  EXPECT_TRUE(other.Skipped);
  RuleVerdict fail = parseRuleVerdict(
      "<results><item id=\"rule-0\" pass=\"false\"><why>Writes twice.</why>"
      "<evidence line=\"0\">  </evidence><evidence line=\"0\">save(x); save(x);</evidence>"
      "</item></results>");
  EXPECT_FALSE(fail.Skipped);
  EXPECT_FALSE(fail.Pass);
  EXPECT_EQ(fail.Reason, "Writes twice.");
  EXPECT_EQ(fail.Violation, "save(x); save(x);");
  RuleVerdict pass = parseRuleVerdict(
      "<results><item id=\"rule-0\" pass=\"true\"><why>ok</why><evidence line=\"1\">x</evidence>"
      "</item></results>");
  EXPECT_TRUE(pass.Pass);
  EXPECT_EQ(pass.Violation, "");
  EXPECT_TRUE(
      parseRuleVerdict("<results><item id=\"rule-0\" pass=\"true\"></item></results>").Skipped);
  EXPECT_TRUE(parseRuleVerdict("nothing").Skipped);
}

TEST(BuildRulePrompt, BudgetsAndFacts) {
  Oracle o;
  RuleInput in;
  in.Claim = " Never writes twice. ";
  in.QualifiedName = "m.save";
  in.Lang = "go";
  in.SignatureText = "func save(x T)";
  in.BodyText = std::string(7000, 'a');
  Param p;
  p.Name = "x";
  p.SizeVar = "n";
  in.Static.Inputs = std::vector<Param>{p};
  in.Context = {{"helper", "m.helper", std::string(7000, 'b')}};
  std::string user = o.buildRulePrompt(in).second;
  EXPECT_NE(user.find("\nSTATIC FACTS (already established — do not re-derive)\nerror_model: \n"
                      "complexity:   termination:   recursion: \nparams: x:?[n]\n\nRULE TO CHECK "
                      "(id rule-0)\nNever writes twice.\n\nBODY (under test)\n"),
            std::string::npos)
      << user.substr(0, 400);
  EXPECT_NE(user.find(std::string(6144, 'a') + "\n[truncated]\n\nCALL-CLOSURE CONTEXT"),
            std::string::npos);
  EXPECT_TRUE(user.ends_with("\n\nCALLEE m.helper\n" + std::string(6144, 'b') + "\n[truncated]"));
  Oracle other;
  other.ModelTag = "clause-probe";
  EXPECT_NE(o.RuleKey(in), other.RuleKey(in));
}

}  // namespace
}  // namespace tessivane::verify::oracle
