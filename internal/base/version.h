// Dotted version numbers ("v1.10.0", "2.0-rc1") and their order.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tessivane::base {

// A parsed version: an optional leading "v", one or more dot-separated decimal numbers, an
// optional pre-release after "-" and optional build metadata after "+" (both made of ASCII
// letters, digits, "." and "-").
//
// Order: numbers compare numerically, a missing number counts as 0 (so 1.2 == 1.2.0); with equal
// numbers a pre-release sorts before the release, and two pre-releases compare by dot-separated
// identifiers, digit runs numerically ("rc2" < "rc10"), a shorter list of equal identifiers
// first. Build metadata does not take part in the order.
struct Version {
  std::vector<uint64_t> numbers;
  std::string prerelease;
  std::string build;

  // Fails with `invalid version "text"` for anything else, including empty text.
  static Result<Version> Parse(std::string_view text);

  // The canonical text, without a leading "v".
  std::string String() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// -1, 0 or 1 as `a` sorts before, equal to or after `b`; fails when either does not parse.
Result<int> CompareVersions(std::string_view a, std::string_view b);

}  // namespace tessivane::base
