// One verification flow on a real project database, with the statistics ledger checked after
// every step against a recount made by the sqlite3 command-line tool on the same file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/data/contract_checks_repo.h"
#include "internal/data/test_util.h"
#include "internal/data/verify_functions_repo.h"

namespace tessivane::data {
namespace {

std::string sqlText(std::string_view s) {
  return "'" + base::ReplaceAll(s, "'", "''") + "'";
}

// Runs one query with the sqlite3 tool and returns its output line.
std::string sqliteCLI(const std::string& path, const std::string& sql) {
  base::Command cmd;
  cmd.path = "sqlite3";
  cmd.args = {"-readonly", "-separator", ",", path, sql};
  auto res = base::Run(base::Context::Background(), cmd);
  EXPECT_TRUE(res) << (res ? "" : res.error().message());
  if (!res) return "";
  EXPECT_TRUE(res->Success()) << res->err;
  return std::string(base::TrimSpace(res->out));
}

// The ledger row of the root as the tool reads it.
std::string ledgerRowCLI(const std::string& path, const std::string& root) {
  return sqliteCLI(path,
                   "SELECT fn_total, fn_pending_extraction, fn_pending_eval, fn_clean, "
                   "fn_warning, fn_failed, fn_unknown, fn_security, rules_total, rules_failing, "
                   "rules_warnings, rules_passing, rules_pending, rules_unavailable FROM "
                   "verify_stats_ledger WHERE project_root = " +
                       sqlText(root));
}

// The same counters, counted from the tables by the tool.
std::string recountCLI(const std::string& path, const std::string& root) {
  std::string r = sqlText(root);
  std::string fn = "SELECT COUNT(*) FROM verify_functions WHERE project_root = " + r;
  std::string rule =
      "SELECT COUNT(*) FROM contract_checks WHERE project_root = " + r +
      " AND kind = 'rule' AND IFNULL(dismissal, '') = '' AND NOT (IFNULL(source, '') = "
      "'extracted' AND lower(trim(IFNULL(category, ''))) = 'intent')";
  auto sum = [&](std::string_view col) {
    return "(SELECT IFNULL(SUM(" + std::string(col) + "), 0) FROM verify_functions WHERE " +
           "project_root = " + r + ")";
  };
  return sqliteCLI(
      path,
      "SELECT (" + fn + "), (" + fn + " AND state = 'pending_extraction'), (" + fn +
          " AND state = 'pending_eval'), (" + fn + " AND state = 'clean'), (" + fn +
          " AND state = 'warning'), (" + fn + " AND state = 'failed'), (" + fn +
          " AND state NOT IN ('pending_extraction','pending_eval','clean','warning','failed')), (" +
          fn +
          " AND state IN ('failed','warning') AND primary_category IN ('security',"
          "'authorization','injection','memory_safety','pointer_safety','data_integrity',"
          "'data_loss')), " +
          sum("rules_total") + ", " + sum("rules_failing") + ", " + sum("rules_warnings") + ", (" +
          rule + " AND status = 'passing'), (" + rule +
          " AND status IN ('asserted','not_run','stale','running','error')), (" + rule +
          " AND status = 'error')");
}

std::string countsText(const VerifyStatsCounts& c) {
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{}", c.Total, c.PendingExtraction,
                     c.PendingEval, c.Clean, c.Warning, c.Failed, c.Unknown, c.Security,
                     c.RulesTotal, c.RulesFailing, c.RulesWarnings, c.RulesPassing, c.RulesPending,
                     c.RulesUnavailable);
}

ContractCheck extractedRule(std::string_view root, std::string_view id, std::string_view file,
                            std::string_view symbol, std::string_view status) {
  ContractCheck c;
  c.ID = std::string(id);
  c.ProjectRoot = std::string(root);
  c.ScopeType = "symbol";
  c.ScopeID = std::string(symbol);
  c.FilePath = std::string(file);
  c.Kind = "rule";
  c.Text = "rule " + std::string(id);
  c.Status = std::string(status);
  c.Source = "extracted";
  c.Category = "security";
  c.Enabled = true;
  return c;
}

VerifyFunction function(std::string_view symbol, std::string_view file, int64_t line) {
  VerifyFunction f;
  f.SymbolID = std::string(symbol);
  f.FilePath = std::string(file);
  f.Name = std::string(symbol);
  f.LineStart = line;
  f.State = "pending_eval";
  f.RulesTotal = 1;
  return f;
}

// Derives the summary from the function's rules as the verification pass does, in short.
VerifyFunction summarizeRules(const VerifyFunction& stored, const std::vector<ContractCheck>& cs) {
  VerifyFunction f = stored;
  f.RulesTotal = static_cast<int64_t>(cs.size());
  f.RulesFailing = 0;
  f.PrimaryCategory = "";
  bool pending = false;
  for (const auto& c : cs) {
    if (c.Hidden()) continue;
    if (c.Status == "failing") {
      ++f.RulesFailing;
      f.PrimaryCategory = c.Category;
    }
    if (c.Status != "passing" && c.Status != "failing") pending = true;
  }
  f.State = f.RulesFailing > 0 ? "failed" : pending ? "pending_eval" : "clean";
  return f;
}

TEST(VerificationFlowTest, RevisionsSnapshotsHoldsAndLedgerFollowEveryStep) {
  base::TempDir dir;
  auto pool = NewProjectPool(std::nullopt, testing::tempStateDirs(dir));
  const std::string root = dir.path() + "/it's a project";
  auto store = pool->For(root);
  ASSERT_TRUE(store) << store.error().message();
  const std::string path = store->Path;
  ContractChecksRepo checks(pool);
  VerifyFunctionsRepo functions(pool);

  int64_t revision = 0;
  auto expectStep = [&](const VerifySnapshot& snap, std::string_view step) {
    SCOPED_TRACE(step);
    EXPECT_EQ(snap.Run.Revision, ++revision);
    std::string ledger = ledgerRowCLI(path, root);
    EXPECT_FALSE(ledger.empty());
    EXPECT_EQ(ledger, recountCLI(path, root));
    EXPECT_EQ(countsText(snap.Counts), ledger);
    auto read = functions.Snapshot(root);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, snap);
  };

