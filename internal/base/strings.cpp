#include "internal/base/strings.h"

#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tessivane::base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsCont(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

bool ValidRune(char32_t r) {
  return r < 0xD800 || (r > 0xDFFF && r <= 0x10FFFF);
}

bool InCutset(char32_t r, std::string_view cutset) {
  while (!cutset.empty()) {
    auto [c, w] = DecodeRune(cutset);
    if (c == r) return true;
    cutset.remove_prefix(w);
  }
  return false;
}

// Start of the last rune of non-empty `s`, decoded the way Go's DecodeLastRune does.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  auto [r, w] = DecodeRune(s.substr(start));
  if (start + w != end) return {kRuneError, 1};
  return {r, w};
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r < 0x80) {
      out.push_back(static_cast<char>(map(r)));
    } else {
      AppendRune(out, map(r));
    }
    s.remove_prefix(w);
  }
  return out;
}

char32_t Lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t Upper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - 32 : r;
  // utf8proc maps ß to ẞ, which has no simple uppercase mapping in Unicode's data.
  if (r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // No surrogates.
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // Nothing above U+10FFFF.
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < n) {
    // Still invalid as a whole: Go reports width 1 for any incomplete sequence.
    return {kRuneError, 1};
  }
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t i = 2; i < n; ++i)
    if (!IsCont(b(i))) return {kRuneError, 1};
  char32_t r;
  switch (n) {
    case 2:
      r = (char32_t(b0 & 0x1F) << 6) | (b(1) & 0x3F);
      break;
    case 3:
      r = (char32_t(b0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
      break;
    default:
      r = (char32_t(b0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
      break;
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!ValidRune(r)) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (w == 1 && r == kRuneError) {
      unsigned char c = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      s.remove_prefix(1);
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.substr(0, w));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out.push_back(kHex[(r >> 4) & 0xF]);
            out.push_back(kHex[r & 0xF]);
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(r >> shift) & 0xF]);
          }
      }
    }
    s.remove_prefix(w);
  }
  out.push_back('"');
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1) {
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(0, w));
      in_invalid = false;
    }
    s.remove_prefix(w);
  }
  return out;
}

std::string ReplaceInvalidBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (r == kRuneError && w == 1)
      out.append("\uFFFD");
    else
      out.append(s.substr(0, w));
    s.remove_prefix(w);
  }
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).second);
    ++n;
  }
  return n;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).second;
  return s.substr(0, pos);
}

std::string_view TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t pos = 0;
  for (;;) {
    size_t w = DecodeRune(s.substr(pos)).second;
    if (pos + w > max_bytes) break;
    pos += w;
  }
  return s.substr(0, pos);
}

std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!InCutset(r, cutset)) break;
    s.remove_prefix(w);
  }
  return s;
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  while (!s.empty()) {
    auto [r, w] = DecodeLastRune(s);
    if (!InCutset(r, cutset)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(w);
  }
  while (!s.empty()) {
    auto [r, w] = DecodeLastRune(s);
    if (!IsSpace(r)) break;
    s.remove_suffix(w);
  }
  return s;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::optional<std::pair<std::string_view, std::string_view>> Cut(std::string_view s,
                                                                 std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return std::nullopt;
  return std::make_pair(s.substr(0, i), s.substr(i + sep.size()));
}

std::vector<std::string_view> SplitN(std::string_view s, std::string_view sep, int n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    // One part per rune; the n-th part keeps the rest.
    while (!s.empty()) {
      if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) {
        out.push_back(s);
        return out;
      }
      size_t w = DecodeRune(s).second;
      out.push_back(s.substr(0, w));
      s.remove_prefix(w);
    }
    return out;
  }
  for (;;) {
    if (n > 0 && out.size() + 1 == static_cast<size_t>(n)) break;
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + sep.size());
  }
  out.push_back(s);
  return out;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  return SplitN(s, sep, -1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0, start = std::string_view::npos;
  while (pos < s.size()) {
    auto [r, w] = DecodeRune(s.substr(pos));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, pos - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += w;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace {
template <typename Str>
std::string JoinImpl(std::span<const Str> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}
}  // namespace

std::string Join(std::span<const std::string_view> parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}
std::string Join(std::span<const std::string> parts, std::string_view sep) {
  return JoinImpl(parts, sep);
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, Lower);
}
std::string ToUpper(std::string_view s) {
  return MapRunes(s, Upper);
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, wa] = DecodeRune(a);
    auto [rb, wb] = DecodeRune(b);
    a.remove_prefix(wa);
    b.remove_prefix(wb);
    if (ra == rb) continue;
    if (Lower(ra) == Lower(rb) || Upper(ra) == Upper(rb)) continue;
    return false;
  }
  return a.empty() && b.empty();
}

std::string ReplaceAll(std::string_view s, std::string_view old, std::string_view repl) {
  std::string out;
  if (old.empty()) {
    out.append(repl);
    while (!s.empty()) {
      size_t w = DecodeRune(s).second;
      out.append(s.substr(0, w));
      out.append(repl);
      s.remove_prefix(w);
    }
    return out;
  }
  for (;;) {
    size_t i = s.find(old);
    if (i == std::string_view::npos) break;
    out.append(s.substr(0, i));
    out.append(repl);
    s.remove_prefix(i + old.size());
  }
  out.append(s);
  return out;
}

std::optional<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits [. digits] [e [sign] digits], at least one mantissa digit.
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp;
    if (exp == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string CaseFold(std::string_view s) {
  std::string valid = ToValidUTF8(s);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                    static_cast<utf8proc_ssize_t>(valid.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  if (n < 0 || out == nullptr) return valid;
  std::string folded(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return folded;
}

}  // namespace tessivane::base
