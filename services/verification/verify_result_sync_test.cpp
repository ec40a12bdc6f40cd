#include "services/verification/verify_result_sync.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/base/temp_dir.h"
#include "internal/data/project_pool.h"
#include "services/verification/verify_sync_test_support.h"
#include "services/verify_signer.h"

namespace tessivane::services {
namespace {

namespace attest = verify::attest;

using testing::RecordingEngine;
using testing::signerOf;

VerifyResultSync syncTo(std::shared_ptr<RecordingEngine> engine, std::string uid = "uid-1") {
  return {.engine = std::move(engine),
          .projectUIDForRoot = [uid](std::string_view) { return uid; }};
}

data::ContractCheck check(std::string id, std::string text = "") {
  data::ContractCheck c;
  c.ID = std::move(id);
  c.Text = std::move(text);
  return c;
}

data::VerifyFunction fn(std::string symbol, std::string state = "clean") {
  data::VerifyFunction f;
  f.ProjectRoot = "/proj";
  f.SymbolID = std::move(symbol);
  f.State = std::move(state);
  f.UpdatedAt = "2026-01-01T00:00:00Z";
  return f;
}

TEST(VerifyResultSync, MergeKeepsTheLastOperationInFirstSeenOrder) {
  data::ExtractedFileMutation a, b;
  a.Upserts = {check("X", "a"), check("Y")};
  b.DeleteIDs = {"X", ""};
  b.Upserts = {check("Z")};
  auto m = mergeBatchSync({a, b});
  EXPECT_EQ(m.DeletedIDs, std::vector<std::string>{"X"});
  ASSERT_EQ(m.Upserts.size(), 2u);
  EXPECT_EQ(m.Upserts[0].ID, "Y");
  EXPECT_EQ(m.Upserts[1].ID, "Z");

  auto reversed = mergeBatchSync({b, a});
  EXPECT_TRUE(reversed.DeletedIDs.empty());
  ASSERT_EQ(reversed.Upserts.size(), 3u);
  EXPECT_EQ(reversed.Upserts[0].ID, "X");  // first seen as a deletion in b
  EXPECT_EQ(reversed.Upserts[0].Text, "a");

  // Within one mutation: a check deleted and upserted stays, a symbol summarised and deleted
  // goes.
  data::ExtractedFileMutation one;
  one.DeleteIDs = {"R"};
  one.Upserts = {check("R", "new")};
  one.Functions = {fn("S"), fn("T"), fn("")};
  one.DeleteSymbolIDs = {"S"};
  auto same = mergeBatchSync({one});
  ASSERT_EQ(same.Upserts.size(), 1u);
  EXPECT_TRUE(same.DeletedIDs.empty());
  EXPECT_EQ(same.DeletedSymbolIDs, std::vector<std::string>{"S"});
  ASSERT_EQ(same.Functions.size(), 1u);
  EXPECT_EQ(same.Functions[0].SymbolID, "T");
}

TEST(VerifyResultSync, FunctionRowsAndDeletions) {
  auto engine = std::make_shared<RecordingEngine>();
  auto later = fn("pkg.A");
  later.UpdatedAt = "2026-02-02T00:00:00Z";
  later.ProjectRoot = "/elsewhere";
  EXPECT_EQ(verifyFunctionDedupeHash(later), verifyFunctionDedupeHash(fn("pkg.A")));
  EXPECT_NE(verifyFunctionDedupeHash(fn("pkg.A", "failed")), verifyFunctionDedupeHash(fn("pkg.A")));

  enqueueVerifyFunctionSync(syncTo(engine), "/proj", {fn("pkg.A"), fn(""), fn("pkg.B")},
                            {"pkg.C", ""});
  ASSERT_EQ(engine->batches.size(), 1u);
  const auto& items = engine->batches[0];
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Key, "pkg.A");
  EXPECT_EQ(items[1].Key, "pkg.B");
  EXPECT_EQ(items[2], (VerifySyncItem{.Domain = "syncitems",
                                      .ProjectUID = "uid-1",
                                      .Collection = "verify_functions",
                                      .Key = "pkg.C",
                                      .Op = "delete"}));
  EXPECT_EQ(items[0].Domain, "syncitems");
  EXPECT_EQ(items[0].Op, "upsert");
  auto payload = nlohmann::ordered_json::parse(items[0].Payload);
  EXPECT_EQ(payload["projectRoot"], "");
  EXPECT_EQ(payload["updatedAt"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(payload.size(), 25u);
  EXPECT_EQ(payload.begin().key(), "projectRoot");
  // The hash covers the row without root and update time.
  auto blank = fn("pkg.A");
  blank.ProjectRoot.clear();
  blank.UpdatedAt.clear();
  EXPECT_EQ(items[0].DedupeHash, base::Sha256Hex(base::Marshal(blank.ToJSON()).value()));
  EXPECT_EQ(items[0].DedupeHash.size(), 64u);

  // No engine, or no project identifier: nothing.
  enqueueVerifyFunctionSync(syncTo(engine, ""), "/proj", {fn("pkg.A")}, {});
  enqueueVerifyFunctionSync({}, "/proj", {fn("pkg.A")}, {});
  EXPECT_EQ(engine->batches.size(), 1u);
}

TEST(VerifyResultSync, WorkspaceSnapshotNeedsItsSignature) {
  auto engine = std::make_shared<RecordingEngine>();
  data::VerifyWorkspace w;
  w.WorkspaceID = "run-7";
  auto snap = cloudsync::SignVerifyWorkspaceSnapshot({}, {}, signerOf(3), w);
  auto unsigned_ = snap;
  unsigned_.Signature.clear();
  enqueueVerifyWorkspaceSync(syncTo(engine), "/proj", unsigned_);
  EXPECT_TRUE(engine->single.empty());
  enqueueVerifyWorkspaceSync(syncTo(engine, ""), "/proj", snap);
  EXPECT_TRUE(engine->single.empty());
  enqueueVerifyWorkspaceSync(syncTo(engine), "/proj", snap);
  ASSERT_EQ(engine->single.size(), 1u);
  const auto& item = engine->single[0];
  EXPECT_EQ(item.Collection, "verify_workspaces");
  EXPECT_EQ(item.Key, "run-7");
  EXPECT_EQ(item.Op, "upsert");
  auto payload = nlohmann::ordered_json::parse(item.Payload);
  EXPECT_EQ(payload["signature"], snap.Signature);
  EXPECT_EQ(payload["workspace"]["workspaceId"], "run-7");
}

std::string fieldBytes(std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
  return out + std::string(s);
}

// The cache attestation digest, built here byte by byte rather than by the code under test.
std::string cacheDigest(std::string_view kind, std::string_view hash, std::string_view version,
                        std::string_view payload) {
  std::string msg("tessivane/verify-cache-attest/v1\0", 33);
  msg += fieldBytes(kind) + fieldBytes(hash) + fieldBytes(version) +
         fieldBytes(base::Sha256Hex(payload));
  const auto d = base::Sha256(msg);
  return std::string(d.begin(), d.end());
}

// `openssl pkeyutl -verify -rawin` of an Ed25519 signature under a raw public key.
bool opensslVerifies(const std::string& dir, const std::string& publicHex,
                     const std::string& message, const std::string& signatureBase64) {
  std::string raw;
  for (size_t i = 0; i + 1 < publicHex.size(); i += 2) {
    raw.push_back(static_cast<char>(std::stoi(publicHex.substr(i, 2), nullptr, 16)));
  }
  // SubjectPublicKeyInfo of an Ed25519 key.
  const std::string spki =
      std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + raw;
  const auto pub = base::filepath::Join(dir, "pub.der");
  const auto msg = base::filepath::Join(dir, "msg.bin");
  const auto sig = base::filepath::Join(dir, "sig.bin");
  EXPECT_TRUE(base::WriteFile(pub, spki));
  EXPECT_TRUE(base::WriteFile(msg, message));
  EXPECT_TRUE(base::WriteFile(sig, base::Base64Decode(signatureBase64).value_or("")));
  base::Command verify;
  verify.path = "openssl";
  verify.args = {"pkeyutl", "-verify", "-pubin", "-keyform", "DER",      "-inkey",
                 pub,       "-rawin",  "-in",    msg,        "-sigfile", sig};
  auto v = base::Run(base::Context::Background(), verify);
  EXPECT_TRUE(v) << v.error().message();
  return v && v->Success();
}

class CacheSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.Join("proj");
    pool_ = data::NewProjectPool(
        std::nullopt, [state = dir_.Join("state")](std::string_view) -> base::Result<std::string> {
          TRY_STATUS(base::MkdirAll(state, 0700));
          return state;
        });
    repo_ = std::make_unique<data::VerifyWorkspaceRepo>(pool_);
  }
  void TearDown() override { pool_->CloseAll(); }

