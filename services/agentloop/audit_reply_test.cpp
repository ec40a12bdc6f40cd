#include "services/agentloop/audit_reply.h"

#include <gtest/gtest.h>

namespace tessivane::services {
namespace {

TEST(AuditReply, RepairsCommonSlips) {
  const std::string fenced =
      "```json\n{\"obligations\":[{\"clauseId\":\"c1\",\"citations\":[{\"source\":\"contract\","
      "\"quote\":\"writes "
      "C:\\Users\\app\\out.txt\"}],\"coverage\":\"covered\",\"gap\":false}]}\n```";
  auto a = decodeContractRulesProofAuditModelResponse(fenced);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Obligations[0].Citations[0].Quote, "writes C:\\Users\\app\\out.txt");
  EXPECT_EQ(a->Obligations[0].Gap, "");

  struct Case {
    std::string name, reply;
    std::string wantError;  // "" when the reply decodes
    std::string wantCoverage, wantGap;
  } cases[] = {
      {"trailing prose",
       R"({"obligations":[{"clauseId":"c1","coverage":"covered"}]} I hope this helps)", "",
       "covered", ""},
      {"bare list", R"([{"clauseId":"c1","coverage":"gap","gap":"no test"}])", "", "gap",
       "no test"},
      {"dangling field",
       R"({"obligations":[{"clauseId":"c1"},"coverage":"covered"},{"clauseId":"c2","coverage":"covered"}]})",
       "", "covered", ""},
      {"legacy gap key", R"({"obligations":[{"clauseId":"c1","coverage":"gap","gap?":"missing"}]})",
       "", "gap", "missing"},
      {"fully covered", R"({"obligations":[{"clauseId":"c1","coverage":" Fully Covered "}]})", "",
       "covered", ""},
      {"top-level coverage",
       R"({"coverage":"covered","obligations":[{"clauseId":"c1","coverage":"covered"}]})", "",
       "covered", ""},
      {"both gap keys", R"({"obligations":[{"clauseId":"c1","gap":"a","gap?":"b"}]})",
       "Guardian proof-audit model response contains both \"gap\" and legacy \"gap?\"", "", ""},
      {"yaml fence", "```yaml\nobligations: []\n```",
       "Guardian proof-audit fence language \"yaml\" is not JSON", "", ""},
      {"open fence", "```json\n{}",
       "Guardian proof-audit fenced response has trailing prose or no closing fence", "", ""},
      {"empty", "  ", "empty Guardian proof-audit response", "", ""},
      {"undeclared key", R"({"obligations":[{"clauseId":"c1","note":"x"}]})",
       "json: unknown field \"note\"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = decodeContractRulesProofAuditModelResponse(c.reply);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_FALSE(got->Obligations.empty()) << c.name;
    EXPECT_EQ(got->Obligations[0].Coverage, c.wantCoverage) << c.name;
    EXPECT_EQ(got->Obligations[0].Gap, c.wantGap) << c.name;
  }
  EXPECT_EQ(contractRulesEscapeInvalidJSONEscapes(R"("a\q\n\u00e9\)"), R"("a\\q\n\u00e9\)");
}

}  // namespace
}  // namespace tessivane::services
