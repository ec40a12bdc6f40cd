#include "internal/llm/json_go.h"

#include "internal/base/json.h"

namespace tessivane::llm::detail {
void AppendJSONString(std::string& out, std::string_view s) {
  auto enc = base::Marshal(base::OrderedJson(std::string(s)));
  out += enc ? *enc : std::string("\"\"");
}

std::string EncodeJSON(const ojson& v) {
  return base::Marshal(v).value_or("null");
}

std::string EncodeJSON(const nlohmann::json& v) {
  return base::Marshal(v).value_or("null");
}

std::string EncodeJSONIndent(const ojson& v) {
  return base::MarshalIndent(v).value_or("null");
}

bool ExceedsJSONDepth(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inStr) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inStr = false;
    } else if (c == '"') {
      inStr = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

bool ValidJSON(std::string_view text) {
  return nlohmann::json::accept(text.begin(), text.end());
}

base::Result<std::string> CompactRawJSON(std::string_view raw) {
  if (!ValidJSON(raw)) return base::Fail("json: error calling MarshalJSON: invalid JSON text");
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '"') {
      // Copy the literal, re-escaping HTML characters and the two line separators.
      size_t j = i + 1;
      while (j < raw.size() && raw[j] != '"') j += raw[j] == '\\' ? 2 : 1;
      std::string_view lit = raw.substr(i, j + 1 - i);
      for (size_t k = 0; k < lit.size(); ++k) {
        unsigned char ch = static_cast<unsigned char>(lit[k]);
        if (ch == '<')
          out += "\\u003c";
        else if (ch == '>')
          out += "\\u003e";
        else if (ch == '&')
          out += "\\u0026";
        else if (ch == 0xE2 && k + 2 < lit.size() &&
                 static_cast<unsigned char>(lit[k + 1]) == 0x80 &&
                 (static_cast<unsigned char>(lit[k + 2]) == 0xA8 ||
                  static_cast<unsigned char>(lit[k + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(lit[k + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          k += 2;
        } else {
          out += static_cast<char>(ch);
        }
      }
      i = j + 1;
      continue;
    }
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
    ++i;
  }
  return out;
}

}  // namespace tessivane::llm::detail