  data::VerifyCacheRecord record(std::string kind, std::string hash, std::string payload) {
    data::VerifyCacheRecord r;
    r.Kind = std::move(kind);
    r.ContentHash = std::move(hash);
    r.Payload = std::move(payload);
    r.PayloadHash = base::Sha256Hex(r.Payload);
    return r;
  }
  std::vector<data::VerifyCacheRecord> pending() {
    return repo_->ListPendingCacheRecordsAfter(root_, "", "", 2000).value();
  }

  base::TempDir dir_;
  std::string root_;
  data::ProjectPoolPtr pool_;
  std::unique_ptr<data::VerifyWorkspaceRepo> repo_;
  attest::Signer signer_ = signerOf(7);
};

TEST_F(CacheSyncTest, ItemsAttestRetireAndPush) {
  auto fresh = record("verdict", "aa01", "v-payload");
  auto ours = record("extraction", "aa02", "e-payload");
  std::tie(ours.Signature, ours.Signer) = signer_.SignBase64(cloudsync::VerifyCacheDigest(ours));
  auto theirs = record("blob:oracle", "aa03", "o-payload");
  std::tie(theirs.Signature, theirs.Signer) =
      signerOf(9).SignBase64(cloudsync::VerifyCacheDigest(theirs));
  auto odd = record("blob:judge", "aa04", "j-payload");
  ASSERT_TRUE(repo_->PutCacheRecords(root_, {fresh, theirs, odd}));
  // `ours` is not stored: re-attesting it would fail the page, so pushing it shows it was not.

  base::LogCapture log;
  auto items = verifyCacheItems(root_, "uid-1", *repo_, signer_, {fresh, ours, theirs, odd});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_NE(log.Text().find("verify cache sync skipped record reason=unmappable_kind "
                            "kind=blob:judge"),
            std::string::npos)
      << log.Text();

  EXPECT_EQ(items[0].Domain, "verify_cache");
  EXPECT_EQ(items[0].Collection, "verify_cache");
  EXPECT_EQ(items[0].ProjectUID, "uid-1");
  EXPECT_EQ(items[0].Op, "upsert");
  EXPECT_EQ(items[0].Key, "kx:ve:v2:aa01:rules:verdict");
  EXPECT_EQ(items[1].Key, "kx:ve:v2:aa02:spec:payload");
  EXPECT_EQ(items[2].Key, "kx:ve:v2:aa03:response:payload");
  EXPECT_TRUE(items[0].DedupeHash.empty());
  const std::string doc = items[0].Payload;
  EXPECT_TRUE(doc.starts_with(R"({"kind":"verdict","contentHash":"aa01","engineVersion":"",)"
                              R"("payload":")" +
                              base::Base64Encode("v-payload") + R"(","payloadHash":")"))
      << doc;
  auto j = nlohmann::json::parse(doc);
  EXPECT_FALSE(j.contains("sourceCode"));
  EXPECT_EQ(j["signer"], signer_.PublicHex());
  EXPECT_EQ(j["signature"].get<std::string>().size(), 88u);

