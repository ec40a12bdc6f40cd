#include "internal/data/verify_functions_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/data/placeholder_overrides_repo.h"
#include "internal/data/test_util.h"
#include "internal/data/verify_file_ledger_repo.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;

class VerifyFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  static VerifyFunction fn(std::string_view symbol, std::string_view state = "clean",
                           std::string_view updatedAt = "2026-01-01T00:00:00Z") {
    VerifyFunction f;
    f.SymbolID = std::string(symbol);
    f.FilePath = "a.go";
    f.Name = std::string(symbol);
    f.State = std::string(state);
    f.UpdatedAt = std::string(updatedAt);
    return f;
  }
  std::vector<std::string> ids(const std::vector<VerifyFunction>& fns) {
    std::vector<std::string> out;
    for (const auto& f : fns) out.push_back(f.SymbolID);
    return out;
  }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(VerifyFunctionsTest, UpsertsMutationsAndOverrides) {
  VerifyFunctionsRepo repo(pool_);
  VerifyFunction stamped = fn("s1", "clean", "");
  stamped.ProjectRoot = "/somewhere/else";
  ASSERT_TRUE(repo.Upsert(root_, stamped));
  auto got = repo.Get(root_, "s1");
  ASSERT_TRUE(got && got->Found);
  EXPECT_EQ(got->Function.ProjectRoot, root_);
  EXPECT_TRUE(base::ParseRFC3339(got->Function.UpdatedAt).has_value());
  ASSERT_TRUE(repo.Upsert(root_, fn("s1", "failed", "2000-01-01T00:00:00Z")));
  EXPECT_EQ(repo.Get(root_, "s1")->Function.UpdatedAt, "2000-01-01T00:00:00Z");

  auto missing = repo.Get(root_, "nope");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Found);
  EXPECT_EQ(missing->Function.SymbolID, "nope");
  EXPECT_EQ(missing->Function.ProjectRoot, root_);

  // A mutation that writes and deletes one symbol keeps it; an empty id is skipped and a
  // repeated one deleted once.
  ASSERT_TRUE(repo.UpsertBatch(root_, {fn("s2"), fn("s3")}));
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repo.applyFunctionMutationTx(&*tx, root_, {fn("s4")}, {"s4", "", "s2", "s2"}));
    ASSERT_TRUE(tx->Commit());
  }
  auto symbols = repo.SymbolIDsForFile(root_, "a.go");
  ASSERT_TRUE(symbols);
  std::sort(symbols->begin(), symbols->end());
  EXPECT_EQ(*symbols, (std::vector<std::string>{"s1", "s3", "s4"}));
  EXPECT_TRUE(
      base::Is(repo.applyFunctionMutationTx(nullptr, root_, {}, {}).error(), detail::ErrTxDone()));
  ASSERT_TRUE(repo.DeleteSymbols(root_, {"", "s3"}));
  EXPECT_EQ(ids(*repo.ListForFile(root_, "a.go")), (std::vector<std::string>{"s1", "s4"}));

  // The override's verdict is joined into every read and survives a rewrite of the row.
  VerifyPlaceholderOverridesRepo overrides(pool_);
  ASSERT_TRUE(overrides.Set(root_, {.SymbolID = "s1", .Verdict = " implemented "}));
  ASSERT_TRUE(repo.Upsert(root_, fn("s1", "warning")));
  EXPECT_EQ(repo.Get(root_, "s1")->Function.PlaceholderOverride, "implemented");
  EXPECT_EQ(repo.ListForRoot(root_)->front().PlaceholderOverride, "implemented");
  EXPECT_EQ(queryText(*db_, "SELECT state FROM verify_functions WHERE symbol_id = 's1'"),
            "warning");
}

