#include "internal/data/verify_workspace_repo.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/data/test_util.h"

namespace tessivane::data {
namespace {

using testing::queryInt;
using testing::queryText;

class VerifyWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = NewProjectPool(std::nullopt, testing::tempStateDirs(dir_));
    root_ = dir_.path() + "/proj";
    auto s = pool_->For(root_);
    ASSERT_TRUE(s) << s.error().message();
    db_ = s->DB;
  }
  void TearDown() override { pool_->CloseAll(); }

  VerifyWorkspace upsert(std::string id, std::string inventory = "") {
    VerifyWorkspace w;
    w.WorkspaceID = std::move(id);
    w.InventoryHash = std::move(inventory);
    auto got = repo().UpsertWorkspace(root_, w);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(VerifyWorkspace{});
  }
  VerifyWorkspaceRepo repo() { return VerifyWorkspaceRepo(pool_); }

  static VerifyWorkspaceSymbol symbol(std::string id, std::string file) {
    VerifyWorkspaceSymbol s;
    s.SymbolID = std::move(id);
    s.FilePath = std::move(file);
    s.CodeHash = "ab";
    s.State = "clean";
    return s;
  }

  base::TempDir dir_;
  ProjectPoolPtr pool_;
  std::string root_;
  DBHandle db_;
};

TEST_F(VerifyWorkspaceTest, UpsertTrimsAndCountsGenerations) {
  auto first = upsert("  ws1 ");
  EXPECT_EQ(first.WorkspaceID, "ws1");
  EXPECT_EQ(first.LocalGeneration, 1);
  EXPECT_EQ(first.SyncState, "local_only");
  VerifyWorkspace again;
  again.WorkspaceID = "ws1";
  again.LocalGeneration = 40;
  auto second = repo().UpsertWorkspace(root_, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->LocalGeneration, 2);
  EXPECT_EQ(second->StartedAt, first.StartedAt);

  VerifyWorkspace blank;
  blank.WorkspaceID = "  ";
  auto bad = repo().UpsertWorkspace(root_, blank);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "verify workspace id is required");
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_workspaces"), 1);
}

TEST_F(VerifyWorkspaceTest, FileDeltaCountsChangesOncePerPathForm) {
  upsert("ws");
  struct Step {
    std::string path, hash;
    int64_t want;
  } steps[] = {
      {".\\src\\a.go", "h1", 1},
      {"src/a.go", "h1", 0},  // the same file written another way
      {" ./src/a.go ", "h2", 1},
      {"src/a.go", "h2", 0},
  };
  int64_t generation = 1;
  for (const auto& s : steps) {
    auto n = repo().ApplyFileDelta(root_, "ws", {{s.path, s.hash, false, ""}});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, s.want) << s.path;
    generation += s.want;
    auto [w, found] = repo().GetWorkspace(root_, "ws").value();
    EXPECT_EQ(w.LocalGeneration, generation);
    if (s.want) {
      EXPECT_EQ(w.SyncState, "pending");
    }
  }
  auto files = repo().ListFiles(root_, "ws");
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].FilePath, "src/a.go");

  auto bad = repo().ApplyFileDelta(root_, "ws", {{" ./ ", "h", false, ""}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "verify workspace file path is required");
}

TEST_F(VerifyWorkspaceTest, ServerSnapshotAgainstLocalGeneration) {
  upsert("ws", "abc");
  for (int i = 0; i < 5; ++i) upsert("ws", "abc");  // generation 6
  auto snap = [&](int64_t generation, std::string inventory) {
    VerifyWorkspaceSyncSnapshot s;
    s.Workspace.WorkspaceID = "ws";
    s.Workspace.LocalGeneration = generation;
    s.Workspace.InventoryHash = std::move(inventory);
    s.Files = {{"./b.go", "h", false, ""}};
    s.Symbols = {symbol("s1", "b.go")};
    return s;
  };
  struct Case {
    std::string name;
    int64_t generation;
    std::string inventory;
    bool applied;
    std::string err, syncState;
  } cases[] = {
      {"older", 5, "zzz", false, "", "local_only"},
      {"same inventory in other case", 6, "ABC", true, "", "confirmed"},
      {"other inventory", 6, "def", false, "verify workspace server inventory conflict",
       "conflicted"},
      {"newer", 7, "def", true, "", "confirmed"},
  };
  for (const auto& c : cases) {
    auto got = repo().ApplyServerSnapshot(root_, snap(c.generation, c.inventory), 9);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Applied, c.applied) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err);
    }
    EXPECT_EQ(queryText(*db_, "SELECT sync_state FROM verify_workspaces"), c.syncState) << c.name;
  }
  EXPECT_EQ(queryText(*db_, "SELECT file_path FROM verify_workspace_files"), "b.go");
  EXPECT_EQ(queryInt(*db_, "SELECT local_generation FROM verify_workspaces"), 7);

  // A snapshot that lists one symbol twice keeps nothing of itself.
  auto dup = snap(8, "x");
  dup.Symbols.push_back(symbol("s1", "c.go"));
  dup.Files.push_back({"c.go", "h", false, ""});
  ASSERT_FALSE(repo().ApplyServerSnapshot(root_, dup, 10));
  EXPECT_EQ(queryInt(*db_, "SELECT local_generation FROM verify_workspaces"), 7);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_workspace_files"), 1);

  auto conflict = repo().ConfirmWorkspace(root_, "ws", 3, 11);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "verify workspace generation conflict: expected 3");

  ASSERT_TRUE(repo().DeleteWorkspace(root_, "ws"));
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_workspace_symbols"), 0);
}

