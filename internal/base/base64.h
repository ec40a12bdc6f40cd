// Standard Base64 (the alphabet with "+" and "/", padded with "="), as Go's StdEncoding writes
// and reads it.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::base {

std::string Base64Encode(std::string_view data);

// Strict decoding: padding required, line ends ("\r", "\n") skipped, any other byte outside the
// alphabet is "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tessivane::base
