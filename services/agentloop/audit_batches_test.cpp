#include "services/agentloop/audit_batches.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::services {
namespace {

const std::string kSymbol = "parse.go#Parse#3";

struct Fixture {
  agentloop::SealedTaskContract contract{.SchemaVersion = 1,
                                         .RunID = "run-1",
                                         .TaskID = "t1",
                                         .SealSHA256 = "sha256:" + std::string(64, 'a')};
  contractRulesFreshSnapshot snapshot;
  contractRulesAuditProjection projection;
  Fixture() {
    snapshot.SnapshotSHA256 = "sha256:" + std::string(64, 'd');
    snapshot.AffectedSymbols = {{.ID = kSymbol, .Path = "parse.go"}};
    for (int i = 1; i <= 2; ++i) {
      const std::string id = "t1/clause-0" + std::to_string(i) + "-x";
      // "ui" clauses need no carrier, so the projection needs no test.
      contract.Clauses.push_back(
          {.ID = id, .Text = "The page shows field number " + std::to_string(i), .Category = "ui"});
      snapshot.Rules.push_back({.ID = "rule/" + std::to_string(i),
                                .Origin = "sealed_clause",
                                .SymbolID = kSymbol,
                                .ClauseID = id});
    }
    snapshot.Rules.push_back({.ID = "rule/extracted", .Origin = "extracted", .SymbolID = kSymbol});
    auto p = newContractRulesAuditProjection(contract, snapshot);
    EXPECT_TRUE(p) << p.error().message();
    projection = *p;
  }
};

TEST(AuditBatches, ExpectationFromTheHostPrompt) {
  Fixture f;
  auto inputs = newContractRulesAuditPromptInputs("g", "h", f.projection, std::nullopt, f.contract,
                                                  f.snapshot);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  auto e = newContractRulesAuditBatchExpectation((*inputs)[0]);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->ClauseIDs, (std::vector<std::string>{"t1/clause-01-x", "t1/clause-02-x"}));

  contractRulesProofAudit reply{.Obligations = {{.ClauseID = "t1/clause-02-x"}}};
  EXPECT_EQ(e->validate(reply).error().message(),
            "Guardian proof-audit batch 1/1 returned 1 obligations for 2 supplied clauses and "
            "omitted t1/clause-01-x");
  reply.Obligations.push_back({.ClauseID = "t1/clause-09-x"});
  EXPECT_EQ(e->validate(reply).error().message(),
            "Guardian proof-audit batch 1/1 returned clause \"t1/clause-09-x\" outside its "
            "supplied clause set");

  auto doc = nlohmann::json::parse((*inputs)[0]);
  doc["batch"]["extra"] = 1;
  EXPECT_EQ(newContractRulesAuditBatchExpectation(doc.dump()).error().message(),
            "decode host-built Guardian proof-audit prompt: json: unknown field \"extra\"");
  EXPECT_EQ(newContractRulesAuditBatchExpectation((*inputs)[0] + " {}").error().message(),
            "host-built Guardian proof-audit prompt contains multiple JSON values");
}

TEST(AuditBatches, SelectionsCitationsAndHostBinding) {
  Fixture f;
  // The model names only its citation; the host completes the selections and the coverage.
  contractRulesProofAudit reply{
      .Obligations = {{.ClauseID = "t1/clause-01-x",
                       .Citations = {{.Source = "contract", .Quote = "The page shows number 1"}}},
                      {.ClauseID = "t1/clause-02-x",
                       .Citations = {{.Source = "contract", .Quote = "field number 2"}}}}};
  ASSERT_TRUE(validateContractRulesAuditBatchSelections(f.projection, reply));
  auto ungrounded = reply;
  ungrounded.Obligations[0].Citations[0].Quote = "shows number";
  EXPECT_EQ(validateContractRulesAuditBatchSelections(f.projection, ungrounded).error().message(),
            "Guardian proof audit obligation \"t1/clause-01-x\" has no contract citation grounded "
            "in its immutable citationQuote");

  auto completed = completeContractRulesAuditSelections(f.projection, reply);
  auto bound =
      bindContractRulesProofAuditToHost("task-t1", "t1", false, completed, f.contract, f.snapshot);
  EXPECT_EQ(bound.Obligations[1].RuleIDs, (std::vector<std::string>{"rule/2", "rule/extracted"}));
  EXPECT_EQ(bound.Obligations[1].SymbolIDs, std::vector<std::string>{kSymbol});
  EXPECT_EQ(bound.Obligations[1].RequiredProofKinds,
            (std::vector<std::string>{"static_rule", "ui_test"}));
  EXPECT_EQ(bound.Obligations[1].Citations[0].Quote, "The page shows field number 2");
  bound.ProjectionSHA256 = f.projection.ProjectionSHA256;
  auto canonical =
      canonicalizeContractRulesProofAuditCitationsAfterSelection(f.contract, bound, f.snapshot);
  ASSERT_TRUE(canonical) << canonical.error().message();
  EXPECT_EQ(canonical->Obligations[0].Citations.size(), 1u);
  EXPECT_EQ(canonical->Obligations[0].Citations[0].Quote, "The page shows field number 1");
  EXPECT_TRUE(
      validateContractRulesProofAudit("task-t1", "t1", false, *canonical, f.contract, f.snapshot));
}

TEST(AuditBatches, TargetRuleCapabilityAndClauseSets) {
  Fixture f;
  f.contract.Clauses[0].Category = "target_rule";
  agentloop::ValidateContext vc{
      .RunID = "run-1", .Blackboard = std::make_shared<nlohmann::json>(nlohmann::json::object())};
  EXPECT_EQ(contractRulesValidateTargetRuleFixCapability(&vc, "task-t1", "t1", false, f.contract)
                .error()
                .message(),
            "target-rule contract has no matching private run-start capability");
  (*vc.Blackboard)["services/agentloop/target-rule-fix-audit-capability"] =
      ToJSON(targetRuleFixAuditCapability{
          .RunID = "run-1", .CheckIDs = {"R1"}, .BindingFingerprint = "fp"});
  EXPECT_EQ(
      contractRulesValidateTargetRuleFixCapability(&vc, "task-t1", "t1", false, f.contract)
          .error()
          .message(),
      "target-rule clause \"t1/clause-01-x\" does not match the private run-start capability");
  f.contract.Clauses[0].Text =
      "Tessivane target-rule recheck: R1. Task t1 contributes to the scoped source repair; after "
      "all "
      "task cards settle, the host re-evaluates every named rule and all must pass.";
  EXPECT_TRUE(
      contractRulesValidateTargetRuleFixCapability(&vc, "task-t1", "t1", false, f.contract));

  auto other = f.contract.Clauses;
  EXPECT_TRUE(contractRulesSameContractClauseSet(f.contract.Clauses, other));
  other[1].Sources = {{"goal", "sha256:x"}};
  EXPECT_FALSE(contractRulesSameContractClauseSet(f.contract.Clauses, other));
}

}  // namespace
}  // namespace tessivane::services
