#include "internal/verify/rulegen/rulegen.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/process.h"

namespace tessivane::rulegen {
namespace {

using namespace std::string_literals;

// The digest of `bytes` as the system's sha256sum prints it.
std::string sha256sum(const std::string& bytes) {
  base::Command cmd;
  cmd.path = "sha256sum";
  cmd.stdin_input = base::Input::Data(bytes);
  auto res = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(res.has_value());
  if (!res.has_value() || !res->Success()) return {};
  return res->out.substr(0, res->out.find(' '));
}

verify::Spec specWithIntent(std::string intent) {
  verify::Spec s;
  s.Intent = std::move(intent);
  s.Confidence = 0.5;
  return s;
}

TEST(RuleHashFor, MatchesSha256sumOfTheHashedBytes) {
  struct Case {
    std::string name, claim, category, hashed;
  } cases[] = {
      {"add", "  Adds   two\nNumbers ", "intent",
       "tessivane/rule/v1\0add\0intent\0adds two numbers"s},
      {"Add", "adds two numbers", "intent", "tessivane/rule/v1\0Add\0intent\0adds two numbers"s},
      {"add", "adds two numbers", "Intent", "tessivane/rule/v1\0add\0Intent\0adds two numbers"s},
      {" f ", "\tÉTÉ\u00a0Über ", "x", "tessivane/rule/v1\0 f \0x\0été über"s},
      {"", "", "", "tessivane/rule/v1\0\0\0"s},
  };
  for (const auto& c : cases) {
    std::string want = sha256sum(c.hashed);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(RuleHashFor(c.name, c.claim, c.category), want) << c.name << "/" << c.claim;
  }
  EXPECT_EQ(RuleHashFor("add", "  Adds   two\nNumbers ", "intent"),
            RuleHashFor("add", "adds two numbers", "intent"));
  EXPECT_NE(RuleHashFor("add", "x", "intent"), RuleHashFor("Add", "x", "intent"));
  EXPECT_NE(RuleHashFor("add", "x", "intent"), RuleHashFor("add", "x", "Intent"));
  EXPECT_NE(RuleHashFor("a", "x", "bc"), RuleHashFor("ab", "x", "c"));
}

TEST(FallbackIntent, DocumentedIntentOrSignature) {
  EXPECT_EQ(FallbackIntent("sort", specWithIntent("  Sorts the list.  ")), "Sorts the list.");
  verify::Spec s;
  s.Inputs = std::vector<verify::Param>(4);
  (*s.Inputs)[0].Name = " a ";
  (*s.Inputs)[0].Type = " int ";
  (*s.Inputs)[1].Name = "b";
  (*s.Inputs)[2].Type = "str";
  s.Output.Type = " int ";
  EXPECT_EQ(FallbackIntent(" add ", s), "add(a:int, b, str) \u2192 int");
  verify::Spec one;
  one.Inputs = std::vector<verify::Param>(1);
  (*one.Inputs)[0].Name = "x";
  EXPECT_EQ(FallbackIntent("  ", one), "function(x) \u2192 ?");
  EXPECT_EQ(FallbackIntent("init", verify::Spec{}), "init() \u2192 ?");
}

TEST(LooksLikeFallbackSignature, Shapes) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"add(a:int) \u2192 int", true},
      {"  add() \u2192 ?  ", true},
      {"Foo<T>.bar() \u2192 void", true},
      {"$x_1() \u2192 y", true},
      {"add(a:int, b:int) \u2192 int", false},
      {"adds two numbers \u2192 sum", false},
      {"(x) \u2192 y", false},
      {"f(x) \u2192", false},
      {"f(x) y \u2192 z", false},
      {"\u2192 y", false},
      {"", false},
      {"f(x) -> y", false},
      {"f)x( \u2192 y", false},
      {"f-g(x) \u2192 y", false},
      {"\u00e9t\u00e9(x) \u2192 y", false},
      {"f(x)\t\u2192 y", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LooksLikeFallbackSignature(c.text), c.want) << c.text;
}

