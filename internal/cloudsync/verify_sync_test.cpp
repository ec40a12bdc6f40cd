#include "internal/cloudsync/verify_sync.h"

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/project_pool.h"

namespace tessivane::cloudsync {
namespace {

namespace attest = verify::attest;

attest::Signer signerOf(uint8_t fill) {
  attest::Seed seed;
  seed.fill(fill);
  return attest::NewSignerFromSeed(seed).value();
}

data::ProjectPoolPtr poolIn(const base::TempDir& dir, std::string name) {
  return data::NewProjectPool(
      std::nullopt,
      [state = dir.path() + "/" + name](std::string_view) -> base::Result<std::string> {
        TRY_STATUS(base::MkdirAll(state, 0700));
        return state;
      });
}

class VerifySyncTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = dir_.path() + "/proj"; }

  // A workspace of the local machine with two changed files and their signed symbols.
  data::VerifyWorkspaceSyncSnapshot localSnapshot(const data::VerifyWorkspaceRepo& repo) {
    data::VerifyWorkspace w;
    w.WorkspaceID = "run-1";
    w.AgentRunID = "run-1";
    w.WorktreePath = "/private/worktree";
    w.Passing = 2;
    EXPECT_TRUE(repo.UpsertWorkspace(root_, w));
    EXPECT_TRUE(repo.ApplyFileDelta(root_, "run-1",
                                    {{"src/a.go", "aa", false, ""}, {"src/b.go", "", true, ""}}));
    std::vector<data::VerifyWorkspaceSymbol> symbols;
    for (auto id : {"a.F", "a.G"}) {
      data::VerifyWorkspaceSymbol s;
      s.SymbolID = id;
      s.FilePath = "src/a.go";
      s.CodeHash = "c0de";
      s.State = "clean";
      s.Name = id;
      s.LineStart = 3;
      std::tie(s.Signature, s.Signer) = signer_.SignBase64(WorkspaceSymbolDigest("run-1", s));
      s.UpdatedAt = "2026-01-01T00:00:00Z";
      symbols.push_back(s);
    }
    auto files = repo.ListFiles(root_, "run-1").value();
    auto row = repo.GetWorkspace(root_, "run-1").value().first;
    std::tie(row.PatchHash, row.InventoryHash) = data::ComputeVerifyWorkspaceHashes(files, symbols);
    row.SyncState = "pending";
    row = repo.UpsertWorkspace(root_, row).value();
    return SignVerifyWorkspaceSnapshot(files, symbols, signer_, row);
  }

  // Through the wire form, as the back end hands it over.
  static data::VerifyWorkspaceSyncSnapshot roundTrip(const data::VerifyWorkspaceSyncSnapshot& s) {
    auto text = base::Marshal(data::ToJson(s));
    EXPECT_TRUE(text);
    auto back = data::DecodeVerifyWorkspaceSyncSnapshot(*text);
    EXPECT_TRUE(back) << back.error().message();
    return *back;
  }

  base::TempDir dir_;
  std::string root_;
  attest::Signer signer_ = signerOf(1);
};

