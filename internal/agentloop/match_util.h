// Every match of an RE2 pattern in a text, with its groups, for the package's text scanners.
#pragma once

#include <re2/re2.h>

#include <string_view>
#include <vector>

namespace tessivane::agentloop::detail {

// One match: group 0 is the whole match; a group that did not take part is a null view.
struct Match {
  std::vector<std::string_view> groups;
  size_t start = 0;
  size_t end = 0;
};

// The successive non-overlapping matches, leftmost first (an empty match moves on by one byte).
std::vector<Match> AllMatches(const RE2& re, std::string_view text);
// The first match, or a match with no groups.
Match FirstMatch(const RE2& re, std::string_view text);

}  // namespace tessivane::agentloop::detail
