#include "internal/base/version.h"

#include "internal/base/strings.h"

namespace tessivane::base {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIdentChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

// Dot-separated identifiers without empty ones.
bool ValidIdentifiers(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsIdentChar(s[i])) return false;
    if (s[i] == '.' && s[i + 1] == '.') return false;
  }
  return true;
}

// Compares digit runs numerically and other runs byte-wise.
std::strong_ordering CompareNatural(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t si = i, sj = j;
      while (i < a.size() && IsDigit(a[i])) ++i;
      while (j < b.size() && IsDigit(b[j])) ++j;
      std::string_view na = a.substr(si, i - si), nb = b.substr(sj, j - sj);
      while (na.size() > 1 && na.front() == '0') na.remove_prefix(1);
      while (nb.size() > 1 && nb.front() == '0') nb.remove_prefix(1);
      if (auto c = na.size() <=> nb.size(); c != 0) return c;
      if (auto c = na.compare(nb) <=> 0; c != 0) return c;
      continue;
    }
    if (auto c = static_cast<unsigned char>(a[i]) <=> static_cast<unsigned char>(b[j]); c != 0)
      return c;
    ++i;
    ++j;
  }
  return (a.size() - i) <=> (b.size() - j);
}

std::strong_ordering ComparePrerelease(std::string_view a, std::string_view b) {
  auto pa = Split(a, "."), pb = Split(b, ".");
  for (size_t k = 0; k < pa.size() && k < pb.size(); ++k)
    if (auto c = CompareNatural(pa[k], pb[k]); c != 0) return c;
  return pa.size() <=> pb.size();
}

}  // namespace

Result<Version> Version::Parse(std::string_view text) {
  auto invalid = [&] { return Fail("invalid version " + Quote(text)); };
  std::string_view s = text;
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
  Version v;
  if (size_t plus = s.find('+'); plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    if (!ValidIdentifiers(v.build)) return invalid();
    s = s.substr(0, plus);
  }
  if (size_t dash = s.find('-'); dash != std::string_view::npos) {
    v.prerelease = std::string(s.substr(dash + 1));
    if (!ValidIdentifiers(v.prerelease)) return invalid();
    s = s.substr(0, dash);
  }
  for (std::string_view part : Split(s, ".")) {
    if (part.empty()) return invalid();
    uint64_t n = 0;
    for (char c : part) {
      if (!IsDigit(c)) return invalid();
      if (__builtin_mul_overflow(n, 10, &n) ||
          __builtin_add_overflow(n, static_cast<uint64_t>(c - '0'), &n))
        return invalid();
    }
    v.numbers.push_back(n);
  }
  return v;
}

std::string Version::String() const {
  std::string out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(numbers[i]);
  }
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  size_t n = std::max(a.numbers.size(), b.numbers.size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < a.numbers.size() ? a.numbers[i] : 0;
    uint64_t y = i < b.numbers.size() ? b.numbers[i] : 0;
    if (auto c = x <=> y; c != 0) return c;
  }
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() <=> b.prerelease.empty();
  return ComparePrerelease(a.prerelease, b.prerelease);
}

Result<int> CompareVersions(std::string_view a, std::string_view b) {
  ASSIGN_OR_RETURN(Version va, Version::Parse(a));
  ASSIGN_OR_RETURN(Version vb, Version::Parse(b));
  auto c = va <=> vb;
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace tessivane::base
