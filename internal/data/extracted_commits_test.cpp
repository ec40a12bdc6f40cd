#include <gtest/gtest.h>

#include "internal/data/contract_checks_repo.h"
#include "internal/data/test_util.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;

class ExtractedCommitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  ContractCheck rule(std::string_view id, std::string_view symbol = "S",
                     std::string_view status = "asserted") const {
    ContractCheck c;
    c.ID = std::string(id);
    c.ScopeType = "symbol";
    c.ScopeID = std::string(symbol);
    c.FilePath = "a.go";
    c.Kind = "rule";
    c.Text = "text of " + std::string(id);
    c.Status = std::string(status);
    c.Source = "extracted";
    c.Enabled = true;
    return c;
  }
  static VerifyFunction function(std::string_view symbol) {
    VerifyFunction f;
    f.SymbolID = std::string(symbol);
    f.FilePath = "a.go";
    f.State = "pending_eval";
    return f;
  }
  static VerifyFunction countRules(const VerifyFunction& stored,
                                   const std::vector<ContractCheck>& checks) {
    VerifyFunction f = stored;
    f.FilePath = "";
    f.RulesTotal = static_cast<int64_t>(checks.size());
    f.RulesFailing = 0;
    for (const auto& c : checks) f.RulesFailing += c.Status == "failing";
    f.State = f.RulesFailing ? "failed" : "clean";
    return f;
  }
  int64_t revision() {
    return queryInt(*db_, "SELECT IFNULL(MAX(revision), 0) FROM verify_run_state");
  }
  int64_t rows(std::string_view table) {
    return queryInt(*db_, "SELECT COUNT(*) FROM " + std::string(table));
  }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(ExtractedCommitsTest, MaterializationWritesOnceAndRollsBackWhole) {
  ContractChecksRepo checks(pool_);
  VerifyFunctionsRepo functions(pool_);
  ContractCheck second = rule("r1");
  second.Text = "second copy";
  auto snap = checks.CommitExtractedMaterialization(
      root_, &functions, {rule("r1"), second, rule("r2")}, {"r2", "gone", ""}, {function("S")}, {});
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Run.Revision, 1);
  EXPECT_EQ(snap->Counts.Total, 1);
  EXPECT_EQ(queryText(*db_, "SELECT text FROM contract_checks WHERE id = 'r1'"), "text of r1");
  EXPECT_EQ(rows("contract_checks"), 2);

  // A check of another project fails the whole commit: nothing of it is kept.
  ContractCheck foreign = rule("r3");
  foreign.ProjectRoot = "/elsewhere";
  auto bad = checks.CommitExtractedRulesAndVerifyState(root_, &functions, {rule("r4"), foreign},
                                                       {"r1"}, {function("T")}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "contract checks: atomic extracted reconciliation cannot span project roots");
  EXPECT_EQ(rows("contract_checks"), 2);
  EXPECT_EQ(rows("verify_functions"), 1);
  EXPECT_EQ(revision(), 1);

  // Only empty mutations: the idle snapshot, no transaction, no revision.
  auto idle = checks.CommitExtractedMaterializationBatch(root_, &functions, {{}, {}});
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, IdleVerifySnapshot(root_));
  EXPECT_EQ(revision(), 1);

  auto missing = checks.CommitExtractedMaterializationBatch(root_, nullptr, {});
  EXPECT_EQ(missing.error().message(),
            "contract checks: atomic verification mutation requires both repositories");
}

TEST_F(ExtractedCommitsTest, DirectVerdictsResummarizeTheirFunction) {
  ContractChecksRepo checks(pool_);
  VerifyFunctionsRepo functions(pool_);

  // No function row: nothing stored, not applied, no error.
  auto orphan =
      checks.CommitExtractedRuleVerdictAndVerifyState(root_, &functions, rule("r1"), countRules);
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(orphan->Applied);
  EXPECT_EQ(rows("contract_checks"), 0);

  ASSERT_TRUE(checks.CommitExtractedMaterialization(root_, &functions, {rule("r1")}, {},
                                                    {function("S")}, {}));
  auto failing = checks.CommitExtractedRuleVerdictAndVerifyState(
      root_, &functions, rule("r1", "S", "failing"), countRules);
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->Applied);
  EXPECT_EQ(failing->Snapshot.Run.Revision, 2);
  EXPECT_EQ(failing->Snapshot.Counts.Failed, 1);
  auto row = functions.Get(root_, "S");
  EXPECT_EQ(row->Function.FilePath, "a.go");
  EXPECT_EQ(row->Function.RulesFailing, 1);

  // The same verdict again changes no check, yet still re-summarises and advances.
  auto again = checks.CommitExtractedRuleVerdictAndVerifyState(
      root_, &functions, rule("r1", "S", "failing"), countRules);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Applied);
  EXPECT_EQ(again->Snapshot.Run.Revision, 3);

  auto resummed = checks.ResummarizeExtractedFunction(root_, &functions, "S", countRules);
  ASSERT_TRUE(resummed);
  EXPECT_EQ(resummed->Snapshot.Run.Revision, 4);
  EXPECT_FALSE(checks.ResummarizeExtractedFunction(root_, &functions, "none", countRules)->Applied);
  EXPECT_EQ(
      checks.ResummarizeExtractedFunction(root_, &functions, " ", countRules).error().message(),
      "contract checks: re-summarizing a function requires repositories, a symbol and a "
      "summary");

  ContractCheck authored = rule("r9");
  authored.Source = "authored";
  EXPECT_EQ(checks.CommitExtractedRuleVerdictAndVerifyState(root_, &functions, authored, countRules)
                .error()
                .message(),
            "contract checks: atomic direct verdict requires an extracted symbol rule");
}

