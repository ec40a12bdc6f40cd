// Small text helpers of the run-record code (thin names over base/strings.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::agentloop::detail {

// Trims white space at both ends.
std::string_view TrimSpace(std::string_view s);
// Splits at every "\n"; "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view s);
// Splits at runs of white space, dropping empty pieces.
std::vector<std::string_view> Fields(std::string_view s);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace tessivane::agentloop::detail

namespace tessivane::agentloop {
using detail::SplitLines;
using detail::TrimSpace;
}  // namespace tessivane::agentloop
