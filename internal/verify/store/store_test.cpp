#include "internal/verify/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/stat.h>

#include <atomic>

#include "internal/base/files.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/temp_dir.h"
#include "internal/verify/attest/attest.h"
#include "internal/verify/cacheepoch/cacheepoch.h"

namespace tessivane::verify::store {
namespace {

const std::pair<int64_t, int64_t> kZeroCounts{0, 0};

Hash hashOf(uint8_t fill) {
  Hash h;
  h.bytes.fill(fill);
  return h;
}

Verdict verdict(uint8_t fill, std::string status, uint32_t verifier = 1) {
  Verdict v;
  v.NodeHash = hashOf(fill);
  v.Status = std::move(status);
  v.Verifier = verifier;
  v.Extractor = 1;
  RuleResult r;
  r.RuleID = "r1";
  r.Status = "pass";
  r.Confidence = 0.5;
  v.Rules.push_back(r);
  return v;
}

Extraction extraction(uint8_t fill, std::string intent, uint32_t extractor = 1) {
  Extraction e;
  e.CodeHash = hashOf(fill);
  e.Spec.Intent = std::move(intent);
  e.Spec.Inputs = std::vector<Param>{{.Name = "a", .Type = "int"}};
  e.Extractor = extractor;
  e.Calls.push_back({.Callee = "f", .Bounds = {"n"}});
  return e;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = data::DB::Open(dir_.path() + "/project.db");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    auto s = OpenSQLite(db_);
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    previous_ = SetDivergenceHook([this](std::string_view, std::string_view) { ++divergences_; });
  }
  void TearDown() override {
    SetDivergenceHook(previous_);
    db_->Close();
  }

  std::string text(std::string_view sql) {
    auto row = db_->QueryRow(sql);
    EXPECT_TRUE(row) << sql;
    return row ? row->Text(0) : "";
  }
  int64_t count(std::string_view sql) {
    auto row = db_->QueryRow(sql);
    EXPECT_TRUE(row) << sql;
    return row ? row->Int64(0) : -1;
  }
  RemoteWriter& remote() { return *dynamic_cast<RemoteWriter*>(store_.get()); }

  base::TempDir dir_;
  data::DBHandle db_;
  std::unique_ptr<Store> store_;
  DivergenceHook previous_;
  std::atomic<int> divergences_ = 0;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(StoreTest, VerdictsAreStoredWithoutRadiusAndTime) {
  auto v = verdict(1, "verified");
  v.BlastRadius = 4;
  v.UpdatedAt = 100;
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {v}));
  v.BlastRadius = 9;
  v.UpdatedAt = 200;
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {v}));
  EXPECT_EQ(divergences_, 0);
  EXPECT_EQ(text("SELECT trust_state || '/' || sync_state FROM verify_cache_records"),
            "local/pending");

  auto got = store_->GetVerdicts(ctx_, {hashOf(1), hashOf(2), hashOf(1), hashOf(2)});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Found.size(), 1u);
  EXPECT_EQ(got->Found[hashOf(1)].BlastRadius, 0);
  EXPECT_EQ(got->Found[hashOf(1)].UpdatedAt, 0);
  EXPECT_EQ(got->Found[hashOf(1)].Rules.size(), 1u);
  EXPECT_EQ(got->Missing, std::vector<Hash>{hashOf(2)});

  auto empty = store_->GetVerdicts(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Found.empty() && empty->Missing.empty());
}

