#include "services/agentloop/audit_projection.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

using agentloop::ContractClause;

agentloop::ResolvedProofCarrierComponent carrier(const std::string& kind) {
  agentloop::ResolvedProofCarrierComponent c{
      .ProofKind = kind,
      .RunnerID = "gotest",
      .RunnerRoot = ".",
      .Command = {"go", "test", "-v", ".", "-run", "^TestParse$"},
      .Target = "TestParse",
      .TestCaseID = "case-1",
      .TestName = "TestParse",
      .TestSource = "func TestParse(t *testing.T) { if Parse(\"\") == nil { t.Fatal() } }",
      .TestSpan =
          {.Path = "parse_test.go", .StartLine = 5, .StartColumn = 1, .EndLine = 7, .EndColumn = 2},
      .CalleeRefs = {"Parse", "t.Fatal"},
      .ReachedSymbolIDs = {"parse.go#Parse#3"},
      .EvidencePath = "parse_test.go",
      .EvidenceSHA256 = std::string(64, 'c'),
      .ExpectedResult = "PASS",
      .RequireGreen = true};
  auto made = agentloop::NewProofCarrierCandidate(c);
  EXPECT_TRUE(made) << made.error().message();
  return made ? *made : c;
}

struct Fixture {
  agentloop::SealedTaskContract contract{.SchemaVersion = 1,
                                         .RunID = "run-1",
                                         .TaskID = "t1",
                                         .SealSHA256 = "sha256:" + std::string(64, 'a')};
  contractRulesFreshSnapshot snapshot;
  Fixture() {
    snapshot.SnapshotSHA256 = "sha256:" + std::string(64, 'd');
    snapshot.AffectedSymbols = {{.ID = "parse.go#Parse#3", .Path = "parse.go"}};
    snapshot.ProofCarrierCandidates = {carrier("unit_test")};
  }
  void clause(const std::string& id, const std::string& text, const std::string& category,
              bool sealedRule = true) {
    contract.Clauses.push_back({.ID = id, .Text = text, .Category = category});
    if (sealedRule)
      snapshot.Rules.push_back({.ID = "rule/" + id,
                                .SHA256 = "sha256:r",
                                .Origin = "sealed_clause",
                                .SymbolID = "parse.go#Parse#3",
                                .ClauseID = id,
                                .Span = {.Path = "parse.go", .StartLine = 3, .EndLine = 5}});
  }
};

TEST(AuditProjection, BatchesOfFourKeepOrder) {
  Fixture f;
  for (int i = 1; i <= 9; ++i)
    f.clause("t1/clause-0" + std::to_string(i) + "-x", "Clause number " + std::to_string(i),
             "behavior");
  auto projection = newContractRulesAuditProjection(f.contract, f.snapshot);
  ASSERT_TRUE(projection) << projection.error().message();
  auto inputs = newContractRulesAuditPromptInputs("goal", "hyp", *projection, std::nullopt,
                                                  f.contract, f.snapshot);
  ASSERT_TRUE(inputs) << inputs.error().message();
  ASSERT_EQ(inputs->size(), 3u);
  const size_t sizes[] = {4, 4, 1};
  for (size_t i = 0; i < 3; ++i) {
    auto doc = nlohmann::json::parse((*inputs)[i]);
    EXPECT_EQ(doc["batch"]["index"], i + 1);
    EXPECT_EQ(doc["batch"]["count"], 3);
    EXPECT_EQ(doc["batch"]["totalClauses"], 9);
    EXPECT_EQ(doc["contract"]["clauses"].size(), sizes[i]);
    EXPECT_EQ(doc["auditProjection"]["projectionSha256"], projection->ProjectionSHA256);
    // The prompt's carriers drop call references and hashes.
    const auto& c = doc["auditProjection"]["clauses"][0]["proofCandidates"];
    for (const auto& p : c)
      if (p["kind"] == "unit_test") {
        ASSERT_EQ(p["carrierCandidates"].size(), 1u);
        EXPECT_FALSE(p["carrierCandidates"][0].contains("calleeRefs"));
        EXPECT_FALSE(p["carrierCandidates"][0].contains("evidenceSha256"));
      }
  }
  EXPECT_EQ(nlohmann::json::parse((*inputs)[2])["contract"]["clauses"][0]["id"], "t1/clause-09-x");

  // The same inputs in another order give the same projection hash.
  std::reverse(f.snapshot.Rules.begin(), f.snapshot.Rules.end());
  auto again = newContractRulesAuditProjection(f.contract, f.snapshot);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ProjectionSHA256, projection->ProjectionSHA256);
  auto payload = projection->canonicalPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ(projection->ProjectionSHA256, changedClosureHash(kAuditProjectionDomain, *payload));
}

