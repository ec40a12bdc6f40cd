// Test support: the cloud sync engine as a recorder of what was queued, with a cache lookup that
// answers from a list, and signers of fixed seeds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/verify/attest/attest.h"
#include "services/verification/verify_result_sync.h"

namespace tessivane::services::testing {

class RecordingEngine : public VerifySyncEngine {
 public:
  void EnqueueItems(std::vector<VerifySyncItem> items) override {
    std::lock_guard lk(mu);
    batches.push_back(std::move(items));
  }
  void EnqueueItem(std::string_view uid, std::string_view collection, std::string_view key,
                   std::string payload, bool deleted) override {
    std::lock_guard lk(mu);
    single.push_back({.Domain = "syncitems",
                      .ProjectUID = std::string(uid),
                      .Collection = std::string(collection),
                      .Key = std::string(key),
                      .Op = deleted ? "delete" : "upsert",
                      .Payload = std::move(payload)});
  }
  std::vector<cloudsync::VerifyCacheDoc> LookupVerifyCache(
      const base::Context&, const std::vector<std::string>& keys) override {
    asked = keys;
    return docs;
  }
  std::mutex mu;
  std::vector<std::vector<VerifySyncItem>> batches;
  std::vector<VerifySyncItem> single;
  std::vector<cloudsync::VerifyCacheDoc> docs;
  std::vector<std::string> asked;
};

// The signer whose 32-byte seed is `fill` repeated.
inline verify::attest::Signer signerOf(uint8_t fill) {
  verify::attest::Seed seed;
  seed.fill(fill);
  return verify::attest::NewSignerFromSeed(seed).value();
}

}  // namespace tessivane::services::testing
