#include "services/verify_signer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/process.h"
#include "internal/base/temp_dir.h"
#include "internal/cloudsync/verify_sync.h"
#include "internal/data/project_pool.h"
#include "internal/data/verify_workspace_repo.h"
#include "internal/paths/project_state.h"
#include "internal/verify/store/store.h"

namespace tessivane::services {
namespace {

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string fieldBytes(std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(s);
}

// The cache attestation statement, built here byte by byte rather than by the code under test.
std::string cacheDigest(const data::VerifyCacheRecord& r, std::string_view payload) {
  std::string msg("tessivane/verify-cache-attest/v1\0", 33);
  msg += fieldBytes(r.Kind) + fieldBytes(r.ContentHash) + fieldBytes(r.EngineVersion) +
         fieldBytes(base::Sha256Hex(payload));
  const auto d = base::Sha256(msg);
  return std::string(d.begin(), d.end());
}

// `openssl pkeyutl -verify` of a raw Ed25519 signature, with the public key that openssl itself
// derives from the seed.
bool opensslVerifies(const std::string& dir, const std::string& seed, const std::string& message,
                     const std::string& signature) {
  // PKCS#8 wrapping of a raw Ed25519 seed.
  const std::string pkcs8 =
      std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + seed;
  const auto priv = base::filepath::Join(dir, "priv.der");
  const auto pub = base::filepath::Join(dir, "pub.pem");
  const auto msg = base::filepath::Join(dir, "msg.bin");
  const auto sig = base::filepath::Join(dir, "sig.bin");
  EXPECT_TRUE(base::WriteFile(priv, pkcs8, 0600));
  EXPECT_TRUE(base::WriteFile(msg, message));
  EXPECT_TRUE(base::WriteFile(sig, signature));
  auto ctx = base::Context::Background();
  base::Command derive;
  derive.path = "openssl";
  derive.args = {"pkey", "-inform", "DER", "-in", priv, "-pubout", "-out", pub};
  auto d = base::Run(ctx, derive);
  EXPECT_TRUE(d && d->Success()) << (d ? d->err : d.error().message());
  base::Command verify;
  verify.path = "openssl";
  verify.args = {"pkeyutl", "-verify", "-pubin", "-inkey",   pub,
                 "-rawin",  "-in",     msg,      "-sigfile", sig};
  auto v = base::Run(ctx, verify);
  EXPECT_TRUE(v) << v.error().message();
  return v && v->Success();
}

TEST(VerifySignerTest, StoredVerdictIsAttestedByTheProjectKey) {
  base::TempDir tmp;
  base::FakeSystem sys;
  sys.env.Set("HOME", tmp.path());
  sys.env.Set("TESSIVANE_DATA_DIR", tmp.path() + "/data");
  const std::string root = tmp.path() + "/proj";
  ASSERT_TRUE(base::MkdirAll(root));
  auto stateDirs = [&sys](std::string_view r) { return paths::EnsureProjectStateDir(sys, r); };
  auto ctx = base::Context::Background();

  verify::Verdict v;
  v.NodeHash.bytes.fill(0x11);
  v.Status = "verified";
  v.Verifier = 3;
  {
    auto pool = data::NewProjectPool(std::nullopt, stateDirs);
    auto db = pool->DB(root);
    ASSERT_TRUE(db);
    auto store = verify::store::OpenSQLite(db);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->PutVerdicts(ctx, {v}));

    data::VerifyWorkspaceRepo repo(pool);
    auto pending = repo.ListPendingCacheRecordsAfter(root, "", "", 500);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].Kind, "verdict");
    EXPECT_EQ((*pending)[0].ContentHash, v.NodeHash.Hex());

    auto signer = projectSignerForRoot(sys, root);
    ASSERT_TRUE(signer);
    const auto state = paths::ProjectStateDir(sys, root).value();
    const auto keyFile = base::filepath::Join(state, "verify", "signing.key");
    EXPECT_EQ(base::ReadFile(keyFile).value_or("").size(), 32u);
    EXPECT_EQ(modeOf(keyFile), 0600u);
    EXPECT_EQ(modeOf(base::filepath::Dir(keyFile)), 0700u);

    auto rec = (*pending)[0];
    std::tie(rec.Signature, rec.Signer) = signer->SignBase64(cloudsync::VerifyCacheDigest(rec));
    ASSERT_TRUE(repo.AttestCacheRecords(root, {rec}));
    pool->CloseAll();
  }

  auto pool = data::NewProjectPool(std::nullopt, stateDirs);
  data::VerifyWorkspaceRepo repo(pool);
  auto got = repo.GetCacheRecords(root, "verdict", "", {v.NodeHash.Hex()});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Found.size(), 1u);
  const auto rec = got->Found.begin()->second;
  EXPECT_EQ(rec.SyncState, "pending");
  EXPECT_EQ(rec.TrustState, "local");

  const auto state = paths::ProjectStateDir(sys, root).value();
  const auto seed = base::ReadFile(base::filepath::Join(state, "verify", "signing.key")).value();
  const auto signature = base::Base64Decode(rec.Signature).value();
  EXPECT_TRUE(opensslVerifies(tmp.path(), seed, cacheDigest(rec, rec.Payload), signature));
  auto flipped = rec.Payload;
  flipped[flipped.size() / 2] ^= 1;
  EXPECT_FALSE(opensslVerifies(tmp.path(), seed, cacheDigest(rec, flipped), signature));
  // The same key comes back on the next use.
  EXPECT_EQ(projectSignerForRoot(sys, root)->PublicHex(), rec.Signer);
  pool->CloseAll();
}

TEST(VerifySignerTest, ConcurrentCreatorsAgreeAndBadSeedsGiveNone) {
  base::TempDir tmp;
  const auto path = tmp.path() + "/verify/signing.key";
  std::vector<std::string> keys(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto s = loadOrCreateSigner(path);
        keys[i] = s ? s->PublicHex() : "";
      });
    }
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  EXPECT_FALSE(keys[0].empty());
  auto leftovers = base::ReadDir(tmp.path() + "/verify");
  ASSERT_TRUE(leftovers);
  EXPECT_EQ(leftovers->size(), 1u);  // no temporary seed files stay behind

  const auto bad = tmp.path() + "/bad/signing.key";
  ASSERT_TRUE(base::MkdirAll(tmp.path() + "/bad", 0700));
  ASSERT_TRUE(base::WriteFile(bad, "short", 0600));
  EXPECT_FALSE(loadOrCreateSigner(bad));
}

}  // namespace
}  // namespace tessivane::services
