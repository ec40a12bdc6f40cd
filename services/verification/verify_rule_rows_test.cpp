#include "services/verification/verify_rule_rows.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "services/contractchecks/contract_checks.h"
#include "services/verification/verify_fixture_test_support.h"

namespace tessivane::services {
namespace {

rulegen::ExtractedRule rule(std::string hash, std::string status = "asserted", bool blocking = true,
                            std::string checker = "") {
  rulegen::ExtractedRule r;
  r.FunctionName = "total";
  r.Claim = "returns the price of n items";
  r.Category = "intent";
  r.SeverityLevel = 2;
  r.Blocking = blocking;
  r.LineStart = 4;
  r.LineEnd = 6;
  r.Status = std::move(status);
  r.Detail = "from the function's extracted intent";
  r.RuleHash = std::move(hash);
  r.NodeHash = "node1";
  r.Checker = std::move(checker);
  return r;
}

data::ContractCheck storedRow(std::string hash, std::string status, std::string test) {
  data::ContractCheck c;
  c.ID = "ext_stored_" + hash;
  c.Source = "extracted";
  c.RuleHash = std::move(hash);
  c.NodeHash = "node1";
  c.Status = std::move(status);
  c.TestName = std::move(test);
  c.Detail = "judged";
  c.CreatedAt = "2026-01-01T00:00:00Z";
  c.LastRunAt = "2026-01-02T00:00:00Z";
  c.Enabled = false;
  return c;
}

extractedEvalSourceFunc fixed(std::string text, int* calls = nullptr) {
  return [text, calls] {
    if (calls) ++*calls;
    return text;
  };
}

TEST(ExtractedRuleRows, IdsAreStableAndTwentyEightCharacters) {
  auto id = extractedRuleID("sym1", "abc");
  EXPECT_EQ(id.size(), 28u);
  EXPECT_TRUE(base::HasPrefix(id, "ext_"));
  EXPECT_EQ(id, extractedRuleID("sym1", "abc"));
  EXPECT_NE(id, extractedRuleID("sym2", "abc"));
  std::string in = std::string("extracted") + '\0' + "sym1" + '\0' + "abc";
  EXPECT_EQ(id, "ext_" + base::Sha256Hex(in).substr(0, 24));
}

TEST(ExtractedRuleRows, NewRowsFromRules) {
  auto rows = extractedRuleRowsLazy("/r", "sym1", "a.go",
                                    {rule("h1"), rule("h2", "failing", false, "const-return")}, {},
                                    nullptr);
  ASSERT_EQ(rows.size(), 2u);
  const auto& a = rows[0];
  EXPECT_EQ(a.ID, extractedRuleID("sym1", "h1"));
  EXPECT_EQ(a.ProjectRoot, "/r");
  EXPECT_EQ(a.ScopeType, "symbol");
  EXPECT_EQ(a.ScopeID, "sym1");
  EXPECT_EQ(a.FilePath, "a.go");
  EXPECT_EQ(a.Kind, "rule");
  EXPECT_EQ(a.Source, "extracted");
  EXPECT_EQ(a.Status, "asserted");
  EXPECT_EQ(a.TestName, "");
  EXPECT_EQ(a.Position, 0);
  EXPECT_EQ(a.Severity, 2);
  EXPECT_TRUE(a.Enabled);
  EXPECT_EQ(a.CreatedAt, "");
  // A failing non-blocking rule is a warning; a static proof names its evidence kind.
  EXPECT_EQ(rows[1].Status, "warning");
  EXPECT_EQ(rows[1].TestName, "discharge:const-return");
  EXPECT_EQ(rows[1].Position, 1);
}

TEST(ExtractedRuleRows, VerdictReuse) {
  struct Case {
    std::string name;
    data::ContractCheck stored;
    std::string evalSource;
    bool reused;
  };
  auto confirmed = storedRow("h1", "failing", "judge:rule");
  confirmed.Detail = "Bad.\n\n_Confirmed by 2 independent evaluations._\n";
  auto plainFailing = storedRow("h1", "failing", "judge:rule");
  plainFailing.Detail = "Bad.\n\n_Judged once._";
  auto otherNode = storedRow("h1", "passing", "judge:rule");
  otherNode.NodeHash = "node2";
  auto blankNode = storedRow("h1", "passing", "judge:rule");
  blankNode.NodeHash = " ";
  auto matching = storedRow("h1", "passing", "judge:rule");
  matching.SourceFingerprint = ruleSourceFingerprint("func body", rule("h1").Claim);
  auto stale = storedRow("h1", "passing", "judge:rule");
  stale.SourceFingerprint = ruleSourceFingerprint("old body", rule("h1").Claim);
  std::vector<Case> cases = {
      {"passing, no fingerprint, no source", storedRow("h1", "passing", "judge:rule"), "", true},
      {"passing, no fingerprint, source", storedRow("h1", "passing", "judge:rule"), "func body",
       false},
      {"fingerprint matches", matching, "func body", true},
      {"fingerprint stale", stale, "func body", false},
      {"confirmation note", confirmed, "", false},
      {"other note", plainFailing, "", true},
      {"asserted", storedRow("h1", "asserted", "judge:rule"), "", false},
      {"not_run", storedRow("h1", "not_run", "judge:rule"), "", false},
      {"other test name", storedRow("h1", "passing", "manual"), "", false},
      {"static proof", storedRow("h1", "passing", " discharge:const-return "), "", true},
      {"node changed", otherNode, "", false},
      {"blank node", blankNode, "", false},
  };
  for (const auto& c : cases) {
    auto rows =
        extractedRuleRowsLazy("/r", "sym1", "a.go", {rule("h1")}, {c.stored}, fixed(c.evalSource));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].ID, c.stored.ID) << c.name;
    EXPECT_EQ(rows[0].Status, c.reused ? c.stored.Status : "asserted") << c.name;
    EXPECT_EQ(rows[0].LastRunAt, c.reused ? c.stored.LastRunAt : "") << c.name;
    EXPECT_EQ(rows[0].CreatedAt, c.stored.CreatedAt) << c.name;
    EXPECT_FALSE(rows[0].Enabled) << c.name;
  }
}

