#include "services/agentloop/audit_document.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "services/agentloop/proof_support.h"

namespace tessivane::services {
namespace {

const std::string kSymbol = "parse.go#Parse#3";

agentloop::ResolvedProofCarrierComponent unitCarrier() {
  auto made = agentloop::NewProofCarrierCandidate(
      {.ProofKind = "unit_test",
       .RunnerID = "gotest",
       .RunnerRoot = ".",
       .Command = {"go", "test", "-v", ".", "-run", "^TestParse$"},
       .Target = "TestParse",
       .TestCaseID = "case-1",
       .TestName = "TestParse",
       .TestSource = "func TestParse(t *testing.T) {}",
       .TestSpan = {.Path = "parse_test.go",
                    .StartLine = 5,
                    .StartColumn = 1,
                    .EndLine = 7,
                    .EndColumn = 2},
       .ReachedSymbolIDs = {kSymbol},
       .EvidencePath = "parse_test.go",
       .EvidenceSHA256 = std::string(64, 'c'),
       .ExpectedResult = "PASS",
       .RequireGreen = true});
  EXPECT_TRUE(made);
  return *made;
}

// Three sealed clauses, their fresh rules and a complete audit of them.
struct Fixture {
  agentloop::SealedTaskContract contract{.SchemaVersion = 1,
                                         .RunID = "run-1",
                                         .TaskID = "t1",
                                         .SealSHA256 = "sha256:" + std::string(64, 'a')};
  contractRulesFreshSnapshot snapshot;
  contractRulesProofAudit audit;
  Fixture() {
    snapshot.SnapshotSHA256 = "sha256:" + std::string(64, 'd');
    snapshot.AffectedSymbols = {{.ID = kSymbol, .Path = "parse.go"}};
    snapshot.ProofCarrierCandidates = {unitCarrier()};
    const std::string texts[] = {"Parse keeps the order of fields", "Empty input yields nothing",
                                 "Every field is trimmed before use"};
    for (int i = 0; i < 3; ++i) {
      const std::string id = "t1/clause-0" + std::to_string(i + 1) + "-x";
      contract.Clauses.push_back({.ID = id, .Text = texts[i], .Category = "behavior"});
      snapshot.Rules.push_back({.ID = "rule/" + std::to_string(i),
                                .Origin = "sealed_clause",
                                .SymbolID = kSymbol,
                                .ClauseID = id,
                                .Span = {.Path = "parse.go", .StartLine = 3, .EndLine = 5}});
    }
    auto projection = newContractRulesAuditProjection(contract, snapshot);
    EXPECT_TRUE(projection) << projection.error().message();
    audit = {.SchemaVersion = 2,
             .RunID = "run-1",
             .Scope = "task-t1",
             .TaskID = "t1",
             .ContractSealSHA256 = contract.SealSHA256,
             .SnapshotSHA256 = snapshot.SnapshotSHA256,
             .ProjectionSHA256 = projection->ProjectionSHA256};
    for (int i = 0; i < 3; ++i) {
      const auto& pc = projection->Clauses[i];
      contractRulesAuditObligation o{.ClauseID = pc.ClauseID,
                                     .SelectedRuleIDs = {"rule/" + std::to_string(i)},
                                     .RuleIDs = {"rule/" + std::to_string(i)},
                                     .SymbolIDs = {kSymbol},
                                     .RequiredProofKinds = {"unit_test", "static_rule"},
                                     .Citations = {{.Source = "Contract", .Quote = texts[i]}},
                                     .Coverage = " Covered "};
      for (const auto& p : pc.ProofCandidates) o.SelectedProofIDs.push_back(p.ID);
      o.CarrierSelections = {
          {.ProofKind = "unit_test", .CandidateIDs = {unitCarrier().CandidateID}}};
      audit.Obligations.push_back(o);
    }
    audit = normalizeContractRulesAudit(audit);
  }
  base::Status validate() const {
    return validateContractRulesProofAudit("task-t1", "t1", false, audit, contract, snapshot);
  }
};

TEST(ProofAudit, CanonicalFormAndStrictReading) {
  Fixture f;
  ASSERT_TRUE(f.validate()) << f.validate().error().message();
  auto payload = f.audit.canonicalPayload();
  ASSERT_TRUE(payload);
  auto shuffled = f.audit;
  std::reverse(shuffled.Obligations.begin(), shuffled.Obligations.end());
  shuffled.Obligations[0].Citations.push_back({.Source = "contract", .Quote = "Every field"});
  std::reverse(shuffled.Obligations[0].Citations.begin(), shuffled.Obligations[0].Citations.end());
  auto withExtra = f.audit;
  withExtra.Obligations[2].Citations.push_back({.Source = "contract", .Quote = "Every field"});
  EXPECT_EQ(*shuffled.canonicalPayload(), *withExtra.canonicalPayload());

  auto stored = f.audit;
  stored.AuditSHA256 = changedClosureHash(kProofAuditDomain, *payload);
  const std::string bytes = *base::MarshalIndent(ToJSON(stored));
  auto read = decodeContractRulesProofAuditBytes(bytes);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->AuditSHA256, stored.AuditSHA256);
  stored.AuditSHA256.clear();
  EXPECT_EQ(
      decodeContractRulesProofAuditBytes(*base::MarshalIndent(ToJSON(stored))).error().message(),
      "Guardian proof audit hash does not match its canonical payload");

