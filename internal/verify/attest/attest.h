// Signed statements about verification results: the canonical digests of the attested statements
// (SHA-256 over a versioned domain and the statement's fields) and an Ed25519 signer with its
// verification function. Nothing here keeps state or writes files; callers keep the seed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::verify::attest {

using Digest = std::array<uint8_t, 32>;
using Seed = std::array<uint8_t, 32>;

// The verdict of one function: SHA-256 of "tessivane/verdict-attest/v1", 0, a, 0, b, 0, the number
// of distinct items in decimal, then 0 and each distinct item in ascending byte order.
Digest Canonical(std::string_view a, std::string_view b, const std::vector<std::string>& items);
// A workspace snapshot: length-prefixed id, base revision, inventory and summary hashes, then the
// generation as 8 bytes big-endian.
Digest WorkspaceSnapshotCanonical(std::string_view id, std::string_view baseRevision,
                                  std::string_view inventoryHash, std::string_view summaryHash,
                                  int64_t generation);
// A workspace's display details: length-prefixed id, inventory and details hashes, generation.
Digest WorkspaceDetailsCanonical(std::string_view id, std::string_view inventoryHash,
                                 std::string_view detailsHash, int64_t generation);
// SHA-256 of the domain exactly as given (callers include its 0 byte) and each field
// length-prefixed.
Digest canonicalFields(std::string_view domain, const std::vector<std::string_view>& fields);

// The domains of the statements hashed with canonicalFields, 0 byte included.
inline constexpr std::string_view kWorkspaceSymbolDomain{"tessivane/workspace-symbol-attest/v1\0",
                                                         37};
inline constexpr std::string_view kVerifyCacheDomain{"tessivane/verify-cache-attest/v1\0", 33};

// A fresh seed from the system's random source.
base::Result<Seed> GenerateSeed();

// An Ed25519 signer; immutable, safe to share between threads.
class Signer {
 public:
  // 64 bytes: the seed followed by the public key.
  const std::array<uint8_t, 64>& PrivateKey() const { return key_; }
  // The pure Ed25519 signature of the message (64 bytes).
  std::array<uint8_t, 64> Sign(std::span<const uint8_t> message) const;
  // The public key as 64 lower-case hexadecimal digits.
  std::string PublicHex() const;
  // The signature in standard base64 with padding, and PublicHex.
  std::pair<std::string, std::string> SignBase64(std::span<const uint8_t> message) const;

 private:
  friend base::Result<Signer> NewSignerFromSeed(std::span<const uint8_t> seed);
  std::array<uint8_t, 64> key_{};
};

// "attest: seed must be 32 bytes, got N" for any other length.
base::Result<Signer> NewSignerFromSeed(std::span<const uint8_t> seed);

// Whether the base64 signature is a valid Ed25519 signature of the message by the hex public key.
// Malformed texts give false.
bool Verify(std::string_view publicHex, std::string_view signatureBase64,
            std::span<const uint8_t> message);

}  // namespace tessivane::verify::attest