TEST_F(VerifyWorkspaceTest, SymbolLayeringOverMain) {
  struct Fn {
    const char *id, *file, *state;
  } main[] = {{"a1", "a.go", "clean"},   {"a2", "a.go", "clean"},   {"b1", "b.go", "clean"},
              {"b2", "b.go", "warning"}, {"c1", "c.go", "unknown"}, {"c2", "c.go", "pending_eval"}};
  for (const auto& f : main) {
    ASSERT_TRUE(
        db_->Exec("INSERT INTO verify_functions (project_root, symbol_id, file_path, "
                  "state) VALUES (?, ?, ?, ?)",
                  root_, f.id, f.file, f.state));
  }
  upsert("ws");
  auto seeded = repo().SeedWorkspaceFromMain(root_, "ws");
  ASSERT_TRUE(seeded) << seeded.error().message();
  EXPECT_EQ(seeded->Passing, 3);
  EXPECT_EQ(seeded->Warnings, 1);
  EXPECT_EQ(seeded->NeedsReview, 1);
  EXPECT_EQ(seeded->Pending, 1);
  EXPECT_EQ(seeded->FunctionsTotal, 6);
  EXPECT_EQ(seeded->Delta(), VerifyWorkspaceDelta{});
  EXPECT_TRUE(seeded->Exact);
  EXPECT_EQ(seeded->LocalGeneration, 2);

  // The agent changes a.go: one function fails, one is new and not yet judged.
  auto failing = symbol("a1", "./a.go");
  failing.State = "failed";
  auto fresh = symbol("a3", "a.go");
  fresh.State = "";
  auto outside = symbol("x", "z.go");
  auto bad = repo().ReplaceWorkspaceFileSymbols(root_, "ws", {"a.go"}, {failing, outside});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "verify workspace symbol x is outside affected files");
  EXPECT_EQ(
      queryInt(*db_, "SELECT COUNT(*) FROM verify_workspace_symbols WHERE file_path = 'a.go'"), 2);
  auto none = repo().ReplaceWorkspaceFileSymbols(root_, "ws", {" ", ""}, {failing});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->LocalGeneration, 2);

  auto replaced = repo().ReplaceWorkspaceFileSymbols(root_, "ws", {".\\a.go"}, {failing, fresh});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->Delta(), (VerifyWorkspaceDelta{-2, 0, 1, 1, 0}));
  EXPECT_EQ(replaced->FunctionsAffected, 2);
  auto changed = repo().ListChangedSymbols(root_, "ws");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->size(), 2u);
  EXPECT_EQ((*changed)[1].State, "pending_extraction");

  // Main settles c1 and c2; only rows of files the workspace never recorded follow.
  ASSERT_TRUE(repo().ApplyFileDelta(root_, "ws", {{"c.go", "h", false, ""}}));
  ASSERT_TRUE(db_->Exec("UPDATE verify_functions SET state = 'clean'"));
  auto c1 = repo().ListChangedSymbols(root_, "ws").value();
  EXPECT_EQ(c1.size(), 3u);  // the unknown row of a recorded file counts as changed
  auto same = repo().RefreshInheritedSymbolsFromMain(root_, "ws");
  ASSERT_TRUE(same);
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_workspace_symbols WHERE state = 'clean'"),
            1);
  ASSERT_TRUE(db_->Exec("DELETE FROM verify_workspace_files"));
  const auto before = repo().GetWorkspace(root_, "ws").value().first.LocalGeneration;
  auto refreshed = repo().RefreshInheritedSymbolsFromMain(root_, "ws");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->LocalGeneration, before + 1);
  EXPECT_EQ(refreshed->Passing, 3);
  auto idle = repo().RefreshInheritedSymbolsFromMain(root_, "ws");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->LocalGeneration, before + 1);

  auto rebased = repo().RebaselineWorkspace(root_, "ws", "rev2");
  ASSERT_TRUE(rebased);
  EXPECT_EQ(rebased->Delta(), VerifyWorkspaceDelta{});
  EXPECT_EQ(rebased->BaseRevision, "rev2");
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_workspace_symbols WHERE code_hash <> ''"),
            0);
  auto missing = repo().RebaselineWorkspace(root_, "nope", "r");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "verify workspace nope does not exist");
}

