#include "internal/verify/attest/attest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <set>

#include "internal/base/base64.h"
#include "internal/base/hash.h"

namespace tessivane::verify::attest {

namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

void writeCanonicalField(base::Sha256Hasher& h, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  h.Update(std::span<const uint8_t>(len, 4));
  h.Update(text);
}

void writeGeneration(base::Sha256Hasher& h, int64_t generation) {
  const auto u = static_cast<uint64_t>(generation);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(u >> (56 - 8 * i));
  h.Update(std::span<const uint8_t>(b, 8));
}

}  // namespace

Digest Canonical(std::string_view a, std::string_view b, const std::vector<std::string>& items) {
  const std::set<std::string> distinct(items.begin(), items.end());
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/verdict-attest/v1\0", 28));
  h.Update(a).Update(std::string_view("\0", 1)).Update(b).Update(std::string_view("\0", 1));
  h.Update(std::to_string(distinct.size()));
  for (const auto& item : distinct) h.Update(std::string_view("\0", 1)).Update(item);
  return h.Final();
}

Digest WorkspaceSnapshotCanonical(std::string_view id, std::string_view baseRevision,
                                  std::string_view inventoryHash, std::string_view summaryHash,
                                  int64_t generation) {
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/workspace-snapshot-attest/v1\0", 39));
  for (auto f : {id, baseRevision, inventoryHash, summaryHash}) writeCanonicalField(h, f);
  writeGeneration(h, generation);
  return h.Final();
}

Digest WorkspaceDetailsCanonical(std::string_view id, std::string_view inventoryHash,
                                 std::string_view detailsHash, int64_t generation) {
  base::Sha256Hasher h;
  h.Update(std::string_view("tessivane/workspace-details-attest/v1\0", 38));
  for (auto f : {id, inventoryHash, detailsHash}) writeCanonicalField(h, f);
  writeGeneration(h, generation);
  return h.Final();
}

Digest canonicalFields(std::string_view domain, const std::vector<std::string_view>& fields) {
  base::Sha256Hasher h;
  h.Update(domain);
  for (auto f : fields) writeCanonicalField(h, f);
  return h.Final();
}

base::Result<Seed> GenerateSeed() {
  Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return base::Fail(base::Error("attest: random source failed"));
  }
  return seed;
}

base::Result<Signer> NewSignerFromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != 32) {
    return base::Fail(
        base::Error("attest: seed must be 32 bytes, got " + std::to_string(seed.size())));
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Fail(base::Error("attest: derive ed25519 key"));
  Signer s;
  std::copy(seed.begin(), seed.end(), s.key_.begin());
  size_t publen = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), s.key_.data() + 32, &publen) != 1 || publen != 32) {
    return base::Fail(base::Error("attest: derive ed25519 public key"));
  }
  return s;
}

std::array<uint8_t, 64> Signer::Sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, 64> sig{};
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_.data(), 32));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  size_t siglen = sig.size();
  // Ed25519 signing of a valid key cannot fail short of memory exhaustion.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &siglen, message.data(), message.size()) != 1) {
    std::abort();
  }
  return sig;
}

std::string Signer::PublicHex() const {
  return base::HexEncode(std::span<const uint8_t>(key_.data() + 32, 32));
}

std::pair<std::string, std::string> Signer::SignBase64(std::span<const uint8_t> message) const {
  const auto sig = Sign(message);
  return {
      base::Base64Encode(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size())),
      PublicHex()};
}

bool Verify(std::string_view publicHex, std::string_view signatureBase64,
            std::span<const uint8_t> message) {
  auto pub = base::HexDecode(publicHex);
  if (!pub || pub->size() != 32) return false;
  auto sig = base::Base64Decode(signatureBase64);
  if (!sig || sig->size() != 64) return false;
  PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const uint8_t*>(pub->data()), 32));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const uint8_t*>(sig->data()), 64,
                          message.data(), message.size()) == 1;
}

}  // namespace tessivane::verify::attest