  // The stored records now carry the project key's attestation; the odd one is retired.
  auto left = pending();
  ASSERT_EQ(left.size(), 2u);
  for (const auto& r : left) EXPECT_EQ(r.Signer, signer_.PublicHex()) << r.Kind;
  auto retired = repo_->GetCacheRecords(root_, "blob:judge", "", {"aa04"}).value();
  ASSERT_EQ(retired.Found.size(), 1u);
  EXPECT_EQ(retired.Found.begin()->second.SyncState, "local_only");

  // The attestation verifies with OpenSSL's own Ed25519.
  const auto& stored = left[0];
  EXPECT_TRUE(opensslVerifies(
      dir_.path(), stored.Signer,
      cacheDigest(stored.Kind, stored.ContentHash, stored.EngineVersion, stored.Payload),
      stored.Signature));
  EXPECT_FALSE(opensslVerifies(dir_.path(), stored.Signer,
                               cacheDigest(stored.Kind, stored.ContentHash, "v3", stored.Payload),
                               stored.Signature));

  // A record that cannot be re-attested (not stored) fails its whole page.
  auto ghost = record("verdict", "aa05", "g");
  EXPECT_TRUE(verifyCacheItems(root_, "uid-1", *repo_, signer_, {fresh, ghost}).empty());
}

