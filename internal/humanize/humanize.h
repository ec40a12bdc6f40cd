// Display words for identifiers from source trees: path segments (folder and module names) and
// file names, with well-known abbreviations and product names in their customary spelling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessivane::humanize {

// "user_profile" -> "User Profile", "api-client" -> "API Client". Camel case is not split.
std::string Segment(std::string_view segment);

// "src/components/UserProfileCard.tsx" -> "User Profile Card", "HTTPServer.go" -> "HTTP Server".
std::string FileName(std::string_view name);

namespace detail {
std::vector<std::string> splitCamel(std::string_view word);
std::string caseWord(std::string_view word);
std::string capitalize(std::string_view word);
bool hasInnerUpper(std::string_view word);
bool isAllUpper(std::string_view word);
}  // namespace detail

}  // namespace tessivane::humanize
