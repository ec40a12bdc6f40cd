// Reconciling judged outcomes with the stored rules of their symbols, and staging a run's
// outcomes into stored rule rows and function summaries, over a real project database.

#include <gtest/gtest.h>

#include "services/contractchecks/contract_checks.h"
#include "services/verification/orchestrator_test_support.h"
#include "services/verification/rule_producer.h"
#include "services/verification/verify_rule_rows.h"

namespace tessivane::services {
namespace {

class StagingTest : public testing::OrchestratorFixture {
 protected:
  void SetUp() override {
    OrchestratorFixture::SetUp();
    rules_ = std::make_shared<data::ContractChecksRepo>(pool_);
    svc_->rules = rules_;
    auto snap = std::make_shared<indexer::Snapshot>();
    snap->Symbols = {symbol("sym-f", "f", 10), symbol("sym-g", "g", 30), symbol("sym-h1", "h", 50),
                     symbol("sym-h2", "h", 60)};
    snap->Reindex();
    svc_->snapshot = snap;
    producer_.svc = svc_;
  }

  static indexer::core::SymbolRecord symbol(std::string id, std::string name, int64_t line) {
    indexer::core::SymbolRecord s;
    s.SymbolID = std::move(id);
    s.Name = std::move(name);
    s.FilePath = "src/a.go";
    s.LineStart = line;
    s.LineEnd = line + 5;
    return s;
  }
  static rulegen::ExtractedRule rule(std::string fn, std::string claim, std::string status,
                                     bool blocking = false) {
    rulegen::ExtractedRule r;
    r.FunctionName = fn;
    r.Claim = std::move(claim);
    r.Category = "correctness";
    r.Status = std::move(status);
    r.Blocking = blocking;
    r.SeverityLevel = blocking ? 4 : 0;
    r.RuleHash = rulegen::RuleHashFor(fn, r.Claim, r.Category);
    r.NodeHash = std::string(64, 'b');
    r.LineStart = 10;
    r.LineEnd = 15;
    return r;
  }
  static funcOutcome outcome(std::string name, int line, std::vector<rulegen::ExtractedRule> rs,
                             std::string qualified = "") {
    funcOutcome o;
    o.filePath = "/src/a.go";
    o.name = name;
    o.qualifiedName = qualified.empty() ? name : qualified;
    o.start = line;
    o.end = line + 5;
    o.nodeHash = std::string(64, 'b');
    o.rules = std::move(rs);
    return o;
  }
  data::ContractCheck stored(std::string id, std::string symbolID, std::string source = "extracted",
                             std::string scope = "symbol") {
    data::ContractCheck c;
    c.ID = std::move(id);
    c.ProjectRoot = root_;
    c.ScopeType = std::move(scope);
    c.ScopeID = std::move(symbolID);
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "Old rule " + c.ID + ".";
    c.Status = "asserted";
    c.Source = std::move(source);
    c.Enabled = true;
    return c;
  }