TEST_F(CacheSyncTest, PendingRecordsArePagedAndEveryOutcomeLogged) {
  std::vector<data::VerifyCacheRecord> records;
  for (int i = 0; i < 1200; ++i) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "h%04d", i);
    records.push_back(record("verdict", hash, "p" + std::to_string(i)));
  }
  ASSERT_TRUE(repo_->PutCacheRecords(root_, records));
  auto engine = std::make_shared<RecordingEngine>();
  auto sync = syncTo(engine);
  {
    base::LogCapture log;
    enqueuePendingVerifyCacheSync(sync, root_, repo_.get(), signer_);
    ASSERT_EQ(engine->batches.size(), 3u);
    EXPECT_EQ(engine->batches[0].size(), 500u);
    EXPECT_EQ(engine->batches[1].size(), 500u);
    EXPECT_EQ(engine->batches[2].size(), 200u);
    EXPECT_EQ(engine->batches[1].front().Key, "kx:ve:v2:h0500:rules:verdict");
    EXPECT_NE(log.Text().find("verify cache sync enqueued root=" + root_ + " records=1200"),
              std::string::npos)
        << log.Text();
  }

  // The skips, in the order they are checked.
  const std::string signingKey = dir_.Join("verify/signing.key");
  ASSERT_TRUE(base::MkdirAll(dir_.Join("verify"), 0700));
  ASSERT_TRUE(base::WriteFile(signingKey, std::string(31, 'k'), 0600));
  auto damaged = loadOrCreateSigner(signingKey);
  EXPECT_FALSE(damaged);
  EXPECT_EQ(base::ReadFile(signingKey).value().size(), 31u);  // never replaced

  struct Case {
    VerifyResultSync sync;
    const data::VerifyWorkspaceRepo* repo;
    std::optional<attest::Signer> signer;
    std::string reason;
  };
  data::VerifyWorkspaceRepo noDatabase(data::NewProjectPool(
      std::nullopt,
      [](std::string_view) -> base::Result<std::string> { return base::Fail("no state folder"); }));
  const Case cases[] = {
      {{}, repo_.get(), signer_, "sync_engine_unwired"},
      {sync, nullptr, signer_, "workspace_repo_unavailable"},
      {sync, repo_.get(), damaged, "attestation_signer_unavailable"},
      {syncTo(engine, ""), repo_.get(), signer_, "project_uid_unresolved"},
  };
  for (const auto& c : cases) {
    base::LogCapture log;
    const size_t before = engine->batches.size();
    enqueuePendingVerifyCacheSync(c.sync, root_, c.repo, c.signer);
    EXPECT_EQ(engine->batches.size(), before);
    EXPECT_NE(log.Text().find("verify cache sync skipped reason=" + c.reason), std::string::npos)
        << c.reason << ": " << log.Text();
  }
  base::LogCapture log;
  enqueuePendingVerifyCacheSync(sync, "/no/such/root", &noDatabase, signer_);
  EXPECT_NE(log.Text().find("verify cache sync skipped reason=no_pending_records"),
            std::string::npos)
      << log.Text();
}

