// The content-addressed result cache of the verification pipeline: extractions by code hash,
// verdicts by node hash and side blobs by a caller-chosen hash, behind one interface with three
// forms: rows of the project database (immutable, with a supersede rule per kind), one LMDB file
// (last write wins; also the layout of the older single-file cache, imported once), and a
// wrapper that asks the remote cache for what the local store misses.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/data/store.h"
#include "internal/verify/types.h"

namespace tessivane::verify::store {

// What a get found, and the distinct requested hashes it did not find, in request order.
template <typename T>
struct Lookup {
  std::map<Hash, T> Found;
  std::vector<Hash> Missing;
};

using Blobs = std::map<Hash, std::string>;

class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status Close() = 0;
  // Number of verdicts and of extractions.
  virtual base::Result<std::pair<int64_t, int64_t>> Counts(const base::Context& ctx) = 0;
  virtual base::Result<Lookup<std::string>> GetBlobs(const base::Context& ctx,
                                                     std::string_view side,
                                                     const std::vector<Hash>& hashes) = 0;
  virtual base::Result<Lookup<Extraction>> GetExtractions(const base::Context& ctx,
                                                          const std::vector<Hash>& hashes) = 0;
  virtual base::Result<Lookup<Verdict>> GetVerdicts(const base::Context& ctx,
                                                    const std::vector<Hash>& hashes) = 0;
  virtual base::Status PutBlobs(const base::Context& ctx, std::string_view side,
                                const Blobs& blobs) = 0;
  virtual base::Status PutExtractions(const base::Context& ctx,
                                      const std::vector<Extraction>& list) = 0;
  virtual base::Status PutVerdicts(const base::Context& ctx, const std::vector<Verdict>& list) = 0;
};

// Stores records received from the remote cache ("remote"/"confirmed"). A remote record never
// replaces a differing local one.
class RemoteWriter {
 public:
  virtual ~RemoteWriter() = default;
  virtual base::Status PutRemoteBlobs(const base::Context& ctx, std::string_view side,
                                      const Blobs& blobs) = 0;
  virtual base::Status PutRemoteExtractions(const base::Context& ctx,
                                            const std::vector<Extraction>& list) = 0;
  virtual base::Status PutRemoteVerdicts(const base::Context& ctx,
                                         const std::vector<Verdict>& list) = 0;
};

// The bucket of a side ("store: unknown side bucket %q" for any but "oracle").
base::Result<std::string> sideBucket(std::string_view side);

// The store over the project database's "verify_cache_records"; the handle stays the caller's.
base::Result<std::unique_ptr<Store>> OpenSQLite(const data::DBHandle& db);

// The store in one LMDB file (created 0600, parent folders 0755), held exclusively until Close.
base::Result<std::unique_ptr<Store>> Open(const std::string& path);
// Copies a single-file cache into the database once per size and modification time; returns the
// number of entries copied (0 when the file is missing or unchanged since its last import).
base::Result<int64_t> ImportBoltCache(const base::Context& ctx, const data::DBHandle& db,
                                      const std::string& path);
// Empties every bucket of a single-file cache, leaving the file in place.
base::Status ClearBoltCache(const std::string& path);

// Called when a put keeps the stored record over a differing one (kind, 12-digit hash prefix).
// The default logs at INFO level. Returns the previous hook.
using DivergenceHook = std::function<void(std::string_view kind, std::string_view hash)>;
DivergenceHook SetDivergenceHook(DivergenceHook hook);

// One record of the remote cache as the back end serves it.
struct RemoteRecord {
  std::string Payload, PayloadHash, Signature, Signer;
};

// Asks the remote cache for keys; a key missing from the answer is a miss, whatever the reason.
class RemoteFetcher {
 public:
  virtual ~RemoteFetcher() = default;
  virtual std::map<std::string, RemoteRecord> Fetch(const base::Context& ctx,
                                                    const std::vector<std::string>& keys) = 0;
};

// The remote key of a local record kind ("verdict", "extraction" or "blob:oracle") and hash.
std::string remoteKey(std::string_view kind, const Hash& h);

// Wraps `inner`: misses are asked of the remote cache and, when their payload hash matches and
// they carry a valid cache attestation by one of `trustedSigners` (public keys in hexadecimal),
// returned and written back through the inner store's RemoteWriter.
std::unique_ptr<Store> NewRemoteBacked(std::unique_ptr<Store> inner,
                                       std::shared_ptr<RemoteFetcher> fetcher,
                                       std::set<std::string> trustedSigners);

}  // namespace tessivane::verify::store
