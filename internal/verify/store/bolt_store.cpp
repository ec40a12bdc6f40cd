// The single-file store: one LMDB file with one named database per bucket. LMDB's own lock file
// is not used (MDB_NOLOCK); instead the data file carries an advisory lock of ours: exclusive
// while a store or a clear has it open, shared while an import reads it. Within one store a
// reader-writer mutex keeps readers apart from the writer, as MDB_NOLOCK requires.
#include <fcntl.h>
#include <fmt/format.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "internal/base/filepath.h"
#include "internal/base/files.h"
#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/verify/store/records_json.h"
#include "internal/verify/store/sqlite_store.h"
#include "internal/verify/store/store.h"

namespace tessivane::verify::store {

using base::Result;
using base::Status;

namespace {

constexpr size_t kInitialMapSize = size_t{1} << 20;
constexpr const char* kFixedBuckets[] = {"extractions", "verdicts", "specs"};
constexpr const char* kSideBuckets[] = {"oracle"};

base::Error mdbError(int rc) {
  return base::Error(mdb_strerror(rc));
}

Status ctxErr(const base::Context& ctx) {
  if (auto e = ctx.Err()) return base::Fail(*e);
  return base::Ok();
}

// The advisory lock on the data file. `wait` < 0 waits without limit.
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& path, bool exclusive, bool create,
                                  std::chrono::milliseconds wait) {
    int flags = O_CLOEXEC | (exclusive ? O_RDWR : O_RDONLY) | (create ? O_CREAT : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    FileLock lock(fd);
    const int op = exclusive ? LOCK_EX : LOCK_SH;
    if (wait.count() < 0) {
      while (::flock(fd, op) != 0) {
        if (errno != EINTR) return base::Fail(base::PathError("lock", path, errno));
      }
      return lock;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (::flock(fd, op | LOCK_NB) == 0) return lock;
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return base::Fail(base::PathError("lock", path, errno));
      }
      if (std::chrono::steady_clock::now() >= deadline) return base::Fail("timeout");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// One LMDB environment over a single file.
class Env {
 public:
  static Result<std::unique_ptr<Env>> Open(const std::string& path, bool readOnly) {
    auto env = std::unique_ptr<Env>(new Env());
    int rc = mdb_env_create(&env->env_);
    if (rc == 0) rc = mdb_env_set_maxdbs(env->env_, 16);
    if (rc == 0 && !readOnly) rc = mdb_env_set_mapsize(env->env_, kInitialMapSize);
    unsigned flags = MDB_NOSUBDIR | MDB_NOLOCK | (readOnly ? MDB_RDONLY : 0);
    if (rc == 0) rc = mdb_env_open(env->env_, path.c_str(), flags, 0600);
    if (rc != 0) return base::Fail(mdbError(rc));
    return env;
  }
  ~Env() {
    if (env_) mdb_env_close(env_);
  }
  MDB_env* get() const { return env_; }

  // Runs `fn` in one write transaction; a full map is doubled and the transaction run again.
  Status Update(const std::function<Status(MDB_txn*)>& fn) {
    for (;;) {
      MDB_txn* txn = nullptr;
      int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
      if (rc != 0) return base::Fail(mdbError(rc));
      Status st = fn(txn);
      if (!st) {
        mdb_txn_abort(txn);
        if (!mapFull_) return st;
      } else {
        rc = mdb_txn_commit(txn);
        if (rc == 0) return base::Ok();
        if (rc != MDB_MAP_FULL) return base::Fail(mdbError(rc));
      }
      mapFull_ = false;
      MDB_envinfo info;
      mdb_env_info(env_, &info);
      rc = mdb_env_set_mapsize(env_, info.me_mapsize * 2);
      if (rc != 0) return base::Fail(mdbError(rc));
    }
  }
  // A put that notes a full map so Update can grow it.
  int Put(MDB_txn* txn, MDB_dbi dbi, const Hash& key, std::string_view value) {
    MDB_val k{key.bytes.size(), const_cast<uint8_t*>(key.bytes.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    int rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc == MDB_MAP_FULL) mapFull_ = true;
    return rc;
  }

  Status View(const std::function<Status(MDB_txn*)>& fn) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) return base::Fail(mdbError(rc));
    Status st = fn(txn);
    mdb_txn_abort(txn);
    return st;
  }

 private:
  Env() = default;
  MDB_env* env_ = nullptr;
  bool mapFull_ = false;
};

// The named database of a bucket; MDB_NOTFOUND when missing and not created.
int openBucket(MDB_txn* txn, const char* name, bool create, MDB_dbi* dbi) {
  return mdb_dbi_open(txn, name, create ? MDB_CREATE : 0, dbi);
}

class BoltStore final : public Store {
 public:
  BoltStore(FileLock lock, std::unique_ptr<Env> env)
      : lock_(std::move(lock)), env_(std::move(env)) {}

  Status Close() override {
    std::unique_lock lk(mu_);
    env_.reset();
    lock_.reset();  // after the environment: the file is free once nothing of ours uses it
    return base::Ok();
  }

  Result<std::pair<int64_t, int64_t>> Counts(const base::Context& ctx) override {
    TRY_STATUS(ctxErr(ctx));
    std::shared_lock lk(mu_);
    TRY_STATUS(open());
    int64_t counts[2] = {0, 0};
    auto st = env_->View([&](MDB_txn* txn) -> Status {
      const char* names[2] = {"verdicts", "extractions"};
      for (int i = 0; i < 2; ++i) {
        MDB_dbi dbi;
        MDB_stat stat;
        int rc = openBucket(txn, names[i], false, &dbi);
        if (rc == 0) rc = mdb_stat(txn, dbi, &stat);
        if (rc != 0) return base::Fail(mdbError(rc));
        counts[i] = static_cast<int64_t>(stat.ms_entries);
      }
      return base::Ok();
    });
    if (!st) return base::Fail(base::Wrap(st.error(), "store: counts"));
    return std::pair{counts[0], counts[1]};
  }

  Result<Lookup<std::string>> GetBlobs(const base::Context& ctx, std::string_view side,
                                       const std::vector<Hash>& hashes) override {
    ASSIGN_OR_RETURN(auto bucket, sideBucket(side));
    if (hashes.empty()) return Lookup<std::string>{};
    TRY_STATUS(ctxErr(ctx));
    std::shared_lock lk(mu_);
    TRY_STATUS(open());
    return getRaw(bucket, hashes);
  }

  Result<Lookup<Extraction>> GetExtractions(const base::Context& ctx,
                                            const std::vector<Hash>& hashes) override {
    return getBatch<Extraction>(ctx, "extractions", "extraction", hashes);
  }
  Result<Lookup<Verdict>> GetVerdicts(const base::Context& ctx,
                                      const std::vector<Hash>& hashes) override {
    return getBatch<Verdict>(ctx, "verdicts", "verdict", hashes);
  }

  Status PutBlobs(const base::Context& ctx, std::string_view side, const Blobs& blobs) override {
    ASSIGN_OR_RETURN(auto bucket, sideBucket(side));
    if (blobs.empty()) return base::Ok();
    TRY_STATUS(ctxErr(ctx));
    std::unique_lock lk(mu_);
    TRY_STATUS(open());
    return env_->Update([&](MDB_txn* txn) -> Status {
      MDB_dbi dbi;
      if (int rc = openBucket(txn, bucket.c_str(), true, &dbi); rc != 0) {
        return base::Fail(
            base::Wrap(mdbError(rc), fmt::format("store: side bucket {}", base::Quote(side))));
      }
      for (const auto& [key, bytes] : blobs) {
        if (key.IsZero()) return base::Fail("store: refusing blob with zero hash key");
        if (int rc = env_->Put(txn, dbi, key, bytes); rc != 0) {
          return base::Fail(
              base::Wrap(mdbError(rc), fmt::format("store: put blob {}", key.Short())));
        }
      }
      return base::Ok();
    });
  }

  Status PutExtractions(const base::Context& ctx, const std::vector<Extraction>& list) override {
    return putBatch(ctx, "extractions", "extraction", list);
  }
  Status PutVerdicts(const base::Context& ctx, const std::vector<Verdict>& list) override {
    return putBatch(ctx, "verdicts", "verdict", list);
  }

 private:
  Status open() const {
    if (!env_) return base::Fail("store: closed");
    return base::Ok();
  }

  Result<Lookup<std::string>> getRaw(const std::string& bucket, const std::vector<Hash>& hashes) {
    Lookup<std::string> out;
    std::set<Hash> seen;
    TRY_STATUS(env_->View([&](MDB_txn* txn) -> Status {
      MDB_dbi dbi;
      int rc = openBucket(txn, bucket.c_str(), false, &dbi);
      if (rc != 0 && rc != MDB_NOTFOUND) return base::Fail(mdbError(rc));
      const bool exists = rc == 0;
      for (const auto& h : hashes) {
        if (!seen.insert(h).second) continue;
        MDB_val k{h.bytes.size(), const_cast<uint8_t*>(h.bytes.data())};
        MDB_val v;
        if (exists && mdb_get(txn, dbi, &k, &v) == 0) {
          out.Found[h] = std::string(static_cast<const char*>(v.mv_data), v.mv_size);
        } else {
          out.Missing.push_back(h);
        }
      }
      return base::Ok();
    }));
    return out;
  }

  template <typename T>
  Result<Lookup<T>> getBatch(const base::Context& ctx, const std::string& bucket,
                             std::string_view kind, const std::vector<Hash>& hashes) {
    if (hashes.empty()) return Lookup<T>{};
    TRY_STATUS(ctxErr(ctx));
    std::shared_lock lk(mu_);
    TRY_STATUS(open());
    ASSIGN_OR_RETURN(auto raw, getRaw(bucket, hashes));
    Lookup<T> out;
    out.Missing = std::move(raw.Missing);
    for (auto& [h, payload] : raw.Found) {
      T v;
      if (auto st = detail::decodeRecord(payload, v); !st) {
        return base::Fail(
            base::Wrap(st.error(), fmt::format("store: decode {} {}", kind, h.Short())));
      }
      out.Found.emplace(h, std::move(v));
    }
    return out;
  }

  static Hash keyOf(const Verdict& v) { return v.NodeHash; }
  static Hash keyOf(const Extraction& e) { return e.CodeHash; }

  template <typename T>
  Status putBatch(const base::Context& ctx, const char* bucket, std::string_view kind,
                  const std::vector<T>& list) {
    if (list.empty()) return base::Ok();
    TRY_STATUS(ctxErr(ctx));
    std::unique_lock lk(mu_);
    TRY_STATUS(open());
    return env_->Update([&](MDB_txn* txn) -> Status {
      MDB_dbi dbi;
      if (int rc = openBucket(txn, bucket, true, &dbi); rc != 0) return base::Fail(mdbError(rc));
      for (const auto& rec : list) {
        const Hash key = keyOf(rec);
        if (key.IsZero()) {
          return base::Fail(fmt::format("store: refusing {} with zero hash key", kind));
        }
        auto payload = detail::encodeRecord(rec);
        if (!payload) {
          return base::Fail(
              base::Wrap(payload.error(), fmt::format("store: encode {} {}", kind, key.Short())));
        }
        if (int rc = env_->Put(txn, dbi, key, *payload); rc != 0) {
          return base::Fail(
              base::Wrap(mdbError(rc), fmt::format("store: put {} {}", kind, key.Short())));
        }
      }
      return base::Ok();
    });
  }

  std::optional<FileLock> lock_;
  std::shared_mutex mu_;
  std::unique_ptr<Env> env_;
};

// Walks one bucket in key order; a missing bucket is skipped.
Status walkBucket(MDB_txn* txn, const char* name,
                  const std::function<Status(std::string_view key, std::string_view value)>& fn) {
  MDB_dbi dbi;
  int rc = openBucket(txn, name, false, &dbi);
  if (rc == MDB_NOTFOUND) return base::Ok();
  if (rc != 0) return base::Fail(mdbError(rc));
  MDB_cursor* cur = nullptr;
  if ((rc = mdb_cursor_open(txn, dbi, &cur)) != 0) return base::Fail(mdbError(rc));
  MDB_val k, v;
  Status st;
  for (rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST); rc == 0 && st;
       rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT)) {
    st = fn(std::string_view(static_cast<const char*>(k.mv_data), k.mv_size),
            std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
  }
  mdb_cursor_close(cur);
  if (!st) return st;
  if (rc != MDB_NOTFOUND) return base::Fail(mdbError(rc));
  return base::Ok();
}

}  // namespace

