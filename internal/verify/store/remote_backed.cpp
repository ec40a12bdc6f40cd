#include <fmt/format.h>

#include "internal/base/hash.h"
#include "internal/base/strings.h"
#include "internal/vekey/vekey.h"
#include "internal/verify/attest/attest.h"
#include "internal/verify/store/records_json.h"
#include "internal/verify/store/store.h"

namespace tessivane::verify::store {

using base::Result;
using base::Status;

namespace {

constexpr std::string_view kRemoteEngine = "v2";

// The remote kind of a local kind: verdicts and extractions, and each side's blobs.
std::string remoteKind(std::string_view kind) {
  if (kind == "verdict") return "verdict";
  if (kind == "extraction") return "spec";
  if (kind == "blob:oracle") return "response";  // sideRemoteKinds: "oracle" to "response"
  return "";
}

Hash keyOf(const Verdict& v) {
  return v.NodeHash;
}
Hash keyOf(const Extraction& e) {
  return e.CodeHash;
}

class RemoteBacked final : public Store, public RemoteWriter {
 public:
  RemoteBacked(std::unique_ptr<Store> inner, std::shared_ptr<RemoteFetcher> fetcher,
               std::set<std::string> trusted)
      : inner_(std::move(inner)), fetcher_(std::move(fetcher)) {
    for (const auto& k : trusted) trusted_.insert(base::ToLower(k));
  }

  Status Close() override { return inner_->Close(); }
  Result<std::pair<int64_t, int64_t>> Counts(const base::Context& ctx) override {
    return inner_->Counts(ctx);
  }
  Status PutBlobs(const base::Context& ctx, std::string_view side, const Blobs& b) override {
    return inner_->PutBlobs(ctx, side, b);
  }
  Status PutExtractions(const base::Context& ctx, const std::vector<Extraction>& l) override {
    return inner_->PutExtractions(ctx, l);
  }
  Status PutVerdicts(const base::Context& ctx, const std::vector<Verdict>& l) override {
    return inner_->PutVerdicts(ctx, l);
  }
  Status PutRemoteBlobs(const base::Context& ctx, std::string_view side, const Blobs& b) override {
    if (auto* w = writer()) return w->PutRemoteBlobs(ctx, side, b);
    return base::Ok();
  }
  Status PutRemoteExtractions(const base::Context& ctx, const std::vector<Extraction>& l) override {
    if (auto* w = writer()) return w->PutRemoteExtractions(ctx, l);
    return base::Ok();
  }
  Status PutRemoteVerdicts(const base::Context& ctx, const std::vector<Verdict>& l) override {
    if (auto* w = writer()) return w->PutRemoteVerdicts(ctx, l);
    return base::Ok();
  }

  Result<Lookup<Verdict>> GetVerdicts(const base::Context& ctx,
                                      const std::vector<Hash>& hashes) override {
    auto local = inner_->GetVerdicts(ctx, hashes);
    return fillFromRemote<Verdict>(ctx, "verdict", std::move(local),
                                   [&](const std::vector<Verdict>& l) {
                                     if (auto* w = writer()) (void)w->PutRemoteVerdicts(ctx, l);
                                   });
  }

  Result<Lookup<Extraction>> GetExtractions(const base::Context& ctx,
                                            const std::vector<Hash>& hashes) override {
    auto local = inner_->GetExtractions(ctx, hashes);
    return fillFromRemote<Extraction>(ctx, "extraction", std::move(local),
                                      [&](const std::vector<Extraction>& l) {
                                        if (auto* w = writer()) {
                                          (void)w->PutRemoteExtractions(ctx, l);
                                        }
                                      });
  }