TEST_F(VerifySyncTest, SnapshotAppliedElsewhereGivesTheSameRows) {
  auto poolA = poolIn(dir_, "a");
  auto poolB = poolIn(dir_, "b");
  data::VerifyWorkspaceRepo a(poolA), b(poolB);
  const auto snap = roundTrip(localSnapshot(a));
  EXPECT_EQ(snap.Workspace.WorktreePath, "");
  ASSERT_FALSE(snap.DetailsHash.empty());
  const std::set<std::string> trusted = {signer_.PublicHex()};
  ASSERT_TRUE(CheckVerifyWorkspaceSnapshot("run-1", snap, trusted));

  auto applied = b.ApplyServerSnapshot(root_, snap, 7);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE(applied->Applied);

  auto wa = a.GetWorkspace(root_, "run-1").value().first;
  auto wb = b.GetWorkspace(root_, "run-1").value().first;
  EXPECT_EQ(wb.SyncState, "confirmed");
  EXPECT_EQ(wb.ServerRevision, 7);
  wa.WorktreePath.clear();
  wa.SyncState = wb.SyncState;
  wa.ServerRevision = wb.ServerRevision;
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(a.ListFiles(root_, "run-1").value(), b.ListFiles(root_, "run-1").value());
  EXPECT_EQ(b.ListSymbols(root_, "run-1").value(), snap.Symbols);

  // The same generation with another inventory is a conflict on the receiving side.
  auto other = snap;
  other.Symbols[0].State = "failing";
  std::tie(other.Symbols[0].Signature, other.Symbols[0].Signer) =
      signer_.SignBase64(WorkspaceSymbolDigest("run-1", other.Symbols[0]));
  std::tie(other.Workspace.PatchHash, other.Workspace.InventoryHash) =
      data::ComputeVerifyWorkspaceHashes(other.Files, other.Symbols);
  other = SignVerifyWorkspaceSnapshot(other.Files, other.Symbols, signer_, other.Workspace);
  ASSERT_TRUE(CheckVerifyWorkspaceSnapshot("run-1", other, trusted));
  auto conflict = b.ApplyServerSnapshot(root_, other, 8);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "verify workspace server inventory conflict");
  EXPECT_EQ(b.GetWorkspace(root_, "run-1").value().first.SyncState, "conflicted");
  poolA->CloseAll();
  poolB->CloseAll();
}

TEST_F(VerifySyncTest, SnapshotChecksRefuseForgedOrAlteredSnapshots) {
  auto pool = poolIn(dir_, "a");
  data::VerifyWorkspaceRepo repo(pool);
  const auto good = localSnapshot(repo);
  const std::set<std::string> trusted = {signer_.PublicHex()};
  const auto stranger = signerOf(2);

  struct Case {
    std::string name, key;
    std::function<void(data::VerifyWorkspaceSyncSnapshot&)> edit;
    std::string want;
  } cases[] = {
      {"wrong key", "run-2", [](auto&) {}, "verify workspace snapshot identity is incomplete"},
      {"altered file", "run-1", [](auto& s) { s.Files[0].ContentHash = "bb"; },
       "verify workspace snapshot inventory mismatch"},
      {"altered counter", "run-1", [](auto& s) { s.Workspace.Failed = 9; },
       "verify workspace snapshot summary mismatch"},
      // Self-consistent, but signed by a key nobody configured.
      {"unknown signer", "run-1",
       [&](auto& s) { s = SignVerifyWorkspaceSnapshot(s.Files, s.Symbols, stranger, s.Workspace); },
       "verify workspace snapshot signature is invalid"},
      {"symbol signed by another key", "run-1",
       [&](auto& s) {
         std::tie(s.Symbols[1].Signature, s.Symbols[1].Signer) =
             stranger.SignBase64(WorkspaceSymbolDigest("run-1", s.Symbols[1]));
         std::tie(s.Workspace.PatchHash, s.Workspace.InventoryHash) =
             data::ComputeVerifyWorkspaceHashes(s.Files, s.Symbols);
         s = SignVerifyWorkspaceSnapshot(s.Files, s.Symbols, signer_, s.Workspace);
       },
       "verify workspace symbol proof is invalid: a.G"},
      {"altered details", "run-1", [](auto& s) { s.Symbols[0].LineStart = 4; },
       "verify workspace snapshot details mismatch"},
      {"bad details signature", "run-1", [](auto& s) { s.DetailsSignature = s.Signature; },
       "verify workspace snapshot details signature is invalid"},
  };
  for (const auto& c : cases) {
    auto s = good;
    c.edit(s);
    auto st = CheckVerifyWorkspaceSnapshot(c.key, s, trusted);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  pool->CloseAll();
}

TEST(PublishableVerifyWorkspaceSymbolsTest, OnlyTheSignersIntactProofsArePublished) {
  const auto own = signerOf(1);
  const auto other = signerOf(2);
  auto symbol = [](std::string id, const attest::Signer* by) {
    data::VerifyWorkspaceSymbol s;
    s.SymbolID = std::move(id);
    s.FilePath = "src/a.go";
    s.CodeHash = "c0de";
    s.State = "clean";
    if (by) std::tie(s.Signature, s.Signer) = by->SignBase64(WorkspaceSymbolDigest("run-1", s));
    return s;
  };
  auto tampered = symbol("tampered", &own);
  tampered.State = "failed";  // signed as "clean"
  auto otherRun = symbol("other-run", nullptr);
  std::tie(otherRun.Signature, otherRun.Signer) =
      own.SignBase64(WorkspaceSymbolDigest("run-2", otherRun));
  auto upper = symbol("upper", &own);
  upper.Signer = base::ToUpper(upper.Signer);
  const std::vector<data::VerifyWorkspaceSymbol> symbols = {symbol("own", &own),
                                                            symbol("other", &other),
                                                            symbol("unsigned", nullptr),
                                                            tampered,
                                                            otherRun,
                                                            upper,
                                                            symbol("own-2", &own)};
  auto ids = [](const std::vector<data::VerifyWorkspaceSymbol>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.SymbolID);
    return out;
  };

  struct Case {
    std::string name, key;
    std::vector<std::string> publishable, withheld;
  } cases[] = {
      {"own signer",
       own.PublicHex(),
       {"own", "upper", "own-2"},
       {"other", "unsigned", "tampered", "other-run"}},
      {"other signer",
       other.PublicHex(),
       {"other"},
       {"own", "unsigned", "tampered", "other-run", "upper", "own-2"}},
      {"empty signer key", "", {}, ids(symbols)},
  };
  for (const auto& c : cases) {
    auto [publishable, withheld] = PublishableVerifyWorkspaceSymbols("run-1", c.key, symbols);
    EXPECT_EQ(ids(publishable), c.publishable) << c.name;
    EXPECT_EQ(ids(withheld), c.withheld) << c.name;
  }
}