TEST(VerifyWorkspaceHashesTest, WhatEntersEachHash) {
  const std::vector<VerifyWorkspaceFile> files = {{"a.go", "AB", false, ""},
                                                  {"b.go", "cd", true, ""}};
  const auto sym = [](std::string id) {
    VerifyWorkspaceSymbol s;
    s.SymbolID = id;
    s.FilePath = "a.go";
    s.CodeHash = "ff";
    s.State = "clean";
    return s;
  };
  const std::vector<VerifyWorkspaceSymbol> symbols = {sym("x"), sym("y")};
  const auto [patch, inv] = ComputeVerifyWorkspaceHashes(files, symbols);
  EXPECT_EQ(patch.size(), 64u);

  // Order, case and spaces of content hashes, and path spelling leave the patch hash alone.
  auto same = files;
  std::swap(same[0], same[1]);
  same[1].ContentHash = " ab ";
  same[1].FilePath = ".\\a.go";
  EXPECT_EQ(ComputeVerifyWorkspaceHashes(same, symbols).first, patch);
  auto deleted = files;
  deleted[0].Deleted = true;
  EXPECT_NE(ComputeVerifyWorkspaceHashes(deleted, symbols).first, patch);

  struct Case {
    std::string name;
    void (*edit)(VerifyWorkspaceSymbol&);
    bool changesInventory;
  } cases[] = {
      {"upper-case code hash", [](VerifyWorkspaceSymbol& s) { s.CodeHash = "FF"; }, false},
      {"name", [](VerifyWorkspaceSymbol& s) { s.Name = "n"; }, false},
      {"lines", [](VerifyWorkspaceSymbol& s) { s.LineStart = 3; }, false},
      {"state", [](VerifyWorkspaceSymbol& s) { s.State = "failing"; }, true},
      {"signature", [](VerifyWorkspaceSymbol& s) { s.Signature = "x"; }, true},
      {"signer", [](VerifyWorkspaceSymbol& s) { s.Signer = "x"; }, true},
  };
  for (const auto& c : cases) {
    auto edited = symbols;
    c.edit(edited[1]);
    EXPECT_EQ(ComputeVerifyWorkspaceHashes(files, edited).second != inv, c.changesInventory)
        << c.name;
  }

  EXPECT_EQ(ComputeVerifyWorkspaceDetailsHash(symbols), "");
  auto detailed = symbols;
  detailed[0].LineStart = 1;
  const auto details = ComputeVerifyWorkspaceDetailsHash(detailed);
  EXPECT_EQ(details.size(), 64u);
  detailed[1].Reason = "r";
  EXPECT_NE(ComputeVerifyWorkspaceDetailsHash(detailed), details);

  VerifyWorkspace w;
  w.WorkspaceID = "ws";
  const auto summary = ComputeVerifyWorkspaceSummaryHash(w);
  auto quiet = w;
  quiet.Phase = "x";
  quiet.SyncState = "pending";
  quiet.WorktreePath = "/tmp";
  quiet.UpdatedAt = "now";
  EXPECT_EQ(ComputeVerifyWorkspaceSummaryHash(quiet), summary);
  auto loud = w;
  loud.BaseNeedsReview = 1;
  EXPECT_NE(ComputeVerifyWorkspaceSummaryHash(loud), summary);
  loud = w;
  loud.Exact = true;
  EXPECT_NE(ComputeVerifyWorkspaceSummaryHash(loud), summary);
}