TEST(ExtractedRuleRows, SourceIsComputedOnlyOnTheReusePath) {
  int calls = 0;
  auto asserted = storedRow("h1", "asserted", "judge:rule");
  extractedRuleRowsLazy("/r", "s", "a.go", {rule("h1")}, {asserted}, fixed("x", &calls));
  EXPECT_EQ(calls, 0);
  extractedRuleRowsLazy("/r", "s", "a.go", {rule("h1")}, {storedRow("h1", "passing", "judge:rule")},
                        fixed("x", &calls));
  EXPECT_EQ(calls, 1);
}

TEST(ExtractedRuleRows, DismissalAndDroppedRows) {
  auto dismissed = storedRow("h1", "failing", "judge:rule");
  dismissed.Enabled = true;
  dismissed.Dismissal = "false_positive";
  dismissed.DismissedAt = "2026-01-03T00:00:00Z";
  dismissed.DismissedBy = "user";
  dismissed.DismissalRunID = "run1";
  dismissed.DismissalReason = "fine";
  auto gone = storedRow("h9", "passing", "judge:rule");
  auto user = storedRow("h2", "passing", "judge:rule");
  user.Source = "authored";
  auto enabled = storedRow("h3", "asserted", "");
  enabled.Enabled = true;
  auto rows = extractedRuleRowsLazy("/r", "s", "a.go", {rule("h1"), rule("h2"), rule("h3")},
                                    {dismissed, gone, user, enabled}, nullptr);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, dismissed.ID);
  EXPECT_FALSE(rows[0].Enabled);
  EXPECT_EQ(rows[0].Dismissal, "false_positive");
  EXPECT_EQ(rows[0].DismissedAt, dismissed.DismissedAt);
  EXPECT_EQ(rows[0].DismissedBy, "user");
  EXPECT_EQ(rows[0].DismissalRunID, "run1");
  EXPECT_EQ(rows[0].DismissalReason, "fine");
  // Only extracted stored rows keep identities.
  EXPECT_EQ(rows[1].ID, extractedRuleID("s", "h2"));
  EXPECT_TRUE(rows[1].Enabled);
  EXPECT_EQ(rows[2].ID, enabled.ID);
  EXPECT_TRUE(rows[2].Enabled);
}

