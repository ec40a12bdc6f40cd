#include "internal/humanize/humanize.h"

#include <map>

#include "internal/base/strings.h"
#include "internal/base/unicode.h"

namespace tessivane::humanize {
namespace {

// Lower-case key -> display form.
const std::map<std::string, std::string, std::less<>>& acronyms() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    for (const char* display :
         {"i18n",  "l10n", "API",  "UI",   "CLI",  "SDK",     "MCP",      "DB",   "E2E",  "iOS",
          "macOS", "gRPC", "HTTP", "JSON", "SQL",  "LLM",     "AI",       "CSS",  "HTML", "JS",
          "TS",    "JSX",  "TSX",  "URL",  "URLs", "ID",      "IDs",      "UUID", "JWT",  "OAuth",
          "XML",   "YAML", "CSV",  "SVG",  "IO",   "OS",      "FS",       "TLS",  "SSH",  "DNS",
          "TCP",   "UDP",  "RPC",  "WSGI", "ASGI", "Halvern", "Tessivane"})
      m->emplace(base::ToLower(display), display);
    return m;
  }();
  return *table;
}

const std::string* lookup(std::string_view word) {
  const auto& table = acronyms();
  auto it = table.find(base::ToLower(word));
  return it == table.end() ? nullptr : &it->second;
}

bool isSeparator(char32_t r) {
  return r == '-' || r == '.' || r == '_' || r == ' ';
}

// Words of `s` split at runs of separators.
std::vector<std::string> splitWords(std::string_view s) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t r : base::DecodeRunes(s)) {
    if (isSeparator(r)) {
      if (!current.empty()) words.push_back(base::EncodeRunes(current));
      current.clear();
    } else {
      current.push_back(r);
    }
  }
  if (!current.empty()) words.push_back(base::EncodeRunes(current));
  return words;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

}  // namespace

namespace detail {

std::string capitalize(std::string_view word) {
  std::u32string runes = base::DecodeRunes(word);
  if (runes.empty()) return std::string(word);
  runes[0] = base::ToUpperRune(runes[0]);
  return base::EncodeRunes(runes);
}

bool hasInnerUpper(std::string_view word) {
  const std::u32string runes = base::DecodeRunes(word);
  for (size_t i = 1; i < runes.size(); ++i)
    if (base::IsUpper(runes[i])) return true;
  return false;
}

bool isAllUpper(std::string_view word) {
  int letters = 0;
  for (char32_t r : base::DecodeRunes(word)) {
    if (base::IsLower(r)) return false;
    if (base::IsLetter(r)) ++letters;
  }
  return letters > 1;
}

std::string caseWord(std::string_view word) {
  if (word.empty()) return "";
  if (const auto* display = lookup(word)) return *display;
  if (!isAllUpper(word) && !hasInnerUpper(word)) return capitalize(word);
  return std::string(word);
}

std::vector<std::string> splitCamel(std::string_view word) {
  const std::u32string runes = base::DecodeRunes(word);
  if (runes.size() < 2) return {std::string(word)};
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 1; i < runes.size(); ++i) {
    if (!base::IsUpper(runes[i])) continue;
    const char32_t prev = runes[i - 1];
    const bool afterLowerOrDigit = base::IsLower(prev) || base::IsDigit(prev);
    const bool acronymEnd =
        base::IsUpper(prev) && i + 1 < runes.size() && base::IsLower(runes[i + 1]);
    if (afterLowerOrDigit || acronymEnd) {
      parts.push_back(base::EncodeRunes(runes.substr(start, i - start)));
      start = i;
    }
  }
  parts.push_back(base::EncodeRunes(runes.substr(start)));
  return parts;
}

}  // namespace detail

std::string Segment(std::string_view segment) {
  const std::string trimmed = std::string(base::TrimSpace(segment));
  if (trimmed.empty()) return "";
  std::vector<std::string> words = splitWords(trimmed);
  if (words.empty()) return trimmed;
  for (auto& w : words) {
    if (const auto* display = lookup(w))
      w = *display;
    else if (!detail::hasInnerUpper(w))
      w = detail::capitalize(w);
  }
  return joinWords(words);
}

std::string FileName(std::string_view name) {
  std::string leaf = std::string(base::TrimSpace(name));
  if (auto slash = leaf.find_last_of("/\\"); slash != std::string::npos)
    leaf = leaf.substr(slash + 1);
  if (leaf.empty()) return "";
  if (leaf.front() == '.') return leaf;
  std::string stem = leaf;
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  const std::vector<std::string> words = splitWords(stem);
  if (words.empty()) return leaf;
  std::vector<std::string> out;
  for (const auto& w : words) {
    if (const auto* display = lookup(w)) {
      out.push_back(*display);
      continue;
    }
    for (const auto& part : detail::splitCamel(w)) out.push_back(detail::caseWord(part));
  }
  return joinWords(out);
}

}  // namespace tessivane::humanize
