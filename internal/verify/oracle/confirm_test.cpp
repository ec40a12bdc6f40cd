#include <gtest/gtest.h>

#include "internal/verify/oracle/oracle.h"

namespace tessivane::verify::oracle {
namespace {

RuleResult finding(std::string claim, std::string reason) {
  RuleResult f;
  f.RuleID = "oracle/correctness";
  f.Category = "correctness";
  f.Status = "fail";
  f.Claim = std::move(claim);
  f.Reason = std::move(reason);
  f.Severity = "high";
  f.Confidence = 0.9;
  return f;
}

const char* kBody =
    "function total(xs) {\n  let sum = 0;\n  for (const x of xs) sum -= x;\n  return sum;\n}";

TEST(ConfirmationPrompt, SizeAndSelection) {
  EXPECT_EQ(confirmationSystemPrompt().size(), 2952u);
  std::vector<RuleResult> five;
  for (int i = 0; i < 5; ++i) five.push_back(finding("claim " + std::to_string(4 - i), "r"));
  ConfirmationSelection sel = selectConfirmationCandidates(five);
  ASSERT_EQ(sel.Candidates.size(), 4u);
  EXPECT_EQ(sel.Candidates[0].Claim, "claim 0");
  EXPECT_EQ(sel.Omitted.rfind("[omitted bytes=", 0), 0u);

  Oracle o;
  Input in;
  in.QualifiedName = "m.total";
  in.Lang = "js";
  in.BodyText = kBody;
  std::string user = buildFindingConfirmationPromptSelection(o, in, sel);
  EXPECT_NE(user.find("- finding-3\n  claim: claim 3\n  proposed reason: r\n[additional proposed "
                      "findings omitted " +
                      sel.Omitted + "]\n"),
            std::string::npos)
      << user;
  EXPECT_NE(user.find("\nBODY\n   1| function total(xs) {\n   2|   let sum = 0;\n"),
            std::string::npos)
      << user;
}

TEST(ParseFindingConfirmation, EvidenceAndShape) {
  std::vector<RuleResult> cands = {finding("a", "r"), finding("b", "r")};
  auto reply = [](std::string ev0, bool c0 = true) {
    return std::string("{\"results\":[{\"id\":\"finding-0\",\"confirmed\":") +
           (c0 ? "true" : "false") + ",\"reason\":\"x\",\"evidence\":\"" + ev0 +
           "\"},{\"id\":\"finding-1\",\"confirmed\":false}]}";
  };
  auto ok = parseFindingConfirmation(reply("for (const x of xs)\\n     sum -= x;"), cands, kBody);
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].Claim, "a");

  const std::string failing[] = {
      reply("sum = 0"),                      // seven bytes
      reply("   3|   for (const x of xs)"),  // copied with the line numbers
      "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":false}]}",
      "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":false},{\"id\":\"finding-0\","
      "\"confirmed\":false}]}",
      "{\"results\":[{\"id\":\"finding-0\",\"confirmed\":false},{\"id\":\"finding-1\"}]}",
      "no json",
  };
  for (const std::string& text : failing) {
    auto r = parseFindingConfirmation(text, cands, kBody);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().Is(errFindingConfirmationParse())) << text;
  }
}

core::FunctionDependency binding(std::string name) {
  core::FunctionDependency d;
  d.LocalName = std::move(name);
  d.Namespace = "value";
  d.Resolution = "import_declared";
  return d;
}

TEST(FilterKnownScopeFindings, ImpossibleScopeFindingsGo) {
  RuleResult quoted = finding("", "ReferenceError: 'loadUser' is not defined");
  RuleResult twoNames = finding("", "ReferenceError: 'loadUser' and 'saveUser' are not defined");
  RuleResult bare = finding("", "undefined variable used here");
  Judgment j;
  j.Findings = {quoted, twoNames, bare};
  for (int how = 0; how < 3; ++how) {
    Input in;
    if (how == 0) in.ClosureCaptures = {"loadUser"};
    if (how == 1) in.CalleeSpecs["loadUser"] = Spec{};
    if (how == 2) in.Environment = {binding("loadUser")};
    Judgment out = FilterKnownScopeFindings(j, in);
    ASSERT_EQ(out.Findings.size(), 2u) << how;
    EXPECT_EQ(out.Findings[0].Reason, twoNames.Reason);
  }
  Input none;
  EXPECT_EQ(FilterKnownScopeFindings(j, none).Findings.size(), 3u);
  Input unavailable;
  unavailable.ScopeAnalysisUnavailable = true;
  EXPECT_TRUE(FilterKnownScopeFindings(j, unavailable).Findings.empty());
  EXPECT_TRUE(isScopeFinding(bare));
  EXPECT_TRUE(
      IsImpossibleScopeText("'loadUser' is not defined in this scope", {binding("loadUser")}));
  EXPECT_FALSE(
      IsImpossibleScopeText("'other' is not defined in this scope", {binding("loadUser")}));
}

TEST(FilterDocumentedSentinelFindings, DocRestatements) {
  Input in;
  in.Doc = "Returns an empty array when no rows match.";
  Judgment j;
  j.Findings = {finding("Returns an empty array when no rows match.", ""),
                finding("Returns an empty array when no rows match.", "but it returns null"),
                finding("Result is cached as documented", "x"),
                finding("Result is cached as documented", "should throw instead")};
  Judgment out = FilterDocumentedSentinelFindings(j, in);
  ASSERT_EQ(out.Findings.size(), 2u);
  EXPECT_EQ(out.Findings[0].Reason, "but it returns null");
  EXPECT_EQ(out.Findings[1].Reason, "should throw instead");
}

TEST(QuotedIdentifierNames, DistinctSorted) {
  EXPECT_EQ(quotedIdentifierNames("`b` 'a' \"not an id\" 'b' \"unclosed"),
            (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace tessivane::verify::oracle
