#include "internal/verify/store/sqlite_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/base/hash.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/verify/store/records_json.h"
#include "internal/verify/store/store.h"

namespace tessivane::verify::store {

using base::Result;
using base::Status;

namespace {

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
DivergenceHook& hookSlot() {
  static DivergenceHook hook = [](std::string_view kind, std::string_view hash) {
    base::Log("").Info("verify store: kept first writer on payload divergence",
                       {{"kind", kind}, {"hash", hash}});
  };
  return hook;
}

void divergence(std::string_view kind, std::string_view hash) {
  DivergenceHook hook;
  {
    std::lock_guard lk(hookMu());
    hook = hookSlot();
  }
  if (hook) hook(kind, hash);
}

std::string nowNano() {
  return base::FormatRFC3339Nano(std::chrono::system_clock::now());
}

Status ctxErr(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  return base::Ok();
}

constexpr size_t kChunk = 900;

class SqliteStore;

template <typename T>
bool supersedes(const std::string& stored, const T& next);

template <>
bool supersedes<Verdict>(const std::string& stored, const Verdict& next) {
  Verdict old;
  if (!detail::decodeRecord(stored, old)) return true;
  return old.Verifier < next.Verifier || old.Extractor < next.Extractor;
}

template <>
bool supersedes<Extraction>(const std::string& stored, const Extraction& next) {
  Extraction old;
  if (!detail::decodeRecord(stored, old)) return true;
  return old.Extractor < next.Extractor;
}

class SqliteStore final : public Store, public RemoteWriter {
 public:
  explicit SqliteStore(data::DBHandle db) : db_(std::move(db)) {}

  Status Close() override { return base::Ok(); }

  Result<std::pair<int64_t, int64_t>> Counts(const base::Context& ctx) override {
    TRY_STATUS(ctxErr(ctx));
    ASSIGN_OR_RETURN(auto v, db_->QueryRow("SELECT COUNT(*) FROM verify_cache_records WHERE "
                                           "kind='verdict' AND engine_version=''"));
    ASSIGN_OR_RETURN(auto e, db_->QueryRow("SELECT COUNT(*) FROM verify_cache_records WHERE "
                                           "kind='extraction' AND engine_version=''"));
    return std::pair{v.Int64(0), e.Int64(0)};
  }

  Result<Lookup<std::string>> GetBlobs(const base::Context& ctx, std::string_view side,
                                       const std::vector<Hash>& hashes) override {
    TRY_STATUS(sideBucket(side));
    return detail::sqliteGetPayloads(ctx, db_, "blob:" + std::string(side), hashes);
  }

  Result<Lookup<Extraction>> GetExtractions(const base::Context& ctx,
                                            const std::vector<Hash>& hashes) override {
    return getBatch<Extraction>(ctx, "extraction", hashes);
  }

  Result<Lookup<Verdict>> GetVerdicts(const base::Context& ctx,
                                      const std::vector<Hash>& hashes) override {
    return getBatch<Verdict>(ctx, "verdict", hashes);
  }

  Status PutBlobs(const base::Context& ctx, std::string_view side, const Blobs& blobs) override {
    return putBlobs(ctx, side, blobs, false);
  }
  Status PutRemoteBlobs(const base::Context& ctx, std::string_view side,
                        const Blobs& blobs) override {
    return putBlobs(ctx, side, blobs, true);
  }
  Status PutExtractions(const base::Context& ctx, const std::vector<Extraction>& list) override {
    return putBatch(ctx, "extraction", list, false);
  }
  Status PutRemoteExtractions(const base::Context& ctx,
                              const std::vector<Extraction>& list) override {
    return putBatch(ctx, "extraction", list, true);
  }
  Status PutVerdicts(const base::Context& ctx, const std::vector<Verdict>& list) override {
    return putBatch(ctx, "verdict", normalized(list), false);
  }
  Status PutRemoteVerdicts(const base::Context& ctx, const std::vector<Verdict>& list) override {
    return putBatch(ctx, "verdict", normalized(list), true);
  }

 private:
  static std::vector<Verdict> normalized(std::vector<Verdict> list) {
    for (auto& v : list) {
      v.BlastRadius = 0;
      v.UpdatedAt = 0;
    }
    return list;
  }

