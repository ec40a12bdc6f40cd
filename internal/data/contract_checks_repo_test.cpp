#include "internal/data/contract_checks_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "internal/base/time.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;

class ContractChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  ContractCheck check(std::string_view id) const {
    ContractCheck c;
    c.ID = std::string(id);
    c.ProjectRoot = root_;
    c.ScopeType = "file";
    c.ScopeID = "src/a.go";
    c.FilePath = "src/a.go";
    c.Kind = "rule";
    c.Text = "never panics";
    c.Status = "not_run";
    c.Enabled = true;
    c.CreatedAt = "2026-01-01T00:00:00Z";
    c.UpdatedAt = "2026-01-01T00:00:00Z";
    return c;
  }
  std::string column(std::string_view id, std::string_view col) {
    auto row =
        db_->QueryRow("SELECT " + std::string(col) + " FROM contract_checks WHERE id = ?", id);
    EXPECT_TRUE(row) << col;
    return row ? row->Text(0) : "";
  }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(ContractChecksTest, ContentHashGuardsWholeRecordWrites) {
  ContractChecksRepo repo(pool_);
  ContractCheck c = check("c1");
  c.Source = "";
  ASSERT_TRUE(repo.Put(c));
  EXPECT_EQ(column("c1", "source"), "authored");
  EXPECT_EQ(column("c1", "content_hash"), ContractCheckContentHash(c));
  EXPECT_EQ(repo.Get(root_, "c1")->Source, "authored");

  // Same hashed fields, other times and root: nothing changes.
  ContractCheck same = c;
  same.UpdatedAt = "2027-01-01T00:00:00Z";
  same.CreatedAt = "2027-01-01T00:00:00Z";
  ASSERT_TRUE(repo.Put(same));
  EXPECT_EQ(column("c1", "updated_at"), "2026-01-01T00:00:00Z");

  // A changed record keeps the first creation time and project root.
  ContractCheck changed = same;
  changed.Text = "never blocks";
  ASSERT_TRUE(repo.Put(changed));
  EXPECT_EQ(column("c1", "text"), "never blocks");
  EXPECT_EQ(column("c1", "updated_at"), "2027-01-01T00:00:00Z");
  EXPECT_EQ(column("c1", "created_at"), "2026-01-01T00:00:00Z");

  // A status update empties the hash, so rewriting the record applies again.
  ASSERT_TRUE(repo.UpdateStatusBatch(root_, {{"c1", "passing"}}));
  EXPECT_EQ(column("c1", "content_hash"), "");
  ASSERT_TRUE(repo.Put(changed));
  EXPECT_EQ(column("c1", "status"), "not_run");

  // Disabling empties it too: restoring the former flag by a whole write is not skipped.
  ASSERT_TRUE(repo.SetEnabled(root_, "c1", false));
  EXPECT_EQ(column("c1", "enabled"), "0");
  ASSERT_TRUE(repo.Put(changed));
  EXPECT_EQ(column("c1", "enabled"), "1");

  auto missing = repo.Put(ContractCheck{.ID = "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "contract checks: project root required (routes the check to its project database)");
  EXPECT_TRUE(base::Is(repo.Get(root_, "nope").error(), base::ErrNoRows()));
}

TEST_F(ContractChecksTest, DismissalIsALastWriterWinsRegister) {
  ContractChecksRepo repo(pool_);
  struct Case {
    std::string name;
    std::string storedDismissal, storedAt;
    std::string inDismissal, inAt;
    bool inEnabled;
    std::string wantDismissal, wantAt;
    std::string wantEnabled;
  };
  const std::vector<Case> cases = {
      {"hide", "", "", "false_positive", "2026-01-02T00:00:00Z", true, "false_positive",
       "2026-01-02T00:00:00Z", "0"},
      {"older restore loses", "false_positive", "2026-01-02T00:00:00Z", "", "2026-01-01T00:00:00Z",
       true, "false_positive", "2026-01-02T00:00:00Z", "0"},
      {"newer restore wins", "false_positive", "2026-01-02T00:00:00Z", "", "2026-01-03T00:00:00Z",
       true, "", "2026-01-03T00:00:00Z", "1"},
      {"empty clock never wins", "false_positive", "2026-01-02T00:00:00Z", "", "", true,
       "false_positive", "2026-01-02T00:00:00Z", "0"},
      {"unparsable clock never wins", "false_positive", "2026-01-02T00:00:00Z", "", "soon", true,
       "false_positive", "2026-01-02T00:00:00Z", "0"},
      {"equal clock wins", "false_positive", "2026-01-02T00:00:00Z", "false_negative",
       "2026-01-02T00:00:00Z", true, "false_negative", "2026-01-02T00:00:00Z", "0"},
      {"older copy of a shown check keeps its flag", "", "2026-01-02T00:00:00Z", "",
       "2026-01-01T00:00:00Z", false, "", "2026-01-02T00:00:00Z", "1"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string id = "d" + std::to_string(n++);
    ContractCheck stored = check(id);
    stored.Dismissal = tc.storedDismissal;
    stored.DismissedAt = tc.storedAt;
    ASSERT_TRUE(repo.Put(stored));
    ContractCheck in = check(id);
    in.Text = "rewritten";
    in.Enabled = tc.inEnabled;
    in.Dismissal = tc.inDismissal;
    in.DismissedAt = tc.inAt;
    ASSERT_TRUE(repo.Put(in));
    EXPECT_EQ(column(id, "text"), "rewritten");
    EXPECT_EQ(column(id, "dismissal"), tc.wantDismissal);
    EXPECT_EQ(column(id, "dismissed_at"), tc.wantAt);
    EXPECT_EQ(column(id, "enabled"), tc.wantEnabled);
  }

  // Enabling a hidden check changes nothing; disabling applies.
  ASSERT_TRUE(repo.SetEnabled(root_, "d0", true));
  EXPECT_EQ(column("d0", "enabled"), "0");
  ASSERT_TRUE(repo.SetEnabled(root_, "d2", false));
  EXPECT_EQ(column("d2", "enabled"), "0");
}

TEST_F(ContractChecksTest, ContentHashBytes) {
  ContractCheck c;
  c.ScopeType = "file";
  c.Text = "t";
  c.Position = 4;
  c.Enabled = true;
  std::string plain = std::string("tessivane/contract-check/v1") + '\0' + "file" + '\0' +
                      std::string(3, '\0') + "t" + std::string(11, '\0') + "4" + '\0' + "true" +
                      '\0' + "0" + '\0' + "false" + '\0' + "0" + '\0' + "0";
  EXPECT_EQ(ContractCheckContentHash(c), base::Sha256Hex(plain));
  c.DismissedBy = "user";
  std::string dismissed = plain + '\0' + "dismissal/v1" + '\0' + '\0' + '\0' + "user" + '\0' + '\0';
  EXPECT_EQ(ContractCheckContentHash(c), base::Sha256Hex(dismissed));
}

TEST_F(ContractChecksTest, UndecipherableRowIsListedWithItsStoredValue) {
  auto key = std::string(cryptobox::kKeySize, 'k');
  auto aead = cryptobox::NewAEAD(key);
  ASSERT_TRUE(aead);
  cryptobox::FieldCipher cipher(*aead);
  auto sealed = cipher.EncryptField("secret rule");
  ASSERT_TRUE(sealed);
  ContractChecksRepo plain(pool_);
  ASSERT_TRUE(plain.Put(check("a")));
  ASSERT_TRUE(plain.Put(check("b")));
  ASSERT_TRUE(db_->Exec("UPDATE contract_checks SET text = ? WHERE id = 'b'", *sealed));

  // Without the key the row still comes back, holding the stored value.
  auto list = plain.ListByProjectRoot(root_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  std::map<std::string, std::string> texts;
  for (const auto& c : *list) texts[c.ID] = c.Text;
  EXPECT_EQ(texts, (std::map<std::string, std::string>{{"a", "never panics"}, {"b", *sealed}}));
  texts.clear();
  auto ruleTexts = plain.ListShownRuleTexts(root_);
  ASSERT_TRUE(ruleTexts);
  for (const auto& r : *ruleTexts) texts[r.ID] = r.Text;
  EXPECT_EQ(texts["b"], *sealed);

  ContractChecksRepo keyed(pool_);
  keyed.WithLegacyCipher(cipher);
  EXPECT_EQ(keyed.Get(root_, "b")->Text, "secret rule");
  auto converted = keyed.DecryptLegacyFields(base::Context::Background(), root_);
  EXPECT_TRUE(converted.Status);
  EXPECT_EQ(converted.Converted, 1);
  EXPECT_EQ(column("b", "text"), "secret rule");
  EXPECT_EQ(plain.DecryptLegacyFields(base::Context::Background(), root_).Converted, 0);
}

TEST_F(ContractChecksTest, ScopeNamesPositionsAndRoots) {
  struct Case {
    std::string scopeType, scopeID, want;
  };
  for (const auto& tc : std::vector<Case>{{"file", "docs/guide/intro.md", "intro.md"},
                                          {"directory", "docs/guide/", "guide"},
                                          {"directory", "docs", "docs"},
                                          {"directory", "///", ""},
                                          {"symbol", "docs/guide/intro.md", ""}}) {
    ContractCheck c;
    c.ScopeType = tc.scopeType;
    c.ScopeID = tc.scopeID;
    EXPECT_EQ(ScopeNameFor(c), tc.want) << tc.scopeType << " " << tc.scopeID;
  }
  ContractChecksRepo repo(pool_);
  EXPECT_EQ(repo.NextPosition(root_, "file", "src/a.go", "rule"), 0);
  for (int64_t pos : {0, 1, 4}) {
    ContractCheck c = check("p" + std::to_string(pos));
    c.Position = pos;
    ASSERT_TRUE(repo.Save(c));
  }
  EXPECT_EQ(repo.NextPosition(root_, "file", "src/a.go", "rule"), 5);
  EXPECT_EQ(repo.NextPosition(root_, "file", "src/a.go", "test"), 0);
  EXPECT_EQ(repo.ProjectRootForScope(root_, "file", "src/a.go"), root_);
  EXPECT_EQ(repo.ProjectRootForScope(root_, "file", "other"), "");

  // Pages walk the ids in order.
  std::vector<std::string> seen;
  std::string last;
  for (;;) {
    auto page = repo.ListByProjectRootPage(root_, last, 2);
    ASSERT_TRUE(page);
    if (page->empty()) break;
    for (const auto& c : *page) seen.push_back(c.ID);
    last = page->back().ID;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p0", "p1", "p4"}));

  // Without a pool every read is empty and every write does nothing.
  ContractChecksRepo none(nullptr);
  EXPECT_TRUE(none.Save(check("z")));
  EXPECT_TRUE(none.ListByProjectRoot(root_)->empty());
  EXPECT_EQ(none.NextPosition(root_, "file", "src/a.go", "rule"), 0);
  EXPECT_TRUE(base::Is(none.Get(root_, "p0").error(), base::ErrNoRows()));
}

TEST_F(ContractChecksTest, PutBatchCommitsChunksAndStopsAtAForeignRoot) {
  ContractChecksRepo repo(pool_);
  std::vector<ContractCheck> checks;
  for (int i = 0; i < 600; ++i) {
    ContractCheck c = check("b" + std::to_string(1000 + i));
    c.ProjectRoot = i % 2 ? root_ : "";
    checks.push_back(c);
  }
  checks[550].ProjectRoot = "/elsewhere";
  auto st = repo.PutBatch(base::Context::Background(), root_, checks);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "contract checks: PutBatch cannot span project roots");
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM contract_checks"), 500);
  EXPECT_EQ(
      queryInt(*db_, "SELECT COUNT(*) FROM contract_checks WHERE project_root <> '" + root_ + "'"),
      0);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(repo.PutBatch(ctx, root_, {check("late")}));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM contract_checks WHERE id = 'late'"), 0);
}

TEST_F(ContractChecksTest, ExtractedIntentRecognition) {
  struct Case {
    std::string id, source, category;
    bool want;
  };
  for (const auto& tc : std::vector<Case>{
           {"ext_0123456789ABCDEF", "authored", " Intent ", true},
           {"ext_0123456789abcde", "authored", "intent", false},
           {"r1", "extracted", "INTENT", true},
           {"r1", "Extracted", "intent", false},
           {"ext_0123456789abcdef", "extracted", "intent.", false},
       }) {
    EXPECT_EQ(IsExtractedIntentSpec(tc.id, tc.source, tc.category), tc.want)
        << tc.id << " " << tc.source << " " << tc.category;
  }
}

TEST_F(ContractChecksTest, EvaluationCountAndHolds) {
  ContractChecksRepo repo(pool_);
  struct Row {
    std::string id, status, testName, source, category;
    bool enabled;
    bool counted;
  };
  const std::vector<Row> rows = {
      {"failing-blank", "failing", " ", "authored", "", true, true},
      {"failing-tested", "failing", "TestX", "authored", "", true, false},
      {"discharged", "asserted", "DISCHARGE:smt", "extracted", "", true, false},
      {"disabled", "not_run", "", "authored", "", false, false},
      {"intent", "asserted", "", "extracted", " Intent", true, false},
      {"error-held", "error", "", "extracted", "", true, true},
      {"error-other-judge", "error", "", "extracted", "", true, true},
      {"passing", "passing", "", "authored", "", true, false},
  };
  int64_t want = 0;
  for (const auto& r : rows) {
    ContractCheck c = check(r.id);
    c.Status = r.status;
    c.TestName = r.testName;
    c.Source = r.source;
    c.Category = r.category;
    c.Enabled = r.enabled;
    ASSERT_TRUE(repo.Put(c));
    want += r.counted;
  }
  EXPECT_EQ(*repo.CountNeedingVerifyEval(root_), want);

  const base::Time now = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  ASSERT_TRUE(repo.RecordEvalHold(root_, "error-held", "fp", "judge", "transient", now));
  ASSERT_TRUE(repo.RecordEvalHold(root_, "error-other-judge", "fp", "judge-2", "transient", now));
  ASSERT_TRUE(repo.RecordEvalHold(root_, "passing", "fp", "judge", "deterministic", now));
  EXPECT_EQ(*repo.CountNeedingVerifyEvalHeld(root_, "judge", now), want - 1);
  EXPECT_EQ(*repo.CountNeedingVerifyEvalHeld(root_, "judge", now + std::chrono::minutes(2)), want);
  EXPECT_EQ(*repo.HeldErrorIDs(root_, "judge", now), (std::set<std::string>{"error-held"}));

  // Pruning keeps holds of rules still in error, whatever their retry time.
  ASSERT_TRUE(repo.Delete(root_, "error-other-judge"));
  ASSERT_TRUE(repo.PruneEvalHolds(root_));
  EXPECT_TRUE(repo.GetEvalHold(root_, "error-held")->Found);
  EXPECT_FALSE(repo.GetEvalHold(root_, "passing")->Found);
  EXPECT_FALSE(repo.GetEvalHold(root_, "error-other-judge")->Found);
  ASSERT_TRUE(repo.ClearEvalHold(root_, "error-held"));
  EXPECT_FALSE(repo.GetEvalHold(root_, "error-held")->Found);

  auto empty = repo.RecordEvalHold(root_, "", "fp", "judge", "transient", now);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, EvalHold{});
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM contract_check_eval_holds"), 0);
}

TEST(EvalHoldBackoffTest, DelaysByClassAndAttempt) {
  const base::Time now = *base::ParseRFC3339("2026-03-01T10:00:00Z");
  struct Case {
    std::string cls;
    int64_t attempt;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"transient", 0, "2026-03-01T10:02:00Z"},
           {"transient", 1, "2026-03-01T10:02:00Z"},
           {"transient", 2, "2026-03-01T10:10:00Z"},
           {"timeout", 3, "2026-03-01T11:00:00Z"},
           {"transient", 4, "2026-03-01T16:00:00Z"},
           {"transient", 5, "2026-03-02T10:00:00Z"},
           {"transient", 9, "2026-03-02T10:00:00Z"},
           {"ambiguous", 1, "2026-03-01T11:00:00Z"},
           {"ambiguous", 2, "2026-03-02T10:00:00Z"},
           {"ambiguous", 3, "9999-12-31T23:59:59Z"},
           {"deterministic", 1, "9999-12-31T23:59:59Z"},
       }) {
    EXPECT_EQ(detail::evalHoldRetryAfter(tc.cls, tc.attempt, now), tc.want)
        << tc.cls << " " << tc.attempt;
  }
}

TEST_F(ContractChecksTest, IssuesTalliesAndShownChecks) {
  ContractChecksRepo repo(pool_);
  int64_t position = 0;
  auto put = [&](std::string id, std::string file, std::string scopeType, std::string scopeID,
                 std::string status, std::string source, std::string testName = "",
                 std::string category = "", std::string dismissal = "") {
    ContractCheck c = check(id);
    c.FilePath = file;
    c.ScopeType = scopeType;
    c.ScopeID = scopeID;
    c.Status = status;
    c.Source = source;
    c.TestName = testName;
    c.Category = category;
    c.Dismissal = dismissal;
    c.DismissedAt = dismissal.empty() ? "" : "2026-01-01T00:00:00Z";
    c.Position = position++;
    ASSERT_TRUE(repo.Put(c));
  };
  put("r1", "a.go", "file", "a.go", "failing", "authored");
  put("r2", "a.go", "symbol", "a.go#F", "passing", "extracted", "discharge:smt");
  put("r3", "a.go", "symbol", "a.go#F", "passing", "extracted", "discharge: ");
  put("r4", "a.go", "file", "a.go", "asserted", "lock");
  put("r5", "a.go", "file", "a.go", "failing", "authored", "", "", "false_positive");
  put("r6", "a.go", "symbol", "a.go#F", "failing", "extracted", "", "intent");
  put("d1", "", "directory", "docs/", "running", "authored");

  auto tallies = repo.IssuesFileTallies(root_);
  ASSERT_TRUE(tallies) << tallies.error().message();
  std::map<std::string, IssuesFileTally> byKey;
  for (const auto& t : *tallies) byKey[t.FileKey] = t;
  ASSERT_EQ(byKey.size(), 2u);
  EXPECT_EQ(byKey["a.go"], (IssuesFileTally{"a.go", 4, 4, 0, 1, 0, false, true, 1, 1, "a.go"}));
  EXPECT_EQ(byKey["docs/"], (IssuesFileTally{"docs/", 1, 1, 0, 0, 0, true, false, 0, 0, ""}));
  auto totals = IssuesTotalsFromTallies(*tallies);
  EXPECT_EQ(totals.Asserted, 1);
  EXPECT_EQ(totals.Proven, 1);
  EXPECT_EQ(totals.LockedScopes, std::vector<std::string>{"a.go"});
  EXPECT_EQ(repo.IssuesLedger(root_)->size(), 5u);
  EXPECT_EQ(*repo.CountActionableRuleFailures(root_), 1);
  EXPECT_EQ(*repo.ListLockedScopeIDs(root_), std::vector<std::string>{"a.go"});
  EXPECT_EQ(repo.ListHiddenByProjectRoot(root_)->at(0).ID, "r5");

  // 401 keys make two queries; the first chunk's rows come first.
  std::vector<std::string> keys(400, "nothing");
  keys[0] = "a.go";
  keys.push_back("docs/");
  auto shown = repo.ListShownForFileKeys(root_, keys);
  ASSERT_TRUE(shown) << shown.error().message();
  std::vector<std::string> ids;
  for (const auto& c : *shown) ids.push_back(c.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r4", "r2", "r3", "d1"}));
  auto failing = repo.ListShownForFileKeys(root_, keys, {"failing"});
  ASSERT_EQ(failing->size(), 1u);
  EXPECT_EQ(failing->front().ID, "r1");
  EXPECT_TRUE(repo.ListEnabledRulesWithStatus(root_, {})->empty());
  EXPECT_EQ(*repo.ListEnabledRuleIDsWithStatus(root_, {"passing", "running"}),
            (std::vector<std::string>{"d1", "r2", "r3"}));
  EXPECT_EQ(repo.ListByIDs(root_, {"r1", "gone", "d1"})->size(), 2u);
}

TEST_F(ContractChecksTest, InterruptedRunningRulesGoBackToBeJudged) {
  ContractChecksRepo repo(pool_);
  struct Case {
    std::string id, source, updatedAt, want;
  };
  const std::vector<Case> cases = {
      {"ext_1", "authored", "2026-01-01T09:00:00Z", "asserted"},
      {"x1", "extracted", "2026-01-01T09:00:00Z", "asserted"},
      {"x2", "authored", "2026-01-01T09:00:00Z", "not_run"},
      {"x3", "authored", "2026-01-01T10:00:00Z", "running"},
  };
  for (const auto& tc : cases) {
    ContractCheck c = check(tc.id);
    c.Status = "running";
    c.Source = tc.source;
    c.UpdatedAt = tc.updatedAt;
    ASSERT_TRUE(repo.Put(c));
  }
  auto n = ResetInterruptedRunningRules(db_, root_, *base::ParseRFC3339("2026-01-01T10:00:00Z"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  for (const auto& tc : cases) EXPECT_EQ(column(tc.id, "status"), tc.want) << tc.id;
  EXPECT_EQ(column("x1", "content_hash"), "");
  EXPECT_EQ(*ResetInterruptedRunningRules(nullptr, root_, {}), 0);
}

TEST_F(ContractChecksTest, DiagnosticsAreTrimmedPerSymbolAndOverall) {
  ContractChecksRepo repo(pool_);
  auto rec = [](std::string id, std::string symbol, int second) {
    return VerificationDiagnosticRecord{
        id, symbol, fmt::format("2026-01-01T00:00:{:02}.000000000Z", second), "{}"};
  };
  // Eleven records of one symbol: the oldest goes; of two at the same time the lower id first.
  std::vector<VerificationDiagnosticRecord> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(rec("s" + std::to_string(i), "S", 10 + i));
  batch.push_back(rec("a-tie", "S", 10));
  ASSERT_TRUE(repo.SaveVerificationDiagnostics(root_, batch));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verification_diagnostics WHERE symbol_id = 'S'"),
            10);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verification_diagnostics WHERE id = 'a-tie'"), 0);

  // Moving a record to another symbol trims only the new one.
  ASSERT_TRUE(repo.SaveVerificationDiagnostic(root_, rec("s9", "T", 59)));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verification_diagnostics WHERE symbol_id = 'S'"),
            9);

  for (int64_t limit : {0, 50, 3}) {
    auto list = repo.ListVerificationDiagnostics(root_, "S", limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), limit == 3 ? 3u : 9u) << limit;
    EXPECT_EQ(list->front().ID, "s8");
  }

  // The 1001st record of the project removes its oldest, whatever its symbol.
  std::vector<VerificationDiagnosticRecord> many;
  for (int i = 0; i < 991; ++i) {
    many.push_back({fmt::format("m{:04}", i), fmt::format("M{}", i), "2026-01-02T00:00:00Z", ""});
  }
  ASSERT_TRUE(repo.SaveVerificationDiagnostics(root_, many));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verification_diagnostics"), 1000);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verification_diagnostics WHERE id = 's0'"), 0);

  // A payload sealed by an older version cannot be read without the key.
  ASSERT_TRUE(db_->Exec("UPDATE verification_diagnostics SET payload = 'kx.enc.v1:AAAA' "
                        "WHERE id = 's8'"));
  auto sealed = repo.ListVerificationDiagnostics(root_, "S", 10);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message(),
            "decrypt verification diagnostic: cryptobox: value is encrypted but no key is "
            "configured");
}

}  // namespace
}  // namespace tessivane::data
