// Time complexity as a sum of products of size factors: canonical form, rendering and parsing.
#include <algorithm>
#include <map>

#include "internal/verify/extract/extract.h"

namespace tessivane::extract {
namespace {

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int factorRank(std::string_view f) {
  if (f == "n") return 0;
  if (f == "m") return 1;
  if (f == "k") return 2;
  if (f.size() >= 2 && f[0] == 's' && allDigits(f.substr(1))) return 3;
  return 4;
}

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Every factor of `small` occurs in `big` at least as often.
bool containedIn(const std::vector<std::string>& small, const std::vector<std::string>& big) {
  std::map<std::string_view, int> count;
  for (const auto& f : big) ++count[f];
  for (const auto& f : small)
    if (--count[f] < 0) return false;
  return true;
}

}  // namespace

void sortFactors(std::vector<std::string>& term) {
  std::stable_sort(term.begin(), term.end(), [](const std::string& a, const std::string& b) {
    int ra = factorRank(a), rb = factorRank(b);
    if (ra != rb) return ra < rb;
    return a < b;
  });
}

std::string renderFactors(const std::vector<std::string>& term) {
  std::string out;
  for (size_t i = 0; i < term.size();) {
    size_t j = i;
    while (j < term.size() && term[j] == term[i]) ++j;
    if (!out.empty()) out += '*';
    out += term[i];
    if (j - i >= 2) out += "^" + std::to_string(j - i);
    i = j;
  }
  return out;
}

TimeTerms CanonicalTerms(const TimeTerms& terms) {
  TimeTerms cleaned;
  for (const auto& t : terms) {
    std::vector<std::string> kept;
    for (const auto& f : t)
      if (!f.empty() && !allDigits(f)) kept.push_back(f);
    if (kept.empty()) continue;
    sortFactors(kept);
    cleaned.push_back(std::move(kept));
  }
  TimeTerms out;
  for (size_t i = 0; i < cleaned.size(); ++i) {
    bool drop = false;
    for (size_t j = 0; j < cleaned.size() && !drop; ++j) {
      if (j == i) continue;
      if (cleaned[j].size() > cleaned[i].size() && containedIn(cleaned[i], cleaned[j])) drop = true;
      if (j < i && cleaned[j] == cleaned[i]) drop = true;
    }
    if (!drop) out.push_back(cleaned[i]);
  }
  return out;
}

std::string Render(const TimeTerms& terms, bool undetermined) {
  if (undetermined) return "O(?)";
  if (terms.empty()) return "O(1)";
  std::vector<std::string> texts;
  texts.reserve(terms.size());
  for (const auto& t : terms) texts.push_back(renderFactors(t));
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  std::string out = "O(";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += '+';
    out += texts[i];
  }
  return out + ")";
}

ParsedTime ParseTime(std::string_view text) {
  const ParsedTime undetermined{{}, true};
  if (text.size() < 3 || text.substr(0, 2) != "O(" || text.back() != ')') return undetermined;
  std::string_view inner = text.substr(2, text.size() - 3);
  if (inner.find('?') != std::string_view::npos) return undetermined;
  if (inner == "1" || inner.empty()) return {};
  ParsedTime out;
  for (std::string_view termText : splitAt(inner, '+')) {
    std::vector<std::string> term;
    for (std::string_view raw : splitAt(termText, '*')) {
      std::string_view f = trimSpace(raw);
      if (f.empty()) return undetermined;
      size_t caret = f.find('^');
      if (caret == std::string_view::npos) {
        if (!allDigits(f)) term.emplace_back(f);
        continue;
      }
      std::string_view base = f.substr(0, caret), exp = f.substr(caret + 1);
      if (base.empty() || !allDigits(exp) || exp.size() > 2) return undetermined;
      int e = std::stoi(std::string(exp));
      if (e < 1 || e > 16) return undetermined;
      for (int i = 0; i < e; ++i) term.emplace_back(base);
    }
    sortFactors(term);
    if (!term.empty()) out.Terms.push_back(std::move(term));
  }
  return out;
}

}  // namespace tessivane::extract
