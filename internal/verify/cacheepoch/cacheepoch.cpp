#include "internal/verify/cacheepoch/cacheepoch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/base/hash.h"

namespace tessivane::verify::cacheepoch {

Hash MixWith(uint32_t epoch, const Hash& h) {
  static constexpr char kDomain[] = "verify-cache-epoch";
  std::array<uint8_t, 55> buf{};
  std::memcpy(buf.data(), kDomain, 18);
  buf[18] = 0;
  buf[19] = static_cast<uint8_t>(epoch >> 24);
  buf[20] = static_cast<uint8_t>(epoch >> 16);
  buf[21] = static_cast<uint8_t>(epoch >> 8);
  buf[22] = static_cast<uint8_t>(epoch);
  std::copy(h.bytes.begin(), h.bytes.end(), buf.begin() + 23);
  auto d = base::Sha256(std::span<const uint8_t>(buf));
  Hash out;
  std::copy(d.begin(), d.end(), out.bytes.begin());
  return out;
}

}  // namespace tessivane::verify::cacheepoch