  template <typename T>
  Result<Lookup<T>> getBatch(const base::Context& ctx, std::string_view kind,
                             const std::vector<Hash>& hashes) {
    ASSIGN_OR_RETURN(auto raw, detail::sqliteGetPayloads(ctx, db_, kind, hashes));
    Lookup<T> out;
    out.Missing = std::move(raw.Missing);
    for (auto& [h, payload] : raw.Found) {
      T v;
      if (auto st = detail::decodeRecord(payload, v); !st) {
        return base::Fail(
            base::Wrap(st.error(), fmt::format("store: decode sqlite {} {}", kind, h.Short())));
      }
      out.Found.emplace(h, std::move(v));
    }
    return out;
  }

  template <typename T>
  Status putBatch(const base::Context& ctx, std::string_view kind, const std::vector<T>& list,
                  bool remote) {
    if (list.empty()) return base::Ok();
    TRY_STATUS(ctxErr(ctx));
    ASSIGN_OR_RETURN(auto tx, db_->Begin());
    for (const auto& rec : list) {
      const Hash key = keyOf(rec);
      if (key.IsZero())
        return base::Fail(fmt::format("store: refusing {} with zero hash key", kind));
      auto payload = detail::encodeRecord(rec);
      if (!payload) {
        return base::Fail(base::Wrap(payload.error(),
                                     fmt::format("store: encode sqlite {} {}", kind, key.Short())));
      }
      detail::SupersedeFunc rule = [&rec](const std::string& stored) -> Result<bool> {
        return supersedes<T>(stored, rec);
      };
      TRY_STATUS(detail::sqlitePutImmutable(tx, kind, *payload, remote, &rule, key));
    }
    return tx.Commit();
  }

  static Hash keyOf(const Verdict& v) { return v.NodeHash; }
  static Hash keyOf(const Extraction& e) { return e.CodeHash; }

  Status putBlobs(const base::Context& ctx, std::string_view side, const Blobs& blobs,
                  bool remote) {
    TRY_STATUS(sideBucket(side));
    if (blobs.empty()) return base::Ok();
    TRY_STATUS(ctxErr(ctx));
    ASSIGN_OR_RETURN(auto tx, db_->Begin());
    const std::string kind = "blob:" + std::string(side);
    // std::map iterates its keys in ascending byte order.
    for (const auto& [key, bytes] : blobs) {
      if (key.IsZero()) return base::Fail("store: refusing blob with zero hash key");
      TRY_STATUS(detail::sqlitePutImmutable(tx, kind, bytes, remote, nullptr, key));
    }
    return tx.Commit();
  }