TEST_F(StoreTest, SupersedeRules) {
  struct Case {
    std::string name;
    Verdict next;
    bool replaces;
  } cases[] = {
      {"same versions", verdict(1, "failing"), false},
      {"newer verifier", verdict(1, "failing", 2), true},
      {"older verifier", verdict(1, "other", 1), false},
  };
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {verdict(1, "verified")}));
  const auto created = text("SELECT created_at FROM verify_cache_records");
  std::string status = "verified";
  int wantDivergences = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->PutVerdicts(ctx_, {c.next})) << c.name;
    if (c.replaces)
      status = c.next.Status;
    else
      ++wantDivergences;
    auto got = store_->GetVerdicts(ctx_, {hashOf(1)});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Found[hashOf(1)].Status, status) << c.name;
    EXPECT_EQ(divergences_, wantDivergences) << c.name;
  }
  EXPECT_EQ(text("SELECT created_at FROM verify_cache_records"), created);

  // A stored payload that is not a verdict gives way to any different one.
  ASSERT_TRUE(db_->Exec("UPDATE verify_cache_records SET payload = 'junk'"));
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {verdict(1, "fixed")}));
  EXPECT_EQ(store_->GetVerdicts(ctx_, {hashOf(1)})->Found[hashOf(1)].Status, "fixed");

  ASSERT_TRUE(store_->PutExtractions(ctx_, {extraction(5, "a", 2)}));
  ASSERT_TRUE(store_->PutExtractions(ctx_, {extraction(5, "b", 3)}));
  ASSERT_TRUE(store_->PutExtractions(ctx_, {extraction(5, "c", 3)}));
  auto e = store_->GetExtractions(ctx_, {hashOf(5)});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Found[hashOf(5)].Spec.Intent, "b");
  EXPECT_EQ(e->Found[hashOf(5)].Calls[0].Bounds, std::vector<std::string>{"n"});
}

TEST_F(StoreTest, RemoteRecordsNeverDisplaceLocalOnes) {
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {verdict(1, "verified")}));
  ASSERT_TRUE(remote().PutRemoteVerdicts(ctx_, {verdict(1, "verified")}));
  ASSERT_TRUE(remote().PutRemoteVerdicts(ctx_, {verdict(1, "forged", 99)}));
  EXPECT_EQ(store_->GetVerdicts(ctx_, {hashOf(1)})->Found[hashOf(1)].Status, "verified");
  EXPECT_EQ(text("SELECT trust_state || '/' || sync_state FROM verify_cache_records"),
            "local/pending");
  ASSERT_TRUE(remote().PutRemoteBlobs(ctx_, "oracle", {{hashOf(3), "r"}}));
  EXPECT_EQ(text("SELECT trust_state || '/' || sync_state FROM verify_cache_records WHERE kind = "
                 "'blob:oracle'"),
            "remote/confirmed");
}

TEST_F(StoreTest, FailedBatchesStoreNothing) {
  ASSERT_TRUE(store_->PutBlobs(ctx_, "oracle", {{hashOf(1), "one"}}));
  auto conflict = store_->PutBlobs(ctx_, "oracle", {{hashOf(2), "two"}, {hashOf(1), "uno"}});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "store: immutable sqlite blob:oracle conflict for " + hashOf(1).Short());
  auto zero = store_->PutVerdicts(ctx_, {verdict(7, "a"), verdict(8, "b"), verdict(0, "c")});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "store: refusing verdict with zero hash key");
  EXPECT_EQ(count("SELECT COUNT(*) FROM verify_cache_records"), 1);

  auto side = store_->GetBlobs(ctx_, "judge", {hashOf(1)});
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error().message(), "store: unknown side bucket \"judge\"");

  ASSERT_TRUE(
      db_->Exec("INSERT INTO verify_cache_records (kind, content_hash, engine_version, "
                "payload, payload_hash) VALUES ('verdict', 'x', 'v9', 'p', 'h')"));
  auto counts = store_->Counts(ctx_);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, kZeroCounts);
}

TEST_F(StoreTest, LookupsSpanChunks) {
  std::vector<Verdict> list;
  std::vector<Hash> asked;
  for (int i = 0; i < 901; ++i) {
    Hash h = cacheepoch::MixWith(2, hashOf(static_cast<uint8_t>(i % 250 + 1)));
    h.bytes[0] = static_cast<uint8_t>(i >> 8);
    h.bytes[1] = static_cast<uint8_t>(i);
    asked.push_back(h);
    if (i % 2 == 0) {
      auto v = verdict(1, "ok");
      v.NodeHash = h;
      list.push_back(v);
    }
  }
  ASSERT_TRUE(store_->PutVerdicts(ctx_, list));
  auto got = store_->GetVerdicts(ctx_, asked);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Found.size(), 451u);
  ASSERT_EQ(got->Missing.size(), 450u);
  EXPECT_EQ(got->Missing.back(), asked[899]);
}

