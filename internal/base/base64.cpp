#include "internal/base/base64.h"

#include <fmt/format.h>

#include <cstdint>

namespace tessivane::base {

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(data[i])) << 16) | (uint32_t(uint8_t(data[i + 1])) << 8) |
                 uint32_t(uint8_t(data[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict standard Base64 as Go's StdEncoding reads it: padding required, line ends skipped,
// anything else outside the alphabet is an error naming the byte's offset.
Result<std::string> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](std::size_t at) {
    return Fail(fmt::format("illegal base64 data at input byte {}", at));
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    int quad[4];
    std::size_t got = 0;
    std::size_t pad_at = std::string_view::npos;
    std::size_t last = i;
    while (got < 4 && i < text.size()) {
      char c = text[i];
      if (c == '\n' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '=') {
        pad_at = i;
        break;
      }
      int v = value(c);
      if (v < 0) return corrupt(i);
      quad[got++] = v;
      last = i;
      ++i;
    }
    if (pad_at != std::string_view::npos) {
      // Padding: "xx==" or "xxx=" and then the end of the input (line ends aside).
      if (got < 2) return corrupt(pad_at);
      std::size_t need = 4 - got;
      std::size_t j = pad_at;
      std::size_t seen = 0;
      while (j < text.size() && seen < need) {
        if (text[j] == '\n' || text[j] == '\r') {
          ++j;
          continue;
        }
        if (text[j] != '=') return corrupt(j);
        ++seen;
        ++j;
      }
      if (seen < need) return corrupt(text.size());
      while (j < text.size() && (text[j] == '\n' || text[j] == '\r')) ++j;
      if (j < text.size()) return corrupt(j);
      uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12);
      if (got == 3) v |= uint32_t(quad[2]) << 6;
      out += char((v >> 16) & 0xff);
      if (got == 3) out += char((v >> 8) & 0xff);
      return out;
    }
    if (got == 0) break;
    if (got < 4) return corrupt(got == 1 ? last : i);
    uint32_t v = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) |
                 uint32_t(quad[3]);
    out += char((v >> 16) & 0xff);
    out += char((v >> 8) & 0xff);
    out += char(v & 0xff);
  }
  return out;
}

}  // namespace tessivane::base