TEST(ExtractedRuleRows, OverlayLaysReusableVerdictsOverRules) {
  auto warning = storedRow("h1", "warning", "judge:rule");
  auto passing = storedRow("h2", "passing", "discharge:const-return");
  auto asserted = storedRow("h3", "asserted", "");
  auto confirmed = storedRow("h4", "failing", "judge:rule");
  confirmed.Detail = "x\n_Re-confirmed by a fresh evaluation._";
  auto failing = storedRow("h5", "failing", "judge:rule");
  auto out = overlayExtractedRowStatus(
      {rule("h1"), rule("h2"), rule("h3", "passing"), rule("h4"), rule("h5"), rule("h6")},
      {warning, passing, asserted, confirmed, failing});
  EXPECT_EQ(out[0].Status, "failing");
  EXPECT_FALSE(out[0].Blocking);
  EXPECT_EQ(out[1].Status, "passing");
  EXPECT_EQ(out[2].Status, "passing");
  EXPECT_EQ(out[3].Status, "asserted");
  EXPECT_EQ(out[4].Status, "failing");
  EXPECT_TRUE(out[4].Blocking);
  EXPECT_EQ(out[5].Status, "asserted");

  // A proven intent rule carries its evidence kind and comes back on the next run.
  auto first = extractedRuleRowsLazy("/r", "s", "a.go",
                                     {rule("h7", "passing", true, "const-return")}, {}, nullptr);
  ASSERT_EQ(first[0].TestName, "discharge:const-return");
  EXPECT_TRUE(isReusableExtractedVerdict(first[0]));
  auto again = overlayExtractedRowStatus({rule("h7")}, first);
  EXPECT_EQ(again[0].Status, "passing");
}

TEST(ExtractedEvalSource, WindowOfTheIndexedSymbol) {
  base::TempDir dir("verify-rule-rows-");
  std::string root = dir.Join("repo");
  testing::writeFixtureRepo(root);
  auto snap = indexer::BuildSnapshot(base::Context::Background(), root);
  ASSERT_TRUE(snap);
  const auto& syms = (*snap)->SymbolsByFile.at("store/total.go");
  auto total =
      std::find_if(syms.begin(), syms.end(), [](const auto& s) { return s.Name == "Total"; });
  ASSERT_NE(total, syms.end());

  fileEvidenceCache cache(root);
  std::string text =
      extractedEvalSource(root, total->SymbolID, "store/total.go", &cache, snap->get());
  EXPECT_TRUE(base::Contains(text, "func Total(n int) int")) << text;
  EXPECT_EQ(extractedEvalSource(root, " ", "store/total.go", &cache, snap->get()), "");
  EXPECT_EQ(extractedEvalSource(root, "nope", "store/total.go", &cache, snap->get()), "");
  EXPECT_EQ(extractedEvalSource(root, total->SymbolID, "store/total.go", &cache, nullptr), "");

  // The lazy form answers from its first computation.
  auto lazy =
      lazyExtractedEvalSource(root, snap->get(), total->SymbolID, "store/total.go", nullptr);
  EXPECT_EQ(lazy(), text);
  ASSERT_TRUE(base::WriteFile(base::filepath::Join(root, "store/total.go"), "package store\n"));
  EXPECT_EQ(lazy(), text);
}

}  // namespace
}  // namespace tessivane::services