  // The extracted rules of two files, committed in one batch.
  ExtractedFileMutation a;
  a.Upserts = {extractedRule(root, "ext_a1", "a.go", "a.go#F", "asserted")};
  a.Functions = {function("a.go#F", "a.go", 3)};
  ExtractedFileMutation b;
  b.Upserts = {extractedRule(root, "ext_b1", "b.go", "b.go#G", "asserted"),
               extractedRule(root, "ext_b2", "b.go", "b.go#G", "passing")};
  b.Functions = {function("b.go#G", "b.go", 7)};
  auto batch = checks.CommitExtractedMaterializationBatch(root, &functions, {a, {}, b});
  ASSERT_TRUE(batch) << batch.error().message();
  expectStep(*batch, "batch");
  EXPECT_EQ(batch->Counts.Total, 2);
  EXPECT_EQ(batch->Counts.RulesPending, 2);
  EXPECT_EQ(batch->Counts.RulesPassing, 1);

  // A failing verdict of F's rule.
  ContractCheck failing = extractedRule(root, "ext_a1", "a.go", "a.go#F", "failing");
  auto verdict =
      checks.CommitExtractedRuleVerdictAndVerifyState(root, &functions, failing, summarizeRules);
  ASSERT_TRUE(verdict) << verdict.error().message();
  EXPECT_TRUE(verdict->Applied);
  expectStep(verdict->Snapshot, "failing verdict");
  EXPECT_EQ(verdict->Snapshot.Counts.Failed, 1);
  EXPECT_EQ(verdict->Snapshot.Counts.Security, 1);
  auto failed = functions.FailedSnapshot(root);
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->Failures.size(), 1u);
  EXPECT_EQ(failed->Failures[0], (VerifyFailure{"a.go#F", "a.go", "a.go#F", 3}));
  EXPECT_EQ(failed->Snapshot, verdict->Snapshot);

  // Hidden at t2; a restore stamped t1 (older) loses; a restore stamped t3 (newer) wins.
  struct Dismissal {
    std::string Verdict, Clock;
    bool WantHidden;
  };
  for (const auto& step : {Dismissal{"false_positive", "2026-01-01T10:00:02Z", true},
                           Dismissal{"", "2026-01-01T10:00:01Z", true},
                           Dismissal{"", "2026-01-01T10:00:03Z", false}}) {
    ContractCheck c = failing;
    c.Dismissal = step.Verdict;
    c.DismissedAt = step.Clock;
    c.DismissedBy = "user";
    auto res = checks.CommitExtractedRuleVerdictAndVerifyState(root, &functions, c, summarizeRules);
    ASSERT_TRUE(res) << res.error().message();
    expectStep(res->Snapshot, "dismissal at " + step.Clock);
    auto stored = checks.Get(root, "ext_a1");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Hidden(), step.WantHidden) << step.Clock;
    EXPECT_EQ(stored->Enabled, !step.WantHidden) << step.Clock;
    EXPECT_EQ(res->Snapshot.Counts.Failed, step.WantHidden ? 0 : 1) << step.Clock;
  }

  // A rule the judge could not decide: exact back-offs, held only for its judge.
  ContractCheck errored = extractedRule(root, "ext_b1", "b.go", "b.go#G", "error");
  auto err =
      checks.CommitExtractedRuleVerdictAndVerifyState(root, &functions, errored, summarizeRules);
  ASSERT_TRUE(err);
  expectStep(err->Snapshot, "error verdict");
  const base::Time t0 = *base::ParseRFC3339("2026-01-01T10:00:00Z");
  struct HoldStep {
    std::string Class, Fingerprint;
    std::chrono::seconds At;
    int64_t Attempts;
    std::string RetryAfter;
  };
  for (const auto& h : {
           HoldStep{"transient", "in1", std::chrono::seconds(0), 1, "2026-01-01T10:02:00Z"},
           HoldStep{"transient", "in1", std::chrono::seconds(180), 2, "2026-01-01T10:13:00Z"},
           HoldStep{"ambiguous", "in1", std::chrono::seconds(900), 3, std::string(kEvalHoldNever)},
           HoldStep{"transient", "in2", std::chrono::seconds(960), 1, "2026-01-01T10:18:00Z"},
       }) {
    auto hold = checks.RecordEvalHold(root, "ext_b1", h.Fingerprint, "judge-1", h.Class, t0 + h.At);
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->Attempts, h.Attempts) << h.Class << " " << h.At.count();
    EXPECT_EQ(hold->RetryAfter, h.RetryAfter) << h.Class << " " << h.At.count();
  }
  const base::Time later = t0 + std::chrono::seconds(1000);
  EXPECT_EQ(*checks.HeldErrorIDs(root, "judge-1", later), (std::set<std::string>{"ext_b1"}));
  EXPECT_TRUE(checks.HeldErrorIDs(root, "judge-2", later)->empty());
  // The failing rule (no test behind it) and the held one need judging; the hold hides one.
  EXPECT_EQ(*checks.CountNeedingVerifyEval(root), 2);
  EXPECT_EQ(*checks.CountNeedingVerifyEvalHeld(root, "judge-1", later), 1);
  EXPECT_EQ(*checks.CountNeedingVerifyEvalHeld(root, "judge-1", later + std::chrono::hours(1)), 2);

  // A run begins: a new run id, the ledger recounted, one more revision.
  auto begun = functions.BeginRun(root, {});
  ASSERT_TRUE(begun);
  expectStep(*begun, "begin run");
  EXPECT_EQ(begun->Run.RunID, 1);
  EXPECT_TRUE(begun->Run.Running);
  EXPECT_EQ(begun->Run.Status, "running");
  EXPECT_EQ(begun->Run.Phase, "queued");
  EXPECT_TRUE(begun->Accounted());
  pool->CloseAll();
}

}  // namespace
}  // namespace tessivane::data