TEST_F(VerifyWorkspaceTest, CacheRecordsAreImmutable) {
  VerifyCacheRecord rec{"verdict", "h1", "", "payload", "", "", "", "", "", "", ""};
  ASSERT_TRUE(repo().PutCacheRecords(root_, {rec}));
  const auto updated = queryText(*db_, "SELECT updated_at FROM verify_cache_records");
  ASSERT_TRUE(repo().PutCacheRecords(root_, {rec}));
  EXPECT_EQ(queryText(*db_, "SELECT updated_at FROM verify_cache_records"), updated);
  EXPECT_EQ(queryText(*db_, "SELECT trust_state || '/' || sync_state FROM verify_cache_records"),
            "local/pending");

  auto other = rec;
  other.Payload = "changed";
  auto conflict = repo().PutCacheRecords(root_, {other});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "verify cache immutable conflict for verdict/h1");

  auto upper = rec;
  upper.ContentHash = "h2";
  upper.PayloadHash = base::ToUpper(base::Sha256Hex("payload"));
  upper.TrustState = "server";
  upper.SyncState = "confirmed";
  auto wrong = rec;
  wrong.ContentHash = "h3";
  wrong.PayloadHash = base::Sha256Hex("other");
  auto mismatch = repo().PutCacheRecords(root_, {upper, wrong});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "verify cache payload hash mismatch for verdict/h3");
  ASSERT_TRUE(repo().PutCacheRecords(root_, {upper}));
  auto got = repo().GetCacheRecords(root_, "verdict", "", {"h2", "h9", "h2"});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Missing, std::vector<std::string>{"h9"});
  EXPECT_EQ(got->Found["h2"].PayloadHash, upper.PayloadHash);
  EXPECT_EQ(got->Found["h2"].TrustState, "server");

  // Attestation is all or nothing.
  auto a = got->Found["h2"];
  a.Signature = "sig";
  a.Signer = "pub";
  auto blank = rec;
  blank.PayloadHash = base::Sha256Hex("payload");
  blank.Signature = "sig";
  blank.Signer = " ";
  auto attest = repo().AttestCacheRecords(root_, {a, blank});
  ASSERT_FALSE(attest);
  EXPECT_EQ(attest.error().message(), "verify cache attestation signature and signer are required");
  EXPECT_EQ(queryInt(*db_, "SELECT COUNT(*) FROM verify_cache_records WHERE signature <> ''"), 0);

  // Delivery confirms only local pending rows; confirming another payload is a conflict.
  auto delivered = repo().ConfirmDeliveredCacheRecords(root_, {blank, a});
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered, 1);
  auto again = repo().ConfirmDeliveredCacheRecords(root_, {blank});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
  auto badConfirm = a;
  badConfirm.PayloadHash = "x";
  auto confirm = repo().ConfirmCacheRecords(root_, {badConfirm});
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().message(), "verify cache confirmation conflict for verdict/h2");
}

TEST_F(VerifyWorkspaceTest, PendingRecordsPageInKeyOrder) {
  std::vector<VerifyCacheRecord> records;
  for (int i = 0; i < 1205; ++i) {
    records.push_back({i % 2 ? "verdict" : "extraction", fmt::format("{:05}", i), "",
                       fmt::format("p{}", i), "", "", "", "", "", "", ""});
  }
  ASSERT_TRUE(repo().PutCacheRecords(root_, records));
  for (auto [limit, want] : {std::pair{0, 500}, {5000, 500}, {2000, 1205}}) {
    auto got = repo().ListPendingCacheRecords(root_, limit);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), static_cast<size_t>(want)) << limit;
  }
  std::vector<std::string> seen;
  std::string kind, hash;
  for (;;) {
    auto page = repo().ListPendingCacheRecordsAfter(root_, kind, hash, 500);
    ASSERT_TRUE(page);
    for (const auto& r : *page) seen.push_back(r.Kind + "/" + r.ContentHash);
    if (page->size() < 500) break;
    kind = page->back().Kind;
    hash = page->back().ContentHash;
  }
  ASSERT_EQ(seen.size(), 1205u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1205u);

  auto retire = records[0];
  ASSERT_TRUE(repo().RetireUnpushableCacheRecords(root_, {retire}));
  EXPECT_EQ(queryInt(*db_,
                     "SELECT COUNT(*) FROM verify_cache_records WHERE sync_state = "
                     "'local_only'"),
            1);
}

}  // namespace
}  // namespace tessivane::data