  std::shared_ptr<data::ContractChecksRepo> rules_;
  RuleProducer producer_;
};

TEST_F(StagingTest, ReconcileTakesTheFirstOutcomeOfASymbolAndListsStaleRules) {
  ASSERT_TRUE(rules_->Put(stored("ext_old", "sym-f")));
  ASSERT_TRUE(rules_->Put(stored("mine", "sym-f", "authored")));
  ASSERT_TRUE(rules_->Put(stored("filewide", "src/a.go", "extracted", "file")));
  auto res = producer_.reconcileOracleOutcomes(
      root_, {outcome("f", 10, {rule("f", "f returns one.", "passing")}, "b.f"),
              outcome("f", 10, {rule("f", "f returns two.", "passing")}, "a.f"),
              outcome("h", 80, {rule("h", "h is far.", "passing")})});
  ASSERT_TRUE(res) << res.error().message();
  // Sorted by qualified name, "a.f" comes first; "h" joins neither of two symbols 20 lines away.
  ASSERT_EQ(res->upserts.size(), 1u);
  EXPECT_EQ(res->upserts[0].Text, "f returns two.");
  EXPECT_EQ(res->upserts[0].ID, extractedRuleID("sym-f", res->upserts[0].RuleHash));
  EXPECT_EQ(res->stale, std::vector<std::string>{"ext_old"});
  ASSERT_EQ(res->functions.size(), 1u);
  EXPECT_EQ(res->functions[0].SymbolID, "sym-f");
  EXPECT_EQ(res->functions[0].FilePath, "src/a.go");
  EXPECT_EQ(res->functions[0].State, "clean");
}

TEST_F(StagingTest, DismissedRuleIsNeitherCountedNorEnforced) {
  auto failing = rule("g", "g never panics.", "failing", true);
  data::ContractCheck row = stored(extractedRuleID("sym-g", failing.RuleHash), "sym-g");
  row.Text = failing.Claim;
  row.RuleHash = failing.RuleHash;
  row.Dismissal = "false_positive";
  ASSERT_TRUE(rules_->Put(row));
  auto res = producer_.reconcileOracleOutcomes(
      root_, {outcome("g", 30, {failing, rule("g", "g returns a value.", "passing")})});
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(res->functions.size(), 1u);
  EXPECT_EQ(res->functions[0].RulesTotal, 1);
}

TEST_F(StagingTest, ReconcileNeedsStorage) {
  RuleProducer bare;
  auto res = bare.reconcileOracleOutcomes(root_, {outcome("f", 10, {})});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "verify: oracle reconciliation requires contract-checks storage");
  EXPECT_TRUE(bare.reconcileOracleOutcomes(root_, {}));
}

TEST_F(StagingTest, ProvisionalThenAuthoritativeStaging) {
  std::vector<funcOutcome> outs = {outcome("f", 10, {rule("f", "f returns one.", "asserted")})};
  auto provisional = producer_.stageOutcomesAs(root_, "src/a.go", outs, true, true);
  ASSERT_TRUE(provisional) << provisional.error().message();
  ASSERT_EQ(provisional->mutation.Functions.size(), 1u);
  EXPECT_EQ(provisional->mutation.Functions[0].State, "pending_eval");
  ASSERT_TRUE(producer_.commitStaged(root_, *provisional));
  auto authoritative = producer_.stageOutcomesAs(root_, "src/a.go", outs, false, false);
  ASSERT_TRUE(authoritative) << authoritative.error().message();
  EXPECT_EQ(authoritative->mutation.Functions[0].State, "clean");
  EXPECT_EQ(authoritative->ruleCount, 1);
}

TEST_F(StagingTest, StagingDeletesRowsOfProcessedAndVanishedSymbols) {
  ASSERT_TRUE(rules_->Put(stored("ext_f_old", "sym-f")));
  ASSERT_TRUE(rules_->Put(stored("ext_gone", "sym-gone")));
  ASSERT_TRUE(rules_->Put(stored("ext_g_keep", "sym-g")));
  data::VerifyFunction g;
  g.SymbolID = "sym-g";
  g.FilePath = "src/a.go";
  g.State = "clean";
  ASSERT_TRUE(repo_->Upsert(root_, g));
  auto staged = producer_.stageOutcomesAs(
      root_, "src/a.go", {outcome("f", 10, {rule("f", "f returns one.", "asserted")})}, false,
      false);
  ASSERT_TRUE(staged) << staged.error().message();
  auto del = staged->mutation.DeleteIDs;
  std::sort(del.begin(), del.end());
  EXPECT_EQ(del, (std::vector<std::string>{"ext_f_old", "ext_gone"}));
  // The live symbol without an outcome keeps its rows but loses its summary.
  EXPECT_EQ(staged->mutation.DeleteSymbolIDs, std::vector<std::string>{"sym-g"});
}

TEST_F(StagingTest, SweepReportsTheFirstFailedFileInPathOrder) {
  EXPECT_TRUE(producer_.MaterializeFilesWithState(base::Context::Background(), root_, {})
                  .functions.empty());
  producer_.persistWriterFactory = [](const base::Context& ctx,
                                      std::shared_ptr<ContractChecksForVerify>, std::string_view) {
    return newVerifyPersistWriterWith(
        ctx, [](const std::vector<stagedFile>&) { return base::Status(base::Fail("batch")); },
        [](const stagedFile& f) { return base::Status(base::Fail("bad " + f.relPath)); });
  };
  // Stored summaries of functions gone give both files something to write.
  for (auto file : {"a.go", "b.go"}) {
    data::VerifyFunction f;
    f.SymbolID = std::string("old-") + file;
    f.FilePath = file;
    f.State = "clean";
    ASSERT_TRUE(repo_->Upsert(root_, f));
  }
  const std::string src = "package a\n\nfunc F() int {\n\treturn 1\n}\n";
  auto out = producer_.MaterializeFilesWithState(base::Context::Background(), root_,
                                                 {{"b.go", src}, {"a.go", src}});
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err->message(), "verify: persist a.go: bad a.go");
  EXPECT_EQ(out.functions.size(), 2u);
}

