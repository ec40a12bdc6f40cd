// Hashing, hex/base-36 text forms and random identifiers (OpenSSL 3 underneath).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

using Sha256Digest = std::array<uint8_t, 32>;

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Sha256Digest Sha256(std::span<const uint8_t> data);
inline Sha256Digest Sha256(std::string_view data) {
  return Sha256(AsBytes(data));
}
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256: Update any number of times, then Final once (later calls to Final return
// the same digest; Update after Final is ignored).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Hasher& Update(std::span<const uint8_t> data);
  Sha256Hasher& Update(std::string_view data) { return Update(AsBytes(data)); }
  Sha256Digest Final();
  std::string FinalHex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA256 of data under key.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::span<const uint8_t> data);
inline std::string HexEncode(std::string_view data) {
  return HexEncode(AsBytes(data));
}
// Accepts upper and lower case; fails on an odd length ("encoding/hex: odd length hex string")
// or a non-hex character ("encoding/hex: invalid byte: U+0067 'g'").
Result<std::string> HexDecode(std::string_view hex);

// The bytes read as one unsigned big-endian integer, written in base 36 with the digits
// "0123456789abcdefghijklmnopqrstuvwxyz", most significant first, without leading zeros ("0"
// for an all-zero or empty input). A SHA-256 digest gives at most 50 digits.
std::string Base36(std::span<const uint8_t> data);
inline std::string Base36(std::string_view data) {
  return Base36(AsBytes(data));
}

// n bytes from OpenSSL's CSPRNG (RAND_bytes). Aborts if the generator fails: nothing that asks
// for randomness can go on safely without it.
std::vector<uint8_t> RandomBytes(size_t n);
// 2n lower-case hex digits of n random bytes.
std::string RandomHex(size_t n);
// A random (version 4, variant 10) UUID: "xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx", lower case.
std::string NewUUID();

}  // namespace tessivane::base