TEST_F(StoreTest, RecordsReadBackAsWritten) {
  auto e = extraction(9, "parse");
  e.Spec.Output = {.Type = "int", .Nullable = true, .ReturnsParam = "a"};
  e.Spec.ErrorModel = {.Kind = "returns", .Hops = 2, .Raises = {"E"}};
  e.Spec.Effects.value = "io,alloc";
  e.Spec.Contracts = std::vector<Contract>{
      {.ID = "c",
       .IOSamples = {{.ID = "s",
                      .Inputs = {base::OrderedJson::parse("[1,{\"k\":null}]")},
                      .ExpectedOutput = base::OrderedJson(3)}}}};
  e.Spec.Perf = {.Time = "O(n)", .Loops = std::vector<LoopFact>{{"n", 1}}, .ChainDepth = 4};
  e.Spec.Fields = {{.Owner = "T", .Name = "f", .Access = "read"}};
  e.Spec.Concurrency = {.Applies = true, .Sync = {"mu"}, .Awaits = 1};
  e.Spec.Arity = {.Known = true, .Min = 1, .Max = 2, .Unbounded = true};
  e.Spec.Confidence = 0.75;
  e.Alloc.EscapesHeap = false;
  e.Alloc.PointsTo = "heap";
  e.Hazards = {{.Kind = "div", .Span = Span{1, 2, 3, 4}}};
  e.CallSites = {{.Callee = "g",
                  .Line = 7,
                  .Args = {{"0", "param", ""}},
                  .Receiver = ReceiverFact{.Origin = "self", .Awaited = true}}};
  e.ReturnsCalls = {"g"};
  e.Async = true;
  auto v = verdict(9, "failing");
  v.Rules[0].SpanHint = Span{5, 6, 7, 8};
  ASSERT_TRUE(store_->PutExtractions(ctx_, {e}));
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {v}));
  auto ge = store_->GetExtractions(ctx_, {hashOf(9)});
  auto gv = store_->GetVerdicts(ctx_, {hashOf(9)});
  ASSERT_TRUE(ge && gv);
  EXPECT_EQ(base::Marshal(ToJson(ge->Found[hashOf(9)])).value(), base::Marshal(ToJson(e)).value());
  EXPECT_EQ(base::Marshal(ToJson(gv->Found[hashOf(9)])).value(), base::Marshal(ToJson(v)).value());
}

TEST(BoltStoreTest, LastWriteWinsAndTheMapGrows) {
  base::TempDir dir;
  const auto path = dir.path() + "/nested/verify.db";
  auto ctx = base::Context::Background();
  auto s = Open(path);
  ASSERT_TRUE(s) << s.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((*s)->Counts(ctx).value(), kZeroCounts);

  auto v = verdict(1, "verified");
  v.BlastRadius = 5;
  ASSERT_TRUE((*s)->PutVerdicts(ctx, {v}));
  v.Status = "failing";
  ASSERT_TRUE((*s)->PutVerdicts(ctx, {v}));
  auto got = (*s)->GetVerdicts(ctx, {hashOf(1)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Found[hashOf(1)].Status, "failing");
  EXPECT_EQ(got->Found[hashOf(1)].BlastRadius, 5);

  auto blobs = (*s)->GetBlobs(ctx, "oracle", {hashOf(2), hashOf(3)});
  ASSERT_TRUE(blobs);
  EXPECT_EQ(blobs->Missing.size(), 2u);
  // Larger than the initial map: the store grows it and retries.
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE((*s)->PutBlobs(ctx, "oracle", {{hashOf(2), big}}));
  EXPECT_EQ((*s)->GetBlobs(ctx, "oracle", {hashOf(2)})->Found[hashOf(2)], big);
  ASSERT_TRUE((*s)->Close());

  ASSERT_TRUE(ClearBoltCache(path));
  auto again = Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Counts(ctx).value(), kZeroCounts);
  EXPECT_EQ((*again)->GetBlobs(ctx, "oracle", {hashOf(2)})->Missing.size(), 1u);
  ASSERT_TRUE((*again)->Close());

  EXPECT_TRUE(ClearBoltCache(dir.path() + "/missing.db"));
  ASSERT_TRUE(base::Symlink(path, dir.path() + "/link.db"));
  for (const auto& bad : {dir.path() + "/link.db", dir.path() + "/nested"}) {
    auto st2 = ClearBoltCache(bad);
    ASSERT_FALSE(st2) << bad;
    EXPECT_EQ(st2.error().message(), "store: refusing unsafe cache path \"" + bad + "\"");
  }
}