TEST_F(ExtractedCommitsTest, BatchedVerdicts) {
  ContractChecksRepo checks(pool_);
  VerifyFunctionsRepo functions(pool_);
  ASSERT_TRUE(checks.CommitExtractedMaterialization(root_, &functions,
                                                    {rule("r1", "S"), rule("r2", "T")}, {},
                                                    {function("S"), function("T")}, {}));
  auto summaries = [&](std::string_view symbol) -> std::optional<ExtractedSummary> {
    if (symbol == "T") return std::nullopt;
    return ExtractedSummary(countRules);
  };

  // A symbol without a summary fails the batch: nothing is kept.
  std::vector<ContractCheck> withT = {rule("r1", "S", "failing"), rule("r2", "T", "failing")};
  auto bad = checks.CommitExtractedRuleVerdictsAndVerifyState(root_, &functions, withT, summaries);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "contract checks: batched direct verdict has no summary for T");
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM contract_checks WHERE status = 'failing'"), 0);
  EXPECT_EQ(withT[0].ProjectRoot, root_);

  // An authored check is written without a summary; a symbol without a row is skipped.
  ContractCheck authored = rule("a1", "T", "passing");
  authored.Source = "authored";
  std::vector<ContractCheck> batch = {rule("r3", "ghost", "failing"), authored,
                                      rule("r1", "S", "failing")};
  auto res = checks.CommitExtractedRuleVerdictsAndVerifyState(root_, &functions, batch, summaries);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Summarized, (std::set<std::string>{"S"}));
  EXPECT_EQ(res->Snapshot.Run.Revision, 2);
  EXPECT_EQ(rows("contract_checks"), 4);

  // Nothing summarised: the checks are committed and the run state is left alone.
  std::vector<ContractCheck> onlyAuthored = {authored};
  auto plain =
      checks.CommitExtractedRuleVerdictsAndVerifyState(root_, &functions, onlyAuthored, summaries);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Snapshot, IdleVerifySnapshot(root_));
  EXPECT_EQ(revision(), 2);
}

TEST_F(ExtractedCommitsTest, RepositoriesOnDifferentHandlesRefuseBeforeWriting) {
  auto otherPool = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
  ContractChecksRepo checks(pool_);
  VerifyFunctionsRepo functions(otherPool);
  std::vector<ContractCheck> list = {rule("r1")};
  EXPECT_EQ(
      checks.CommitExtractedMaterialization(root_, &functions, list, {}, {}, {}).error().message(),
      "contract checks: atomic verification mutation requires a shared project database");
  EXPECT_EQ(checks.CommitExtractedMaterializationBatch(root_, &functions, {{.Upserts = list}})
                .error()
                .message(),
            "contract checks: atomic verification mutation requires a shared project database");
  EXPECT_EQ(
      checks.CommitExtractedRuleVerdictAndVerifyState(root_, &functions, rule("r1"), countRules)
          .error()
          .message(),
      "contract checks: atomic direct verdict requires a shared project database");
  EXPECT_EQ(
      checks.ResummarizeExtractedFunction(root_, &functions, "S", countRules).error().message(),
      "contract checks: re-summarizing a function requires a shared project database");
  EXPECT_EQ(checks
                .CommitExtractedRuleVerdictsAndVerifyState(
                    root_, &functions, list,
                    [](std::string_view) { return std::optional<ExtractedSummary>(); })
                .error()
                .message(),
            "contract checks: batched direct verdicts require a shared project database");
  EXPECT_EQ(rows("contract_checks"), 0);
  otherPool->CloseAll();
}

}  // namespace
}  // namespace tessivane::data