TEST(VerifyResultSync, SchedulerCollapsesRequestsWhileRunning) {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  bool release = false;
  auto sched = verifyCacheSyncScheduler::New([&](const std::string&) {
    std::unique_lock lk(mu);
    ++runs;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  sched->start("/r");
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return runs == 1; });
  }
  for (int i = 0; i < 3; ++i) sched->start("/r");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  while (sched->running("/r")) std::this_thread::yield();
  EXPECT_EQ(runs, 2);

  // Requests go through the throttle, which `stop` stops.
  std::vector<std::string> requested;
  bool stopped = false;
  sched->setThrottle({.request = [&](const std::string& r) { requested.push_back(r); },
                      .stop = [&] { stopped = true; }});
  sched->request("/q");
  sched->stop();
  EXPECT_EQ(requested, std::vector<std::string>{"/q"});
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(sched->running("/q"));
}

TEST(VerifyResultSync, FetchPassesOnlyAttestedRecords) {
  const auto trusted = signerOf(1);
  // A record as the back end answers a lookup: shared kind, resolved version, the attestation the
  // pushing machine made over its local record.
  auto lookedUp = [](const attest::Signer& by, std::string localKind, std::string sharedKind,
                     std::string hash, std::string payload) {
    data::VerifyCacheRecord local{.Kind = localKind,
                                  .ContentHash = hash,
                                  .Payload = payload,
                                  .PayloadHash = base::Sha256Hex(payload)};
    auto [sig, signer] = by.SignBase64(cloudsync::VerifyCacheDigest(local));
    return cloudsync::VerifyCacheDoc{.Kind = sharedKind,
                                     .ContentHash = hash,
                                     .EngineVersion = "v2",
                                     .Payload = payload,
                                     .PayloadHash = local.PayloadHash,
                                     .Signature = sig,
                                     .Signer = signer};
  };
  auto engine = std::make_shared<RecordingEngine>();
  auto good = lookedUp(trusted, "extraction", "spec", "b1", "spec-1");
  auto verdict = lookedUp(trusted, "verdict", "verdict", "b2", "verdict-2");
  auto tampered = lookedUp(trusted, "verdict", "verdict", "b3", "verdict-3");
  tampered.Payload = "forged";
  auto rehashed = tampered;
  rehashed.PayloadHash = base::Sha256Hex("forged");  // hash fits, signature does not
  auto stranger = lookedUp(signerOf(2), "verdict", "verdict", "b4", "verdict-4");
  auto unkeyed = lookedUp(trusted, "extraction", "extraction", "b5", "x");
  engine->docs = {good, verdict, tampered, rehashed, stranger, unkeyed};

  cloudVerifyFetcher fetcher(engine, {base::ToUpper(trusted.PublicHex())});
  const std::vector<std::string> keys = {"kx:ve:v2:b1:spec:payload"};
  auto got = fetcher.Fetch(base::Context::Background(), keys);
  EXPECT_EQ(engine->asked, keys);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["kx:ve:v2:b1:spec:payload"].Payload, "spec-1");
  EXPECT_EQ(got["kx:ve:v2:b2:rules:verdict"].Payload, "verdict-2");

  cloudVerifyFetcher unwired(nullptr, {trusted.PublicHex()});
  EXPECT_TRUE(unwired.Fetch(base::Context::Background(), keys).empty());
}

TEST(VerifyResultSync, Stamp) {
  auto s = NewVerificationStamp("verifier-m");
  EXPECT_EQ(base::Marshal(ToJson(s)).value(),
            R"({"extractorVersion":17,"verifierVersion":3,"modelId":"verifier-m",)"
            R"("promptVersion":45,"judgmentResponseVersion":6,"cacheEpoch":2})");
}

}  // namespace
}  // namespace tessivane::services