TEST_F(VerifySyncTest, ReceivedCacheRecordsNeedATrustedAttestation) {
  auto pool = poolIn(dir_, "a");
  data::VerifyWorkspaceRepo repo(pool);
  const auto stranger = signerOf(2);
  const std::set<std::string> trusted = {signer_.PublicHex()};
  auto record = [&](const attest::Signer& by, std::string payload) {
    data::VerifyCacheRecord r;
    r.Kind = "verdict";
    r.ContentHash = std::string(64, 'a');
    r.Payload = std::move(payload);
    r.PayloadHash = base::Sha256Hex(r.Payload);
    std::tie(r.Signature, r.Signer) = by.SignBase64(VerifyCacheDigest(r));
    return r;
  };
  const auto key = WireCacheKey("verdict", "", std::string(64, 'a'));
  EXPECT_EQ(key, "kx:ve:v2:" + std::string(64, 'a') + ":rules:verdict");

  auto tampered = record(signer_, "{}");
  tampered.Payload = "{ }";
  struct Case {
    std::string name;
    data::VerifyCacheRecord rec;
    std::string key, want;
  } cases[] = {
      {"other key", record(signer_, "{}"), "kx:other",
       "verify cache record identity is incomplete"},
      {"tampered payload", tampered, key, "verify cache record payload hash mismatch"},
      {"unknown signer", record(stranger, "{}"), key, "verify cache record signature is invalid"},
  };
  for (const auto& c : cases) {
    auto st = ApplyVerifyCacheRecord(repo, root_, c.key, c.rec, trusted);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
  ASSERT_TRUE(ApplyVerifyCacheRecord(repo, root_, key, record(signer_, "{}"), trusted));
  auto got = repo.GetCacheRecords(root_, "verdict", "", {std::string(64, 'a')}).value();
  ASSERT_EQ(got.Found.size(), 1u);
  EXPECT_EQ(got.Found.begin()->second.TrustState, "server");
  EXPECT_EQ(got.Found.begin()->second.SyncState, "confirmed");
  pool->CloseAll();
}

}  // namespace
}  // namespace tessivane::cloudsync
