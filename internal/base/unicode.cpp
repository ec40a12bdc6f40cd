#include "internal/base/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

#include "internal/base/strings.h"

namespace tessivane::base {
namespace {

utf8proc_category_t Category(char32_t r) {
  if (r > 0x10FFFF) return UTF8PROC_CATEGORY_CN;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r));
}

}  // namespace

bool IsUpper(char32_t r) {
  return Category(r) == UTF8PROC_CATEGORY_LU;
}
bool IsLower(char32_t r) {
  return Category(r) == UTF8PROC_CATEGORY_LL;
}
bool IsDigit(char32_t r) {
  return Category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsLetter(char32_t r) {
  switch (Category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}

char32_t ToUpperRune(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToLowerRune(char32_t r) {
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

std::u32string DecodeRunes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    out.push_back(r);
    s.remove_prefix(width);
  }
  return out;
}

std::string EncodeRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

}  // namespace tessivane::base

namespace tessivane::base {

std::string NormalizeNFC(std::string_view s) {
  std::string valid = EncodeRunes(DecodeRunes(s));
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE |
                                                                   UTF8PROC_COMPOSE));
  if (n < 0 || !out) {
    std::free(out);
    return valid;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

}  // namespace tessivane::base