TEST(RulesForFunction, IntentAndFunctionalityRules) {
  verify::Hash h;
  h.bytes[0] = 0xab;
  auto rules = RulesForFunctionChecked("sum", h, specWithIntent("Returns the sum"));
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Claim, "Returns the sum");
  EXPECT_EQ(rules[0].Category, "intent");
  EXPECT_EQ(rules[0].Severity, "medium");
  EXPECT_EQ(rules[0].RuleHash, RuleHashFor("sum", "Returns the sum", "intent"));
  EXPECT_EQ(rules[1].Claim,
            "No major logic, type, or behavioral defects relative to: Returns the sum");
  EXPECT_EQ(rules[1].Category, "functionality");
  EXPECT_EQ(rules[1].Severity, "high");
  for (const auto& r : rules) {
    EXPECT_EQ(r.Status, "asserted");
    EXPECT_EQ(r.NodeHash, h.Hex());
    EXPECT_EQ(r.Confidence, 0.5);
    EXPECT_EQ(r.FunctionName, "sum");
    auto cls = verify::ClassifyFinding(r.Category, r.Severity, r.Claim);
    EXPECT_EQ(r.SeverityLevel, cls.Level);
    EXPECT_EQ(r.Blocking, cls.Blocking);
  }
  EXPECT_EQ(FunctionalityClaim("  "),
            "No major logic, type, or behavioral defects relative to: this function's intended "
            "purpose");
  // A zero node hash leaves NodeHash empty.
  for (const auto& r : RulesForFunctionChecked("sum", verify::Hash{}, verify::Spec{}))
    EXPECT_EQ(r.NodeHash, "");
}

TEST(RulesForFunction, CheckerProvesOnlyIntentWithFullAnswers) {
  struct Case {
    CheckAnswer answer;
    std::string wantStatus;
  } cases[] = {
      {{"passing", "proved", "prover", true}, "passing"},
      {{"passing", "", "prover", true}, "asserted"},
      {{"passing", "proved", "", true}, "asserted"},
      {{"passing", "proved", "prover", false}, "asserted"},
      {{"failing", "refuted", "prover", true}, "asserted"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked;
    Checker checker = [&](const verify::Contract& k) {
      asked.push_back(k.Category + ":" + k.Claim + ":" + k.Severity + ":" + k.ID);
      return c.answer;
    };
    auto rules = RulesForFunctionChecked("f", verify::Hash{}, specWithIntent("Does f."), checker);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(asked, std::vector<std::string>{"intent:Does f.:medium:"});
    EXPECT_EQ(rules[0].Status, c.wantStatus) << c.answer.Status;
    EXPECT_EQ(rules[0].Checker, c.wantStatus == "passing" ? "prover" : "");
    EXPECT_EQ(rules[0].Detail, c.wantStatus == "passing" ? "proved" : "");
    EXPECT_EQ(rules[1].Status, "asserted");
  }
}

verify::RuleResult failed(std::string id, std::string category, std::string severity,
                          std::string claim, std::string reason = "") {
  verify::RuleResult r;
  r.RuleID = std::move(id);
  r.Category = std::move(category);
  r.Severity = std::move(severity);
  r.Claim = std::move(claim);
  r.Reason = std::move(reason);
  r.Status = "fail";
  r.Confidence = 0.9;
  return r;
}

TEST(RulesForChecked, MaterialisesFailedResults) {
  auto oracle = failed("oracle/x", "correctness", "high", "Oracle claim");
  auto stat = failed(" nil-deref ", "crash", "", "Deref claim", "  may deref nil  ");
  stat.SpanHint = verify::Span{3, 1, 7, 2};
  auto anon = failed("", "correctness", "low", "", " Reason only ");
  auto passed = failed("x", "correctness", "high", "Passed claim");
  passed.Status = "pass";
  auto empty = failed("x", "correctness", "high", " ", " ");
  auto rules = RulesFor("f", {oracle, stat, anon, passed, empty}, verify::Hash{}, verify::Spec{});
  ASSERT_EQ(rules.size(), 3u);
  // Failing first (medium before low), then the asserted oracle claim.
  EXPECT_EQ(rules[0].Claim, "Deref claim");
  EXPECT_EQ(rules[0].Status, "failing");
  EXPECT_EQ(rules[0].Checker, "static:nil-deref");
  EXPECT_EQ(rules[0].Severity, "medium");
  EXPECT_EQ(rules[0].Detail, "may deref nil");
  EXPECT_EQ(rules[0].LineStart, 3);
  EXPECT_EQ(rules[0].LineEnd, 7);
  EXPECT_EQ(rules[0].Confidence, 0.9);
  EXPECT_EQ(rules[1].Claim, "Reason only");
  EXPECT_EQ(rules[1].Status, "failing");
  EXPECT_EQ(rules[1].Checker, "");
  EXPECT_EQ(rules[1].LineStart, 0);
  EXPECT_EQ(rules[2].Claim, "Oracle claim");
  EXPECT_EQ(rules[2].Status, "asserted");
  EXPECT_EQ(rules[2].Checker, "");
  // The reason, not the claim, is what the classification reads.
  auto severe = failed("r", "correctness", "low", "Plain claim", "use after free in loop");
  auto got = RulesFor("f", {severe}, verify::Hash{}, verify::Spec{});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SeverityLevel,
            verify::ClassifyFinding("correctness", "low", "use after free in loop").Level);
  EXPECT_EQ(got[0].SeverityLevel, 5);
}

