// The cache epoch: mixing it into a result-store key makes every key of an earlier epoch
// unreachable.
#pragma once

#include <cstdint>

#include "internal/verify/types.h"

namespace tessivane::verify::cacheepoch {

// SHA-256 of "verify-cache-epoch", 0, the epoch (32-bit big-endian) and the hash.
Hash MixWith(uint32_t epoch, const Hash& h);

}  // namespace tessivane::verify::cacheepoch