TEST_F(StagingTest, StoredVerdictReuseNeedsTheSameNodeAndAJudgedVerdict) {
  auto r = rule("f", "f returns one.", "asserted");
  auto judged = [&](std::string status, std::string node, std::string test) {
    data::ContractCheck c = stored("ext_x", "sym-f");
    c.RuleHash = r.RuleHash;
    c.NodeHash = std::move(node);
    c.Status = std::move(status);
    c.TestName = std::move(test);
    return c;
  };
  struct Case {
    std::vector<data::ContractCheck> stored;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{judged("passing", r.NodeHash, "judge:rule")}, true},
      {{judged("passing", "  ", "judge:rule")}, false},
      {{judged("passing", std::string(64, 'c'), "judge:rule")}, false},
      {{judged("asserted", r.NodeHash, "judge:rule")}, false},
      {{judged("failing", r.NodeHash, "discharge:shape")}, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(mayReuseStoredVerdict({r}, cases[i].stored), cases[i].want) << i;
}

TEST_F(StagingTest, PreparationFillsOnlyReusableOutcomes) {
  auto r = rule("f", "f returns one.", "asserted");
  data::ContractCheck c = stored(extractedRuleID("sym-f", r.RuleHash), "sym-f");
  c.RuleHash = r.RuleHash;
  c.NodeHash = r.NodeHash;
  c.Status = "passing";
  c.TestName = "judge:rule";
  ASSERT_TRUE(rules_->Put(c));
  std::vector<funcOutcome> outs = {outcome("f", 10, {r}), outcome("g", 30, {r}),
                                   outcome("f", 10, {})};
  // Without the pass's evidence cache nothing is prepared.
  producer_.prepareOracleOutcomes(root_, outs);
  EXPECT_FALSE(outs[0].evalSourceReady);
  producer_.evidence = std::make_shared<fileEvidenceCache>(root_);
  producer_.prepareOracleOutcomes(root_, outs);
  EXPECT_TRUE(outs[0].evalSourceReady);
  EXPECT_FALSE(outs[1].evalSourceReady);  // g has no stored verdict
  EXPECT_FALSE(outs[2].evalSourceReady);  // no rules
}

TEST_F(StagingTest, SweepStagesTargetsOnly) {
  const std::string src = "package a\n\nfunc f() int {\n\treturn 1\n}\n";
  producer_.setTargets(std::vector<std::string>{"/src/a.go"});
  auto out = producer_.MaterializeFilesWithState(base::Context::Background(), root_,
                                                 {{"src/a.go", src}, {"src/b.go", src}});
  ASSERT_FALSE(out.err) << out.err->message();
  ASSERT_EQ(out.functions.size(), 2u);
  EXPECT_TRUE(out.functions["src/b.go"].empty());
  ASSERT_EQ(out.functions["src/a.go"].size(), 1u);
  EXPECT_EQ(out.functions["src/a.go"][0].SymbolID, "sym-f");
  EXPECT_GT(out.ruleCount, 0);
  auto stored = repo_->Get(root_, "sym-f");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Found);
  auto rows = rules_->ListByFile(root_, "src/a.go");
  ASSERT_TRUE(rows);
  EXPECT_EQ(static_cast<int>(rows->size()), out.ruleCount);
}

}  // namespace
}  // namespace tessivane::services