TEST_F(VerifyFunctionsTest, PagedListingFiltersAndSearches) {
  VerifyFunctionsRepo repo(pool_);
  std::vector<VerifyFunction> rows;
  for (int i = 0; i < 55; ++i) rows.push_back(fn(fmt::format("p{:02}", i), "clean"));
  VerifyFunction sec = fn("sec", "failed");
  sec.PrimaryCategory = "injection";
  VerifyFunction unknown = fn("unk", "unknown");
  VerifyFunction literal = fn("lit", "warning");
  literal.Name = "Read_Buf%";
  VerifyFunction near = fn("near", "warning");
  near.Name = "readXbufY";
  rows.insert(rows.end(), {sec, unknown, literal, near});
  ASSERT_TRUE(repo.UpsertBatch(root_, rows));

  struct Case {
    std::string filter, search;
    int64_t offset, limit;
    size_t wantRows;
    int64_t wantTotal;
  };
  for (const auto& tc : std::vector<Case>{
           {"all", "", 0, 0, 50, 59},
           {"bogus", "", 50, 50, 9, 59},
           {"clean", "", -3, 500, 55, 55},
           {"pending", "", 0, 0, 1, 1},
           {"security", "", 0, 0, 1, 1},
           {"warning", "   ", 0, 0, 2, 2},
           {"", "read_BUF%", 0, 0, 1, 1},
           {"", "p0", 0, 5, 5, 10},
       }) {
    auto page = repo.ListForRootPaged(root_, tc.filter, tc.search, tc.offset, tc.limit);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Functions.size(), tc.wantRows) << tc.filter << "/" << tc.search;
    EXPECT_EQ(page->Total, tc.wantTotal) << tc.filter << "/" << tc.search;
  }
  EXPECT_EQ(detail::likeSubstringPattern("Read_Buf"), "%read\\_buf%");
}

TEST_F(VerifyFunctionsTest, ContentHashIgnoresRootOverrideAndTime) {
  VerifyFunction a = fn("s");
  VerifyFunction b = a;
  b.ProjectRoot = "/x";
  b.PlaceholderOverride = "placeholder";
  b.UpdatedAt = "2030-01-01T00:00:00Z";
  EXPECT_EQ(VerifyFunctionContentHash(a), VerifyFunctionContentHash(b));
  b.Reason = "<changed>";
  EXPECT_NE(VerifyFunctionContentHash(a), VerifyFunctionContentHash(b));
  a.Name = "a<b";
  auto json = base::Marshal(a.ToJSON());
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("a\\u003cb"), std::string::npos);
  EXPECT_EQ(a.ToJSON().size(), 25u);
}

TEST_F(VerifyFunctionsTest, RunStateNormalisation) {
  VerifyFunctionsRepo repo(pool_);
  auto idle = repo.Snapshot(root_);
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, IdleVerifySnapshot(root_));

  auto first = repo.BeginRun(root_, {});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Run.RunID, 1);
  EXPECT_EQ(first->Run.Revision, 1);
  EXPECT_EQ(first->Run.Status, "running");
  EXPECT_EQ(first->Run.Phase, "queued");
  EXPECT_FALSE(first->Run.StartedAt.empty());

  VerifyRunState given;
  given.Status = "running";
  given.Phase = "extracting";
  given.InputFingerprint = "fp1";
  given.CompletedAt = "stale";
  auto second = repo.BeginRun(root_, given);
  EXPECT_EQ(second->Run.RunID, 2);
  EXPECT_EQ(second->Run.Phase, "extracting");
  EXPECT_EQ(second->Run.CompletedAt, "");

  // Run id 0 keeps the stored id and fills empty words from the stored row.
  VerifyRunState progress;
  progress.Running = true;
  progress.CompletedFiles = 3;
  auto saved = repo.SaveRunState(root_, progress);
  EXPECT_EQ(saved->Run.RunID, 2);
  EXPECT_EQ(saved->Run.Revision, 3);
  EXPECT_EQ(saved->Run.InputFingerprint, "fp1");
  EXPECT_EQ(saved->Run.Phase, "extracting");
  EXPECT_EQ(saved->Run.StartedAt, second->Run.StartedAt);
  EXPECT_EQ(saved->Run.CompletedFiles, 3);

  // A late write of run 1 writes the stored state again.
  VerifyRunState late;
  late.RunID = 1;
  late.Status = "complete";
  auto kept = repo.SaveRunState(root_, late);
  EXPECT_EQ(kept->Run.Revision, 4);
  EXPECT_EQ(kept->Run.Status, "running");
  EXPECT_EQ(kept->Run.CompletedFiles, 3);

  VerifyRunState done;
  done.Status = "complete";
  auto completed = repo.SaveRunState(root_, done);
  EXPECT_FALSE(completed->Run.CompletedAt.empty());
  EXPECT_FALSE(completed->Run.Running);

  // Not running: nothing to interrupt. A running row left behind becomes interrupted.
  auto same = repo.MarkInterrupted(root_);
  EXPECT_EQ(same->Run.Revision, completed->Run.Revision);
  ASSERT_TRUE(repo.BeginRun(root_, {}));
  auto interrupted = repo.MarkInterrupted(root_);
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(interrupted->Run.Status, "interrupted");
  EXPECT_EQ(interrupted->Run.Phase, "interrupted");
  EXPECT_FALSE(interrupted->Run.Running);
  EXPECT_FALSE(interrupted->Run.CompletedAt.empty());
  EXPECT_EQ(*repo.Snapshot(root_), *interrupted);

  VerifySnapshot off;
  off.Counts.Total = 1;
  EXPECT_FALSE(off.Accounted());
  VerifyFunctionsRepo none(nullptr);
  EXPECT_EQ(*none.BeginRun(root_, {}), IdleVerifySnapshot(root_));
}

