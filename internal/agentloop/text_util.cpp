#include "internal/agentloop/text_util.h"

#include "internal/base/strings.h"

namespace tessivane::agentloop::detail {

std::string_view TrimSpace(std::string_view s) {
  return base::TrimSpace(s);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  return base::Split(s, "\n");
}

std::vector<std::string_view> Fields(std::string_view s) {
  return base::Fields(s);
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  return base::ReplaceAll(s, from, to);
}

std::string ToLower(std::string_view s) {
  return base::ToLower(s);
}

std::string ToUpper(std::string_view s) {
  return base::ToUpper(s);
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  return base::Join(std::span<const std::string>(parts), sep);
}

}  // namespace tessivane::agentloop::detail
