// Small text helpers of the package, on top of base's Go-compatible string functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace tessivane::data::detail {

inline std::string_view trimSpace(std::string_view s) {
  return base::TrimSpace(s);
}
inline std::string toLowerASCII(std::string_view s) {
  return base::ToLower(s);
}
inline std::string quote(std::string_view s) {
  return base::Quote(s);
}

}  // namespace tessivane::data::detail