TEST_F(VerifyFunctionsTest, HydrationMergesOnlyNewerDifferentRows) {
  VerifyFunctionsRepo repo(pool_);
  VerifyFunction blank = fn("blank");
  ASSERT_TRUE(
      repo.UpsertBatch(root_, {fn("older"), fn("equal"), fn("same"), fn("tomb"), fn("both")}));
  ASSERT_TRUE(repo.Upsert(root_, blank));
  ASSERT_TRUE(db_->Exec("UPDATE verify_functions SET updated_at = '' WHERE symbol_id = 'blank'"));

  VerifyFunction older = fn("older", "failed", "2025-12-31T00:00:00Z");
  VerifyFunction equal = fn("equal", "failed", "2026-01-01T00:00:00Z");
  VerifyFunction same = fn("same", "clean", "2026-02-01T00:00:00Z");
  VerifyFunction fresh = fn("fresh", "failed", "");
  VerifyFunction blankIn = fn("blank", "failed", "2020-01-01T00:00:00Z");
  VerifyFunction both = fn("both", "failed", "2027-01-01T00:00:00Z");
  auto res = repo.ApplyHydrated(base::Context::Background(), root_,
                                {older, equal, same, fresh, blankIn, both, fn("")},
                                {"tomb", "ghost", "both", ""});
  ASSERT_TRUE(res.Status) << res.Status.error().message();
  EXPECT_EQ(res.Changed, 4);  // fresh, blank, tomb, both
  auto state = [&](std::string_view id) {
    auto f = repo.Get(root_, id);
    return f->Found ? f->Function.State + "@" + f->Function.UpdatedAt : "gone";
  };
  EXPECT_EQ(state("older"), "clean@2026-01-01T00:00:00Z");
  EXPECT_EQ(state("equal"), "clean@2026-01-01T00:00:00Z");
  EXPECT_EQ(state("same"), "clean@2026-01-01T00:00:00Z");
  EXPECT_EQ(state("blank"), "failed@2020-01-01T00:00:00Z");
  EXPECT_EQ(state("tomb"), "gone");
  EXPECT_EQ(state("both"), "gone");
  EXPECT_TRUE(repo.Get(root_, "fresh")->Found);

  // Many operations go in several transactions and all arrive.
  std::vector<VerifyFunction> many;
  for (int i = 0; i < 600; ++i) many.push_back(fn(fmt::format("m{:03}", i), "clean", ""));
  auto bulk = repo.ApplyHydrated(base::Context::Background(), root_, many, {});
  ASSERT_TRUE(bulk.Status);
  EXPECT_EQ(bulk.Changed, 600);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_functions WHERE symbol_id LIKE 'm%'"),
            600);

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto cancelled =
      repo.ApplyHydrated(ctx, root_, {fn("late", "failed", "2030-01-01T00:00:00Z")}, {});
  EXPECT_FALSE(cancelled.Status);
  EXPECT_EQ(cancelled.Changed, 0);
  EXPECT_FALSE(repo.Get(root_, "late")->Found);
}

TEST_F(VerifyFunctionsTest, TombstoneSparesARowRewrittenSinceItWasRead) {
  VerifyFunctionsRepo repo(pool_);
  ASSERT_TRUE(repo.UpsertBatch(root_, {fn("kept"), fn("dropped")}));
  auto local =
      detail::hydrateLocalRows(base::Context::Background(), db_, root_, {"kept", "dropped"});
  ASSERT_TRUE(local);
  ASSERT_EQ(local->size(), 2u);
  // A verification pass rewrites one row between the read and the write.
  ASSERT_TRUE(repo.Upsert(root_, fn("kept", "failed", "2026-01-01T00:00:00Z")));
  auto n = detail::writeHydratedChunk(base::Context::Background(), db_, root_, {},
                                      {local->at("kept"), local->at("dropped")});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(repo.Get(root_, "kept")->Found);
  EXPECT_FALSE(repo.Get(root_, "dropped")->Found);
}