  data::DBHandle db_;
};

}  // namespace

namespace detail {

const char* const kCreateSQL = R"sql(
CREATE TABLE IF NOT EXISTS verify_cache_records (
    kind TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    engine_version TEXT NOT NULL DEFAULT '',
    payload BLOB NOT NULL,
    payload_hash TEXT NOT NULL,
    trust_state TEXT NOT NULL DEFAULT 'local',
    signature TEXT NOT NULL DEFAULT '',
    signer TEXT NOT NULL DEFAULT '',
    sync_state TEXT NOT NULL DEFAULT 'pending',
    created_at TEXT NOT NULL DEFAULT '',
    updated_at TEXT NOT NULL DEFAULT '',
    PRIMARY KEY (kind, content_hash, engine_version)
);
CREATE TABLE IF NOT EXISTS verify_cache_imports (
    source_path TEXT PRIMARY KEY,
    source_size INTEGER NOT NULL DEFAULT 0,
    source_mtime_ns INTEGER NOT NULL DEFAULT 0,
    records INTEGER NOT NULL DEFAULT 0,
    imported_at TEXT NOT NULL DEFAULT ''
);
)sql";

Result<Lookup<std::string>> sqliteGetPayloads(const base::Context& ctx, const data::DBHandle& db,
                                              std::string_view kind,
                                              const std::vector<Hash>& hashes) {
  Lookup<std::string> out;
  if (hashes.empty()) return out;
  TRY_STATUS(ctxErr(ctx));
  std::vector<Hash> distinct;
  std::map<std::string, Hash> byHex;
  for (const auto& h : hashes) {
    if (byHex.emplace(h.Hex(), h).second) distinct.push_back(h);
  }
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  for (size_t start = 0; start < distinct.size(); start += kChunk) {
    const size_t end = std::min(distinct.size(), start + kChunk);
    std::string sql =
        "SELECT content_hash, payload FROM verify_cache_records WHERE kind = ? AND "
        "engine_version = '' AND content_hash IN (?";
    data::SqlArgs args{std::string(kind), distinct[start].Hex()};
    for (size_t i = start + 1; i < end; ++i) {
      sql += ", ?";
      args.push_back(distinct[i].Hex());
    }
    sql += ")";
    ASSIGN_OR_RETURN(auto rows, tx.QueryArgs(sql, args));
    for (;;) {
      ASSIGN_OR_RETURN(bool has, rows.Next());
      if (!has) break;
      auto it = byHex.find(rows.Text(0));
      if (it != byHex.end()) out.Found[it->second] = rows.Bytes(1);
    }
  }
  for (const auto& h : distinct) {
    if (!out.Found.contains(h)) out.Missing.push_back(h);
  }
  return out;
}

Status sqlitePutImmutable(data::Tx& tx, std::string_view kind, const std::string& payload,
                          bool remote, const SupersedeFunc* rule, const Hash& key) {
  const std::string hex = key.Hex();
  const std::string payloadHash = base::Sha256Hex(payload);
  const char* trust = remote ? "remote" : "local";
  const char* sync = remote ? "confirmed" : "pending";
  auto row = tx.QueryRow(
      "SELECT payload, payload_hash FROM verify_cache_records WHERE kind = ? AND content_hash = ? "
      "AND engine_version = ''",
      kind, hex);
  if (!row) {
    if (!base::Is(row.error(), base::ErrNoRows())) return base::Fail(row.error());
    const std::string now = nowNano();
    auto st = tx.Exec(
        "INSERT INTO verify_cache_records (kind, content_hash, engine_version, payload, "
        "payload_hash, trust_state, sync_state, created_at, updated_at) VALUES (?, ?, '', ?, ?, "
        "?, ?, ?, ?)",
        kind, hex, data::SqlBlob{payload}, payloadHash, trust, sync, now, now);
    if (!st) {
      return base::Fail(
          base::Wrap(st.error(), fmt::format("store: insert sqlite {} {}", kind, key.Short())));
    }
    return base::Ok();
  }
  const std::string stored = row->Bytes(0);
  if (stored == payload && row->Text(1) == payloadHash) return base::Ok();
  if (remote) {
    // A record from the remote cache never displaces what this machine already holds.
    divergence(kind, key.Short());
    return base::Ok();
  }
  if (!rule) {
    return base::Fail(fmt::format("store: immutable sqlite {} conflict for {}", kind, key.Short()));
  }
  ASSIGN_OR_RETURN(bool replace, (*rule)(stored));
  if (!replace) {
    divergence(kind, key.Short());
    return base::Ok();
  }
  auto st = tx.Exec(
      "UPDATE verify_cache_records SET payload = ?, payload_hash = ?, trust_state = ?, "
      "sync_state = ?, updated_at = ? WHERE kind = ? AND content_hash = ? AND engine_version = ''",
      data::SqlBlob{payload}, payloadHash, trust, sync, nowNano(), kind, hex);
  if (!st) {
    return base::Fail(
        base::Wrap(st.error(), fmt::format("store: supersede sqlite {} {}", kind, key.Short())));
  }
  return base::Ok();
}

}  // namespace detail

Result<std::string> sideBucket(std::string_view side) {
  if (side == "oracle") return std::string("oracle");
  return base::Fail(fmt::format("store: unknown side bucket {}", base::Quote(side)));
}

DivergenceHook SetDivergenceHook(DivergenceHook hook) {
  std::lock_guard lk(hookMu());
  return std::exchange(hookSlot(), std::move(hook));
}

Result<std::unique_ptr<Store>> OpenSQLite(const data::DBHandle& db) {
  if (!db) return base::Fail("store: sqlite database is required");
  if (auto st = db->ExecScript(detail::kCreateSQL); !st) {
    return base::Fail(base::Wrap(st.error(), "store: initialize sqlite cache"));
  }
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(db));
}

}  // namespace tessivane::verify::store
