#include "internal/guardiangateway/internal.h"

namespace tessivane::guardiangateway::detail {

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the value that starts at `i`, or npos when the text ends inside it.
size_t valueEnd(std::string_view s, size_t i) {
  char c = s[i];
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool in_string = false;
    for (size_t j = i; j < s.size(); ++j) {
      char d = s[j];
      if (in_string) {
        if (d == '\\') {
          ++j;
        } else if (d == '"') {
          in_string = false;
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '\\') {
        ++j;
      } else if (s[j] == '"') {
        return j + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < s.size() && !isJSONSpace(s[j]) &&
         std::string_view(",:]}{[\"").find(s[j]) == std::string_view::npos)
    ++j;
  return j == i ? i + 1 : j;
}

}  // namespace

base::Result<base::Json> DecodeFirstJSONValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) ++i;
  if (i == text.size()) return base::Fail("EOF");
  size_t end = valueEnd(text, i);
  if (end == std::string_view::npos) return base::DecodeStrict(text);
  return base::DecodeStrict(text.substr(0, end));
}

}  // namespace tessivane::guardiangateway::detail