TEST(AuditProjection, RequiredCarriersAndCandidates) {
  {
    Fixture f;  // a security clause needs an integration-test carrier
    f.clause("t1/clause-01-a", "Tokens are checked", "security");
    auto got = newContractRulesAuditProjection(f.contract, f.snapshot);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "sealed clause \"t1/clause-01-a\" (Tokens are checked) requires integration test "
              "proof, but no integration test in this workspace reaches the code that satisfies "
              "it. A suite that passes WITHOUT importing and exercising the new code does not "
              "prove this clause — the project's pre-existing tests do not count. Write a test "
              "that imports the new module and asserts this behavior, then re-run");
  }
  {
    Fixture f;  // a ui clause needs no carrier; a disabled carrier is never eligible
    f.clause("t1/clause-01-a", "The page shows a button", "ui");
    EXPECT_TRUE(newContractRulesAuditProjection(f.contract, f.snapshot));
    f.clause("t1/clause-02-b", "Parse keeps order", "behavior");
    f.snapshot.ProofCarrierCandidates[0].Disabled = true;
    auto got = newContractRulesAuditProjection(f.contract, f.snapshot);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("requires unit test proof, but no unit test"),
              std::string::npos);
  }
  {
    Fixture f;  // a clause without its own rule group gets the extracted candidates
    f.clause("t1/clause-01-a", "Parse keeps order", "behavior", false);
    for (int i = 0; i < 6; ++i)
      f.snapshot.Rules.push_back({.ID = "rule/x" + std::to_string(i),
                                  .Origin = "extracted",
                                  .SymbolID = "parse.go#Parse#3"});
    auto got = newContractRulesAuditProjection(f.contract, f.snapshot);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->Clauses[0].RuleCandidates.size(), 4u);
    EXPECT_TRUE(got->Clauses[0].RuleCandidatesTruncated);
    auto prompt = contractRulesAuditPromptProjectionFrom(*got);
    ASSERT_EQ(prompt[0].RuleCandidates.size(), 1u);
    EXPECT_EQ(prompt[0].RuleCandidates[0].ID, "rule/x0");
  }
  {
    Fixture f;  // a clause whose worst-case answer alone is too large
    f.clause("t1/clause-01-a", "Short clause", "behavior");
    f.clause("t1/clause-02-b", std::string(4000, 'w'), "behavior");
    auto projection = newContractRulesAuditProjection(f.contract, f.snapshot);
    ASSERT_TRUE(projection);
    auto got = newContractRulesAuditPromptInputs("g", "h", *projection, std::nullopt, f.contract,
                                                 f.snapshot);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(
        "Guardian proof-audit clause \"t1/clause-02-b\" exceeds bounded capacity: expected "
        "structured output requires "))
        << got.error().message();
  }
}

TEST(AuditProjection, OptionalGap) {
  const nlohmann::json f = false, n = nullptr, s = "missing probe", t = true, num = 3;
  EXPECT_EQ(*decodeContractRulesOptionalGap(&f), "");
  EXPECT_EQ(*decodeContractRulesOptionalGap(&n), "");
  EXPECT_EQ(*decodeContractRulesOptionalGap(&s), "missing probe");
  EXPECT_EQ(decodeContractRulesOptionalGap(&t).error().message(),
            "optional Guardian proof-audit gap may be false or a string, not true");
  EXPECT_TRUE(decodeContractRulesOptionalGap(&num).error().message().starts_with(
      "optional Guardian proof-audit gap must be a string or false: "));
}

}  // namespace
}  // namespace tessivane::services