TEST_F(VerifyFunctionsTest, FileLedger) {
  VerifyFunctionsRepo functions(pool_);
  VerifyFileLedgerRepo ledger = functions.FileLedger();
  VerifyFileLedgerRepo other(pool_);
  const std::string otherRoot = dir_.path() + "/other";
  ASSERT_TRUE(other.Replace(otherRoot, {{"x.go", "9"}}));

  EXPECT_TRUE(ledger.Load(root_)->empty());
  ASSERT_TRUE(ledger.Replace(root_, {{"", "p"}, {"a.go", "1"}, {"b.go", "2"}}));
  ASSERT_TRUE(ledger.Upsert(root_, {{"a.go", "3"}}));
  ASSERT_TRUE(ledger.Upsert(root_, {}));
  ASSERT_TRUE(ledger.Delete(root_, {"b.go", "absent"}));
  EXPECT_EQ(*ledger.Load(root_), (std::map<std::string, std::string>{{"", "p"}, {"a.go", "3"}}));
  ASSERT_TRUE(ledger.Delete(root_, {""}));
  EXPECT_EQ(*ledger.Load(root_), (std::map<std::string, std::string>{{"a.go", "3"}}));
  ASSERT_TRUE(ledger.Replace(root_, {}));
  EXPECT_TRUE(ledger.Load(root_)->empty());
  ASSERT_TRUE(ledger.Replace(root_, {{"c.go", "4"}}));
  ASSERT_TRUE(ledger.Clear(root_));
  EXPECT_TRUE(ledger.Load(root_)->empty());
  EXPECT_EQ(*other.Load(otherRoot), (std::map<std::string, std::string>{{"x.go", "9"}}));

  VerifyFileLedgerRepo none(nullptr);
  EXPECT_TRUE(none.Load(root_)->empty());
  EXPECT_FALSE(VerifyFunctionsRepo(nullptr).FileLedger());

  ASSERT_TRUE(db_->ExecScript("DROP TABLE verify_file_ledger"));
  auto broken = ledger.Upsert(root_, {{"q\"", "1"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("upsert verify file ledger row \"q\\\"\": ", 0), 0u)
      << broken.error().message();
}

TEST_F(VerifyFunctionsTest, PlaceholderOverrides) {
  VerifyPlaceholderOverridesRepo repo(pool_);
  ASSERT_TRUE(
      repo.Set(root_, {.SymbolID = " s1 ", .FilePath = "a.go", .Verdict = " placeholder "}));
  auto got = repo.Get(root_, " s1 ");
  ASSERT_TRUE(got && got->Found);
  EXPECT_EQ(got->Override.Verdict, "placeholder");
  EXPECT_FALSE(got->Override.UpdatedAt.empty());
  ASSERT_TRUE(repo.Set(root_, {.SymbolID = " s1 ",
                               .FilePath = "b.go",
                               .Verdict = "implemented",
                               .Note = "done",
                               .UpdatedAt = "2026-01-01T00:00:00Z"}));
  got = repo.Get(root_, " s1 ");
  EXPECT_EQ(got->Override, (PlaceholderOverride{root_, " s1 ", "b.go", "", "implemented", "done",
                                                "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(repo.ForFile(root_, "b.go")->size(), 1u);
  EXPECT_TRUE(repo.ForFile(root_, "a.go")->empty());
  EXPECT_EQ(repo.ForRoot(root_)->count(" s1 "), 1u);

  EXPECT_EQ(repo.Set(root_, {.SymbolID = "  ", .Verdict = "placeholder"}).error().message(),
            "placeholder override: symbol id required");
  EXPECT_EQ(repo.Set(root_, {.SymbolID = "s", .Verdict = "Placeholder"}).error().message(),
            "placeholder override: invalid verdict \"Placeholder\"");
  ASSERT_TRUE(repo.Clear(root_, " s1 "));
  ASSERT_TRUE(repo.Clear(root_, "absent"));
  EXPECT_FALSE(repo.Get(root_, " s1 ")->Found);

  struct Case {
    std::string cls, verdict, want;
    bool overridden;
  };
  for (const auto& tc : std::vector<Case>{{"sole_abort", "implemented", "", true},
                                          {"sole_abort", " placeholder", "declared", true},
                                          {" sole_abort ", "", "sole_abort", false}}) {
    EXPECT_EQ(EffectivePlaceholder(tc.cls, tc.verdict), std::make_pair(tc.want, tc.overridden))
        << tc.cls << "/" << tc.verdict;
  }
}

}  // namespace
}  // namespace tessivane::data