TEST(RulesForChecked, DeduplicatesByHashPreferringFailing) {
  // Two failed results equal up to case and white space collapse into one.
  auto a = failed("r1", "correctness", "high", "Returns  NULL");
  auto b = failed("r2", "correctness", "high", "returns null");
  auto rules = RulesFor("f", {a, b}, verify::Hash{}, verify::Spec{});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].Checker, "static:r1");

  // Two contracts with one claim: the one the checker refutes replaces the first, in its place.
  verify::Spec spec;
  spec.Confidence = 0.7;
  spec.Contracts = std::vector<verify::Contract>{
      {"c1", "correctness", "Keeps order", "", {}},
      {"c2", "correctness", "Zed rule", "high", {}},
      {"c3", "correctness", "keeps   order", "blocker", {}},
      {"c4", "correctness", "   ", "high", {}},
  };
  Checker checker = [](const verify::Contract& c) {
    if (c.ID == "c3") return CheckAnswer{"failing", "order lost", "sorter", true};
    if (c.ID == "c2") return CheckAnswer{"passing", "ok", "sorter", true};
    return CheckAnswer{"unknown", "?", "sorter", true};
  };
  rules = RulesForChecked("f", {}, verify::Hash{}, spec, checker);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Claim, "keeps   order");
  EXPECT_EQ(rules[0].Status, "failing");
  EXPECT_EQ(rules[0].Severity, "blocker");
  EXPECT_EQ(rules[0].Detail, "order lost");
  EXPECT_EQ(rules[0].Confidence, 0.7);
  EXPECT_EQ(rules[1].Claim, "Zed rule");
  EXPECT_EQ(rules[1].Status, "passing");
  EXPECT_EQ(rules[1].Checker, "sorter");
  // Without a checker the first contract keeps its place and "medium" fills the severity.
  rules = RulesFor("f", {}, verify::Hash{}, spec);
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].Claim, "Zed rule");
  EXPECT_EQ(rules[1].Claim, "Keeps order");
  EXPECT_EQ(rules[1].Severity, "medium");
}

TEST(RulesForChecked, Ordering) {
  auto rules = RulesFor(
      "f",
      {failed("o/1", "correctness", "low", "b low"),
       failed("oracle/1", "correctness", "blocker", "asserted blocker"),
       failed("s", "correctness", "medium", "failing medium"),
       failed("s", "correctness", "high", "z high"), failed("s", "correctness", "high", "a high")},
      verify::Hash{}, verify::Spec{});
  std::vector<std::string> claims;
  for (const auto& r : rules) claims.push_back(r.Claim);
  EXPECT_EQ(claims, (std::vector<std::string>{"a high", "z high", "failing medium", "b low",
                                              "asserted blocker"}));
}

TEST(DropFunctionalityForPlaceholder, OnlyForDeclared) {
  auto rules = RulesForFunctionChecked("f", verify::Hash{}, specWithIntent("Does f."));
  auto kept = DropFunctionalityForPlaceholder(rules, "declared");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Category, "intent");
  EXPECT_EQ(DropFunctionalityForPlaceholder(rules, "Declared").size(), 2u);
  EXPECT_EQ(DropFunctionalityForPlaceholder(rules, "").size(), 2u);
}

TEST(AggregateSeverity, FailingRulesOnly) {
  std::vector<ExtractedRule> rules(3);
  rules[0] = {.Category = "crash",
              .Severity = "high",
              .SeverityLevel = 5,
              .Blocking = true,
              .Status = "failing"};
  // Level 0: classified from category, severity and detail.
  rules[1] = {.Category = "complexity",
              .Severity = "low",
              .Status = "failing",
              .Detail = "buffer overflow"};
  rules[2] = {.Category = "security",
              .Severity = "blocker",
              .SeverityLevel = 5,
              .Blocking = true,
              .Status = "asserted"};
  auto got = AggregateSeverity(rules);
  auto want = verify::AggregateClassifications(
      {{"crash", 5, true}, verify::ClassifyFinding("complexity", "low", "buffer overflow")});
  EXPECT_EQ(got.Level, want.Level);
  EXPECT_EQ(got.BlockingCount, want.BlockingCount);
  EXPECT_EQ(got.Categories, (std::vector<std::string>{"complexity", "crash"}));
  auto none = AggregateSeverity({rules[2]});
  auto empty = verify::AggregateClassifications({});
  EXPECT_EQ(none.Level, empty.Level);
  EXPECT_EQ(none.BlockingCount, 0);
  EXPECT_TRUE(none.Categories.empty());
}

}  // namespace
}  // namespace tessivane::rulegen
