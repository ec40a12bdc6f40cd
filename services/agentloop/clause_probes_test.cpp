#include "services/agentloop/clause_probes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/files.h"
#include "internal/base/temp_dir.h"
#include "internal/guardian/guardian.h"
#include "internal/llm/fake_provider.h"
#include "internal/guardian/testing.h"
#include "services/agentloop/loop_model.h"

namespace tessivane::services {
namespace {

// A rule-judge reply: one item for the rule, failing with the reason and the quoted violation.
std::string failingRuleReply(const std::string& reason, const std::string& violation) {
  return "<results><item id=\"rule-0\" pass=\"false\"><why>" + reason +
         "</why><evidence line=\"1\">" + violation + "</evidence></item></results>";
}

using llm::testing::FakeProvider;
using llm::testing::Reply;

TEST(ClauseProbes, SubjectsAndNames) {
  struct Case {
    std::string clause, name;
    bool want;
  } cases[] = {
      {"Validate rejects an empty name", "Validate", true},
      {"ValidateAll rejects an empty name", "Validate", false},
      {"The checker (Validate) rejects an empty name", "Validate", false},
      {"Close) Validate] rejects", "Validate", true},
      {"anything", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(contractRulesClauseNamesSymbol(c.clause, c.name), c.want) << c.clause;
  EXPECT_EQ(contractRulesSymbolIDParts("svc/user.go#User.Validate#12"),
            (std::pair<std::string, std::string>{"svc/user.go", "Validate"}));
  EXPECT_EQ(contractRulesSymbolIDParts("#x"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_TRUE(contractRulesClauseReferencesEvidenceArtifact("Covered by `user_test.go`, always"));
  EXPECT_FALSE(contractRulesClauseReferencesEvidenceArtifact("Validate rejects an empty name"));
  for (const auto& [path, lang] : {std::pair{"a/Makefile", "generic"}, std::pair{"x.TSX", "tsx"},
                                   std::pair{"x.mjs", "js"}, std::pair{"x.rb", "generic"}})
    EXPECT_EQ(contractRulesProbeLangForPath(path), lang) << path;
}

// A judge behind a loopback provider, reached through the node's own model.
class ClauseProbeRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = guardian::testing::LoopbackModelConfig(fake_.URL());
    ASSERT_TRUE(g_->SaveConfig(base::Context::Background(), &cfg));
    dir_.Write("ws/user.go",
               "package svc\n\nfunc Validate(name string) error {\n\treturn check(name)\n}\n\n"
               "func check(name string) error {\n\tif len(name) > 100 { return errTooLong }\n"
               "\treturn nil\n}\n");
    snapshot_.Workdir = dir_.Join("ws");
    const std::string validate = "user.go#Validate#3", check = "user.go#check#7";
    snapshot_.Rules = {{.ID = "r1",
                        .Origin = "sealed_clause",
                        .SymbolID = validate,
                        .ClauseID = "t1/clause-01-a",
                        .Span = {.Path = "user.go", .StartLine = 3, .EndLine = 5}},
                       {.ID = "r2",
                        .Origin = "sealed_clause",
                        .SymbolID = check,
                        .ClauseID = "t1/clause-01-a",
                        .Span = {.Path = "user.go", .StartLine = 7, .EndLine = 10}},
                       {.ID = "r3",
                        .Origin = "sealed_clause",
                        .SymbolID = "user.go#Gone#40",
                        .ClauseID = "t1/clause-01-a",
                        .Span = {.Path = "user.go", .StartLine = 40, .EndLine = 41}}};
    snapshot_.AffectedSymbols = {{.ID = validate, .Callees = {{.ID = check, .Path = "user.go"}}}};
    contract_.Clauses = {
        {.ID = "t1/clause-01-a", .Text = "Validate (and Gone) reject an empty name"}};
    auto model = std::make_shared<guardianLoopLLM>();
    model->g = g_;
    model->modelID = "m";
    vc_.LLM = model;
    vc_.LLMModel = "m";
  }
  std::vector<clauseProbeFailure> probe(const std::string& verdict) {
    fake_.PushJSON(200, Reply(nlohmann::json(verdict).dump()));
    return runContractRulesClauseFalsificationProbes(base::Context::Background(),
                                                     std::make_shared<clauseProbeVCLLM>(&vc_),
                                                     contract_, snapshot_);
  }

  FakeProvider fake_;
  std::shared_ptr<guardian::Guardian> g_ = std::make_shared<guardian::Guardian>();
  base::TempDir dir_{"clause-probe-"};
  contractRulesFreshSnapshot snapshot_;
  agentloop::SealedTaskContract contract_;
  agentloop::ValidateContext vc_;
};

TEST_F(ClauseProbeRun, OnlyGroundedFailuresCount) {
  // A quote from the delegate's body, white space differing: grounded.
  auto failures = probe(
      failingRuleReply("empty  names\npass", "if len(name) >   100 { return errTooLong }"));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].ClauseID, "t1/clause-01-a");
  EXPECT_EQ(failures[0].SymbolID, "user.go#Validate#3");
  EXPECT_EQ(failures[0].Reason, "empty names pass");
  const auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // "check" is not named by the clause; "Gone" only in parentheses
  auto body = nlohmann::json::parse(reqs[0].body);
  std::string prompt;
  for (const auto& m : body["messages"])
    if (m["role"] == "user") prompt += m["content"].get<std::string>();
  EXPECT_NE(prompt.find("return check(name)"), std::string::npos);
  EXPECT_NE(prompt.find("errTooLong"), std::string::npos);

  // Quoted text that is in neither body, and a quote shorter than 8 bytes: no failure.
  EXPECT_TRUE(
      probe(failingRuleReply("x", "if name == \"\" { return nil }"))
          .empty());
  EXPECT_TRUE(probe(failingRuleReply("x", "check(")).empty());
  EXPECT_TRUE(runContractRulesClauseFalsificationProbes(base::Context::Background(), nullptr,
                                                        contract_, snapshot_)
                  .empty());
}

}  // namespace
}  // namespace tessivane::services