class ImportTest : public StoreTest {
 protected:
  // A single-file cache with one extraction, one verdict and one blob.
  std::string legacyFile() {
    const auto path = dir_.path() + "/state/verify/verify.db";
    auto s = Open(path);
    EXPECT_TRUE(s);
    auto v = verdict(2, "verified");
    v.BlastRadius = 5;
    v.UpdatedAt = 1234;
    EXPECT_TRUE((*s)->PutVerdicts(ctx_, {v}));
    EXPECT_TRUE((*s)->PutExtractions(ctx_, {extraction(3, "x")}));
    EXPECT_TRUE((*s)->PutBlobs(ctx_, "oracle", {{hashOf(4), "judgment"}}));
    EXPECT_TRUE((*s)->Close());
    return path;
  }
  // Writes one raw entry with LMDB itself.
  static void rawPut(const std::string& path, const char* bucket, std::string key,
                     std::string value) {
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 8);
    ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0600), 0);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    ASSERT_EQ(mdb_dbi_open(txn, bucket, MDB_CREATE, &dbi), 0);
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }
};

TEST_F(ImportTest, ImportsOncePerFileVersion) {
  const auto path = legacyFile();
  auto first = ImportBoltCache(ctx_, db_, path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, 3);
  auto second = ImportBoltCache(ctx_, db_, path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(count("SELECT records FROM verify_cache_imports"), 3);

  auto got = store_->GetVerdicts(ctx_, {hashOf(2)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Found[hashOf(2)].BlastRadius, 0);
  EXPECT_EQ(got->Found[hashOf(2)].UpdatedAt, 0);
  EXPECT_EQ(store_->GetBlobs(ctx_, "oracle", {hashOf(4)})->Found[hashOf(4)], "judgment");

  // A changed file is read again; identical rows count but are not rewritten.
  const auto updated = text("SELECT updated_at FROM verify_cache_records WHERE kind = 'verdict'");
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  auto third = ImportBoltCache(ctx_, db_, path);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3);
  EXPECT_EQ(text("SELECT updated_at FROM verify_cache_records WHERE kind = 'verdict'"), updated);

  EXPECT_EQ(ImportBoltCache(ctx_, db_, dir_.path() + "/none.db").value(), 0);

  // While a store holds the file, the import gives up after its short wait.
  ASSERT_TRUE(db_->Exec("DELETE FROM verify_cache_imports"));
  auto held = Open(path);
  ASSERT_TRUE(held);
  auto busy = ImportBoltCache(ctx_, db_, path);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().message().starts_with("store: open legacy cache: "))
      << busy.error().message();
  ASSERT_TRUE((*held)->Close());
}

TEST_F(ImportTest, BadEntriesFailTheWholeImport) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
    std::string want;
  } cases[] = {
      {"short key",
       [](const std::string& p) { rawPut(p, "extractions", std::string(31, 'k'), "{}"); },
       "store: legacy extraction key has 31 bytes"},
      {"conflicting extraction",
       [this](const std::string&) {
         ASSERT_TRUE(store_->PutExtractions(ctx_, {extraction(3, "other", 9)}));
       },
       "store: immutable sqlite extraction conflict for " + hashOf(3).Short()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->Exec("DELETE FROM verify_cache_records"));
    const auto path = legacyFile();
    c.spoil(path);
    const auto before = count("SELECT COUNT(*) FROM verify_cache_records");
    auto got = ImportBoltCache(ctx_, db_, path);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM verify_cache_records"), before) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM verify_cache_imports"), 0) << c.name;
    ASSERT_TRUE(base::Remove(path));
  }
}

// A remote cache answering from a map, counting its calls.
class FakeRemote : public RemoteFetcher {
 public:
  std::map<std::string, RemoteRecord> Fetch(const base::Context&,
                                            const std::vector<std::string>& keys) override {
    ++calls;
    asked.insert(asked.end(), keys.begin(), keys.end());
    return answers;
  }
  std::map<std::string, RemoteRecord> answers;
  std::vector<std::string> asked;
  int calls = 0;
};

class RemoteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    attest::Seed seed;
    seed.fill(3);
    signer_ = attest::NewSignerFromSeed(seed).value();
  }
  RemoteRecord signedBy(const attest::Signer& s, std::string_view kind, const Hash& h,
                        std::string payload) {
    RemoteRecord r;
    r.Payload = std::move(payload);
    r.PayloadHash = base::Sha256Hex(r.Payload);
    std::tie(r.Signature, r.Signer) = s.SignBase64(
        attest::canonicalFields(attest::kVerifyCacheDomain, {kind, h.Hex(), "", r.PayloadHash}));
    return r;
  }
  std::string json(const Verdict& v) { return base::Marshal(ToJson(v)).value(); }
  attest::Signer signer_;
};

TEST_F(RemoteTest, MissesAreFilledOnlyByTrustedAnswers) {
  auto remote = std::make_shared<FakeRemote>();
  ASSERT_TRUE(store_->PutVerdicts(ctx_, {verdict(1, "local")}));
  auto wrapped = NewRemoteBacked(std::move(store_), remote, {signer_.PublicHex()});

  auto hit = wrapped->GetVerdicts(ctx_, {hashOf(1)});
  ASSERT_TRUE(hit);
  EXPECT_EQ(remote->calls, 0);

  attest::Seed other;
  other.fill(4);
  const auto stranger = attest::NewSignerFromSeed(other).value();
  auto tampered = signedBy(signer_, "verdict", hashOf(5), json(verdict(5, "x")));
  tampered.Payload = json(verdict(5, "y"));
  tampered.PayloadHash = base::Sha256Hex(tampered.Payload);
  remote->answers = {
      {remoteKey("verdict", hashOf(2)),
       signedBy(signer_, "verdict", hashOf(2), json(verdict(2, "remote")))},
      {remoteKey("verdict", hashOf(3)), signedBy(signer_, "verdict", hashOf(3), "not json")},
      {remoteKey("verdict", hashOf(4)),
       signedBy(stranger, "verdict", hashOf(4), json(verdict(4, "x")))},
      {remoteKey("verdict", hashOf(5)), tampered},
      {remoteKey("verdict", hashOf(6)),
       signedBy(signer_, "verdict", hashOf(6), json(verdict(7, "x")))},
      {remoteKey("verdict", hashOf(9)),
       signedBy(signer_, "verdict", hashOf(9), json(verdict(9, "x")))},
  };
  auto got = wrapped->GetVerdicts(
      ctx_, {hashOf(1), hashOf(2), hashOf(3), hashOf(4), hashOf(5), hashOf(6)});
  ASSERT_TRUE(got);
  EXPECT_EQ(remote->calls, 1);
  EXPECT_EQ(got->Found[hashOf(1)].Status, "local");
  EXPECT_EQ(got->Found[hashOf(2)].Status, "remote");
  EXPECT_EQ(got->Missing, (std::vector<Hash>{hashOf(3), hashOf(4), hashOf(5), hashOf(6)}));
  EXPECT_EQ(text("SELECT trust_state || '/' || sync_state FROM verify_cache_records WHERE "
                 "content_hash = '" +
                 hashOf(2).Hex() + "'"),
            "remote/confirmed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM verify_cache_records"), 2);

  remote->asked.clear();
  (void)wrapped->GetExtractions(ctx_, {hashOf(8)});
  EXPECT_EQ(remote->asked,
            std::vector<std::string>{"kx:ve:v2:" + hashOf(8).Hex() + ":spec:payload"});
}

TEST_F(RemoteTest, InnerStoreWithoutRemoteWriterStillAnswers) {
  base::TempDir dir;
  auto bolt = Open(dir.path() + "/verify.db");
  ASSERT_TRUE(bolt);
  auto remote = std::make_shared<FakeRemote>();
  remote->answers = {{remoteKey("blob:oracle", hashOf(2)),
                      signedBy(signer_, "blob:oracle", hashOf(2), "judgment")}};
  auto wrapped = NewRemoteBacked(std::move(*bolt), remote, {signer_.PublicHex()});
  auto got = wrapped->GetBlobs(ctx_, "oracle", {hashOf(2)});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Found[hashOf(2)], "judgment");
  auto again = wrapped->GetBlobs(ctx_, "oracle", {hashOf(2)});
  EXPECT_EQ(remote->calls, 2);  // nothing was written back
  ASSERT_TRUE(wrapped->Close());
}

}  // namespace
}  // namespace tessivane::verify::store