  auto doc = nlohmann::json::parse(bytes);
  doc["obligations"][0]["GAP"] = false;  // a key differing only in case; false is no gap
  EXPECT_TRUE(decodeContractRulesProofAudit(doc.dump()));
  doc["obligations"][0]["GAP"] = true;
  EXPECT_EQ(decodeContractRulesProofAudit(doc.dump()).error().message(),
            "optional Guardian proof-audit gap may be false or a string, not true");
  doc["obligations"][0].erase("GAP");
  doc["extra"] = 1;
  EXPECT_EQ(decodeContractRulesProofAudit(doc.dump()).error().message(),
            "json: unknown field \"extra\"");
  EXPECT_EQ(decodeContractRulesProofAudit("{} {}").error().message(), "multiple JSON values");

  // Empty lists: ruleIds as [], citations as null.
  contractRulesProofAudit empty{.Obligations = {{.ClauseID = "c"}}};
  auto j = ToJSON(empty);
  EXPECT_EQ(j["obligations"][0]["ruleIds"], nlohmann::ordered_json::array());
  EXPECT_TRUE(j["obligations"][0]["citations"].is_null());
}

TEST(ProofAudit, ValidationRefusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> edit;
    std::string want;
  } cases[] = {
      {"gap without reason", [](Fixture& f) { f.audit.Obligations[0].Coverage = "gap"; },
       "Guardian reported an uncovered proof obligation"},
      {"carrier for static rule",
       [](Fixture& f) {
         f.audit.Obligations[0].CarrierSelections.push_back(
             {.ProofKind = "static_rule", .CandidateIDs = {"x"}});
       },
       "Guardian proof audit obligation \"t1/clause-01-x\": selected a carrier for a non-dynamic "
       "or "
       "unprojected proof kind"},
      {"missing kind",
       [](Fixture& f) { f.audit.Obligations[1].RequiredProofKinds = {"static_rule"}; },
       "Guardian proof audit obligation \"t1/clause-02-x\": missing required \"unit_test\" proof "
       "kind for behavior clause"},
      {"ungrounded citation",
       [](Fixture& f) {
         f.audit.Obligations[0].Citations = {{.Source = "contract", .Quote = "keeps order"}};
       },
       "Guardian proof audit obligation \"t1/clause-01-x\" has no exact grounded contract "
       "citation"},
      {"two of three", [](Fixture& f) { f.audit.Obligations.pop_back(); },
       "Guardian proof audit covers 2 sealed clauses, want 3"},
      {"foreign sealed rule",
       [](Fixture& f) { f.audit.Obligations[0].RuleIDs.push_back("rule/1"); },
       "Guardian proof audit maps sealed rule \"rule/1\" to the wrong clause"},
      {"other seal", [](Fixture& f) { f.audit.ContractSealSHA256 = "sha256:other"; },
       "Guardian proof audit is not bound to this sealed contract and fresh snapshot"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.edit(f);
    auto st = f.validate();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

TEST(ProofAudit, CitationMatching) {
  const agentloop::ContractClause clause{.Text =
                                             "Parse keeps the `order` of all named fields intact"};
  struct Case {
    std::string quote;
    bool matches, tolerant;
  } cases[] = {
      {"keeps the order of all", true, true},
      {"Parse keeps the order\u2026 named fields intact", true, true},
      {"Parse keeps ... intact", false, false},                       // anchors too short
      {"Parse keeps the order of named fields intact", false, true},  // one word left out
      {"Parse keeps the order of fields intact", false, false},
  };
  for (const auto& c : cases) {
    const contractRulesCitation cite{.Source = "contract", .Quote = c.quote};
    EXPECT_EQ(contractRulesCitationMatchesClause(cite, clause), c.matches) << c.quote;
    EXPECT_EQ(contractRulesCitationCanCanonicalizeAfterValidSelection(cite, clause), c.tolerant)
        << c.quote;
  }
}

}  // namespace
}  // namespace tessivane::services