  Result<Lookup<std::string>> GetBlobs(const base::Context& ctx, std::string_view side,
                                       const std::vector<Hash>& hashes) override {
    auto local = inner_->GetBlobs(ctx, side, hashes);
    if (!local || local->Missing.empty()) return local;
    const std::string kind = "blob:" + std::string(side);
    auto fetched = fetch(ctx, kind, local->Missing);
    if (fetched.empty()) return local;
    Blobs blobs;
    std::vector<Hash> still;
    for (const auto& h : local->Missing) {
      auto it = fetched.find(h);
      if (it == fetched.end()) {
        still.push_back(h);
        continue;
      }
      blobs[h] = it->second;
      local->Found[h] = it->second;
    }
    if (auto* w = writer()) (void)w->PutRemoteBlobs(ctx, side, blobs);
    local->Missing = std::move(still);
    return local;
  }

 private:
  RemoteWriter* writer() const { return dynamic_cast<RemoteWriter*>(inner_.get()); }

  // Asks the remote cache for the missed hashes and keeps only answers that are what was asked:
  // the payload matches its hash and carries a valid cache attestation by a trusted signer.
  std::map<Hash, std::string> fetch(const base::Context& ctx, std::string_view kind,
                                    const std::vector<Hash>& missed) {
    std::map<Hash, std::string> out;
    if (!fetcher_) return out;
    std::map<std::string, Hash> asked;
    std::vector<std::string> keys;
    for (const auto& h : missed) {
      auto key = remoteKey(kind, h);
      if (key.empty() || !asked.emplace(key, h).second) continue;
      keys.push_back(std::move(key));
    }
    if (keys.empty()) return out;
    for (auto& [key, rec] : fetcher_->Fetch(ctx, keys)) {
      auto it = asked.find(key);
      if (it == asked.end()) continue;
      if (!trusted(kind, it->second, rec)) continue;
      out[it->second] = std::move(rec.Payload);
    }
    return out;
  }

  // The attestation is the one the pushing machine signed over its own record: the local kind,
  // the content hash, the empty engine version of local rows and the payload hash.
  bool trusted(std::string_view kind, const Hash& h, const RemoteRecord& rec) const {
    if (!base::EqualFold(base::Sha256Hex(rec.Payload), rec.PayloadHash)) return false;
    if (!trusted_.contains(base::ToLower(rec.Signer))) return false;
    const std::string hex = h.Hex();
    const auto digest =
        attest::canonicalFields(attest::kVerifyCacheDomain, {kind, hex, "", rec.PayloadHash});
    return attest::Verify(rec.Signer, rec.Signature, digest);
  }

  template <typename T, typename WriteBack>
  Result<Lookup<T>> fillFromRemote(const base::Context& ctx, std::string_view kind,
                                   Result<Lookup<T>> local, WriteBack writeBack) {
    if (!local || local->Missing.empty()) return local;
    auto fetched = fetch(ctx, kind, local->Missing);
    std::vector<T> decoded;
    std::vector<Hash> still;
    for (const auto& h : local->Missing) {
      auto it = fetched.find(h);
      T v;
      // A record filed under another key than its own is not the record asked for.
      if (it == fetched.end() || !detail::decodeRecord(it->second, v) || keyOf(v) != h) {
        still.push_back(h);
        continue;
      }
      decoded.push_back(v);
      local->Found.emplace(h, std::move(v));
    }
    if (decoded.empty()) return local;
    writeBack(decoded);
    local->Missing = std::move(still);
    return local;
  }

  std::unique_ptr<Store> inner_;
  std::shared_ptr<RemoteFetcher> fetcher_;
  std::set<std::string> trusted_;
};

}  // namespace

std::string remoteKey(std::string_view kind, const Hash& h) {
  const std::string rkind = remoteKind(kind);
  if (rkind.empty()) return "";
  return vekey::CacheKey(rkind, kRemoteEngine, h.Hex());
}

std::unique_ptr<Store> NewRemoteBacked(std::unique_ptr<Store> inner,
                                       std::shared_ptr<RemoteFetcher> fetcher,
                                       std::set<std::string> trustedSigners) {
  return std::make_unique<RemoteBacked>(std::move(inner), std::move(fetcher),
                                        std::move(trustedSigners));
}

}  // namespace tessivane::verify::store
