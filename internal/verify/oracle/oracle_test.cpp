#include "internal/verify/oracle/oracle.h"

#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"

namespace tessivane::verify::oracle {
namespace {

TEST(SystemPrompt, FixedSize) {
  EXPECT_EQ(systemPrompt().size(), 3051u);
  EXPECT_EQ(systemPrompt().find("OUTPUT FORMAT"), 2375u + 2);
}

TEST(ExtractJSONObject, ProseAndBracesInStrings) {
  EXPECT_EQ(extractJSONObject("sure: {\"a\":\"}{\\\"}\",\"b\":{}} trailing }"),
            "{\"a\":\"}{\\\"}\",\"b\":{}}");
  EXPECT_EQ(extractJSONObject("{\"a\":1"), "");
  EXPECT_EQ(extractJSONObject("none"), "");
}

TEST(ParseJudgment, ClampsFiltersAndNumbers) {
  Judgment j = parseJudgment(
      "Here: {\"intent\":\" Loads a user. \",\"confidence\":1.7,\"error_model\":{\"kind\":"
      "\"bogus\"},\"contracts\":[{\"claim\":\"maybe it fails\",\"category\":\"correctness\"},"
      "{\"claim\":\"returns the row\",\"category\":\"correctness\",\"severity\":\"huge\"}],"
      "\"findings\":[{\"claim\":\"\",\"reason\":\"unbalanced brace\",\"category\":\"crash\","
      "\"confidence\":-0.2},{\"claim\":\"x\",\"reason\":\"y\",\"category\":\"style\"},"
      "{\"claim\":\"x\",\"reason\":\"a\\nb\",\"category\":\"crash\"},"
      "{\"claim\":\"is it? really?\",\"reason\":\"r\",\"category\":\"crash\"}]} done");
  EXPECT_FALSE(j.Skipped);
  EXPECT_EQ(j.Intent, "Loads a user.");
  EXPECT_EQ(j.Confidence, 1.0);
  EXPECT_FALSE(j.ErrorModel.has_value());
  ASSERT_EQ(j.Contracts.size(), 1u);
  EXPECT_EQ(j.Contracts[0].ID, "oracle/contract-0");
  EXPECT_EQ(j.Contracts[0].Severity, "medium");
  ASSERT_EQ(j.Findings.size(), 2u);
  EXPECT_EQ(j.Findings[0].Claim, "unbalanced brace");
  EXPECT_EQ(j.Findings[0].RuleID, "oracle/crash");
  EXPECT_EQ(j.Findings[0].Status, "fail");
  EXPECT_EQ(j.Findings[0].Confidence, 0.0);
  EXPECT_EQ(j.Findings[1].Claim, "r");  // the deliberating claim gives way to the reason
}

TEST(ParseJudgment, UnusableReplies) {
  for (const char* text :
       {"{\"intent\":\"cut off", "{\"intent\":5}", "no json", "{\"findings\":{}}"}) {
    Judgment j = parseJudgment(text);
    EXPECT_TRUE(j.Skipped) << text;
    EXPECT_EQ(j.Intent, "") << text;
  }
  Judgment ok = parseJudgment("{\"error_model\":{\"kind\":\"throws\",\"raises\":[\"E\"]}}");
  ASSERT_TRUE(ok.ErrorModel.has_value());
  EXPECT_EQ(ok.ErrorModel->Raises, std::vector<std::string>{"E"});
}

TEST(ParseJudgment, OnlyFirstEightContracts) {
  std::string contracts;
  for (int i = 0; i < 9; ++i) {
    if (i) contracts += ",";
    contracts += "{\"claim\":\"c" + std::to_string(i) + "\",\"category\":\"correctness\"}";
  }
  Judgment j = parseJudgment("{\"contracts\":[" + contracts + "]}");
  ASSERT_EQ(j.Contracts.size(), 8u);
  EXPECT_EQ(j.Contracts[7].Claim, "c7");
}

TEST(CompactOracleContractText, Rules) {
  EXPECT_EQ(compactOracleContractText("  a   b ", 2, 10), "a b");
  EXPECT_EQ(compactOracleContractText("a b c", 2, 10), "");
  EXPECT_EQ(compactOracleContractText("abcdefghijk", 2, 10), "");
  EXPECT_EQ(compactOracleContractText("use ```x```", 5, 100), "");
  EXPECT_EQ(compactOracleContractText("perhaps so", 5, 100), "");
}

Input input() {
  Input in;
  in.File = "a.ts";
  in.LineStart = 3;
  in.Name = "load";
  in.QualifiedName = "users.load";
  in.Lang = "ts";
  in.SignatureText = "function load(id: string): Promise<User>";
  in.BodyText = "function load(id) { return db.get(id); }";
  return in;
}

Hash expectedKey(const Oracle& o, const Input& in) {
  auto [system, user] = o.buildPrompt(in);
  std::string data = "tessivane/oracle/v1";
  data += '\0';
  data += "e2/v45/r6";
  data += '\0';
  data += o.ModelTag;
  data += '\0';
  data += system;
  data += '\0';
  data += user;
  Hash h;
  h.bytes = base::Sha256(data);
  return h;
}

TEST(OracleKey, PromptsAndModelTagOnly) {
  Oracle o;
  o.ModelTag = "m1";
  Input a = input();
  EXPECT_EQ(o.Key(a), expectedKey(o, a));
  Input b = a;
  b.File = "b.ts";
  b.LineStart = 90;
  b.Name = "other";
  EXPECT_EQ(o.Key(a), o.Key(b));
  Oracle p;
  p.ModelTag = "m2";
  EXPECT_NE(o.Key(a), p.Key(a));
}

TEST(BuildPrompt, SectionsAndPreviousIntent) {
  Oracle o;
  Input in = input();
  in.Doc = "Loads.";
  in.CallerConsensus = "callers await it";
  auto [system, user] = o.buildPrompt(in);
  EXPECT_EQ(system, systemPrompt());
  EXPECT_EQ(user,
            "FUNCTION users.load\nlanguage: ts\n\nCALLER CONSENSUS\ncallers await it\n\nFUNCTION\n"
            "users.load\nfunction load(id: string): Promise<User>\n\nDOC\nLoads.\n\nBODY\n"
            "function load(id) { return db.get(id); }");

  in.ExistingRules = {{"load(id) → Promise<User>", "intent", "", ""}};
  EXPECT_NE(o.buildPrompt(in).second.find("\nBODY\n"), std::string::npos);
  in.ExistingRules.push_back({"Loads one user by id.", "Intent", "", ""});
  std::string withPrev = o.buildPrompt(in).second;
  EXPECT_EQ(withPrev.find("\nBODY\n"), std::string::npos);
  EXPECT_NE(withPrev.find("\nPREVIOUS INTENT\nLoads one user by id.\nRe-emit"), std::string::npos);
}

TEST(OracleLimits, Effective) {
  Oracle o;
  o.MaxBodyBytes = 10000;
  o.MaxCallers = 20;
  EXPECT_EQ(o.bodyBudget(), 6144);
  EXPECT_EQ(o.callerLimit(), 8);
  EXPECT_EQ(o.messageBudget(), 21504);
  EXPECT_EQ(o.retryLimit(), 2048);
  o.RetryMaxTokens = -1;
  EXPECT_EQ(o.retryLimit(), 0);
  Input in = input();
  for (int i = 0; i < 12; ++i) {
    CallerSnippet c;
    c.Caller = "c" + std::to_string(i);
    in.Callers.push_back(c);
  }
  std::string user = o.buildPrompt(in).second;
  EXPECT_NE(user.find("[+4 call sites omitted"), std::string::npos) << user;
}

TEST(NoteRespondingModel, OneDriftLine) {
  Oracle o;
  o.ModelTag = "verifier";
  base::LogCapture logs;
  for (const char* m : {"", "deploy-a", "deploy-b", "deploy-c", "deploy-a"})
    o.noteRespondingModel(m);
  int drift = 0;
  for (const std::string& l : logs.Lines())
    if (l.find("answered as") != std::string::npos) {
      ++drift;
      EXPECT_NE(l.find("[verify] oracle: tag \"verifier\" answered as \"deploy-b\" after first "
                       "answering as \"deploy-a\""),
                std::string::npos)
          << l;
    }
  EXPECT_EQ(drift, 1);
}

TEST(Judgment, JsonRoundTrip) {
  Judgment j = parseJudgment(
      "{\"intent\":\"i\",\"output_nullable\":true,\"error_model\":{\"kind\":\"throws\"},"
      "\"contracts\":[{\"claim\":\"c\",\"category\":\"correctness\",\"severity\":\"low\"}],"
      "\"findings\":[{\"claim\":\"x\",\"reason\":\"y\",\"category\":\"crash\",\"confidence\":0.5}],"
      "\"confidence\":0.25}");
  j.Model = "m";
  auto text = base::Marshal(ToJson(j));
  ASSERT_TRUE(text.has_value());
  auto back = JudgmentFromJson(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  auto again = base::Marshal(ToJson(*back));
  EXPECT_EQ(*text, *again);
}

}  // namespace
}  // namespace tessivane::verify::oracle