Result<std::unique_ptr<Store>> Open(const std::string& path) {
  const std::string dir = base::filepath::Dir(path);
  if (dir != "." && !dir.empty()) {
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      return base::Fail(base::Wrap(st.error(), fmt::format("store: create dir for {}", path)));
    }
  }
  auto lock = FileLock::Acquire(path, true, true, std::chrono::milliseconds(-1));
  if (!lock) return base::Fail(base::Wrap(lock.error(), fmt::format("store: open {}", path)));
  auto env = Env::Open(path, false);
  if (!env) return base::Fail(base::Wrap(env.error(), fmt::format("store: open {}", path)));
  auto st = (*env)->Update([](MDB_txn* txn) -> Status {
    for (const char* name : kFixedBuckets) {
      MDB_dbi dbi;
      if (int rc = openBucket(txn, name, true, &dbi); rc != 0) {
        return base::Fail(base::Wrap(mdbError(rc), fmt::format("bucket {}", base::Quote(name))));
      }
    }
    return base::Ok();
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "store: create buckets"));
  return std::unique_ptr<Store>(std::make_unique<BoltStore>(std::move(*lock), std::move(*env)));
}

Result<int64_t> ImportBoltCache(const base::Context& ctx, const data::DBHandle& db,
                                const std::string& rawPath) {
  if (!db || rawPath.empty()) return 0;
  const std::string path = base::filepath::Clean(rawPath);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return 0;
    return base::Fail(base::Wrap(base::PathError("stat", path, errno), "store: stat legacy cache"));
  }
  const int64_t size = info.st_size;
  const int64_t mtimeNs = int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
  TRY_STATUS(db->ExecScript(detail::kCreateSQL));
  {
    auto row = db->QueryRow(
        "SELECT source_size, source_mtime_ns FROM verify_cache_imports WHERE source_path = ?",
        path);
    if (row) {
      if (row->Int64(0) == size && row->Int64(1) == mtimeNs) return 0;
    } else if (!base::Is(row.error(), base::ErrNoRows())) {
      return base::Fail(row.error());
    }
  }
  auto lock = FileLock::Acquire(path, false, false, std::chrono::seconds(1));
  if (!lock) return base::Fail(base::Wrap(lock.error(), "store: open legacy cache"));
  auto env = Env::Open(path, true);
  if (!env) return base::Fail(base::Wrap(env.error(), "store: open legacy cache"));
  ASSIGN_OR_RETURN(auto tx, db->Begin());
  int64_t count = 0;
  TRY_STATUS((*env)->View([&](MDB_txn* txn) -> Status {
    struct Source {
      const char* bucket;
      const char* kind;
    };
    for (const auto& src : {Source{"extractions", "extraction"}, Source{"verdicts", "verdict"},
                            Source{"oracle", "blob:oracle"}}) {
      TRY_STATUS(
          walkBucket(txn, src.bucket, [&](std::string_view key, std::string_view value) -> Status {
            TRY_STATUS(ctxErr(ctx));
            if (key.size() != 32) {
              return base::Fail(
                  fmt::format("store: legacy {} key has {} bytes", src.kind, key.size()));
            }
            Hash h;
            std::copy(key.begin(), key.end(), h.bytes.begin());
            std::string payload(value);
            if (std::string_view(src.kind) == "verdict") {
              Verdict v;
              if (auto st = detail::decodeRecord(payload, v); !st) {
                return base::Fail(base::Wrap(
                    st.error(), fmt::format("store: decode legacy verdict {}", h.Short())));
              }
              v.BlastRadius = 0;
              v.UpdatedAt = 0;
              auto enc = detail::encodeRecord(v);
              if (!enc) {
                return base::Fail(base::Wrap(
                    enc.error(), fmt::format("store: encode legacy verdict {}", h.Short())));
              }
              payload = std::move(*enc);
            }
            TRY_STATUS(detail::sqlitePutImmutable(tx, src.kind, payload, false, nullptr, h));
            ++count;
            return base::Ok();
          }));
    }
    return base::Ok();
  }));
  TRY_STATUS(tx.Exec(
      "INSERT INTO verify_cache_imports (source_path, source_size, source_mtime_ns, records, "
      "imported_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(source_path) DO UPDATE SET source_size = "
      "excluded.source_size, source_mtime_ns = excluded.source_mtime_ns, records = "
      "excluded.records, imported_at = excluded.imported_at",
      path, size, mtimeNs, count, base::FormatRFC3339Nano(std::chrono::system_clock::now())));
  if (auto st = tx.Commit(); !st) return base::Fail(st.error());
  return count;
}

Status ClearBoltCache(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(base::PathError("lstat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) {
    return base::Fail(fmt::format("store: refusing unsafe cache path {}", base::Quote(path)));
  }
  auto lock = FileLock::Acquire(path, true, false, std::chrono::seconds(1));
  if (!lock) return base::Fail(base::Wrap(lock.error(), "store: open cache for clearing"));
  auto env = Env::Open(path, false);
  if (!env) return base::Fail(base::Wrap(env.error(), "store: open cache for clearing"));
  auto st = (*env)->Update([](MDB_txn* txn) -> Status {
    std::vector<const char*> names(std::begin(kFixedBuckets), std::end(kFixedBuckets));
    names.insert(names.end(), std::begin(kSideBuckets), std::end(kSideBuckets));
    for (const char* name : names) {
      MDB_dbi dbi;
      int rc = openBucket(txn, name, true, &dbi);
      if (rc == 0) rc = mdb_drop(txn, dbi, 0);  // empties it, keeping the bucket
      if (rc != 0) return base::Fail(mdbError(rc));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(base::Wrap(st.error(), "store: clear cache records"));
  return base::Ok();
}

}  // namespace tessivane::verify::store
