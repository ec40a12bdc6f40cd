#include "internal/verify/severity.h"

#include <algorithm>
#include <array>
#include <set>

#include "internal/base/strings.h"

namespace tessivane::verify {

namespace {

template <size_t N>
bool In(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::array<std::string_view, 6> kLevel5 = {"crash",     "security",      "data_loss",
                                                     "injection", "authorization", "memory_safety"};
constexpr std::array<std::string_view, 5> kLevel4 = {"concurrency", "termination", "data_integrity",
                                                     "pointer_safety", "resource_exhaustion"};
constexpr std::array<std::string_view, 6> kLevel3 = {"intent",     "mutation",    "arithmetic",
                                                     "divergence", "correctness", "functionality"};
constexpr std::array<std::string_view, 10> kSoft = {
    "intent",           "allocation",
    "complexity",       "divergence",
    "correctness",      "nullability",
    "functionality",    "error_handling",
    "input_validation", "iteration_over_collection"};

constexpr std::array<std::string_view, 14> kPhrases5 = {"null pointer dereference",
                                                        "nil pointer dereference",
                                                        "use after free",
                                                        "buffer overflow",
                                                        "out of bounds write",
                                                        "sql injection",
                                                        "command injection",
                                                        "authentication bypass",
                                                        "authorization bypass",
                                                        "arbitrary code execution",
                                                        "path traversal",
                                                        "cross-site scripting",
                                                        "will panic",
                                                        "always panics"};
constexpr std::array<std::string_view, 9> kPhrases4 = {
    "may panic",        "can panic",           "potential crash", "race condition",     "data race",
    "unbounded memory", "resource exhaustion", "infinite loop",   "unbounded recursion"};

int BaseLevel(std::string_view category) {
  if (In(category, kLevel5)) return 5;
  if (In(category, kLevel4)) return 4;
  if (In(category, kLevel3)) return 3;
  return 2;
}

int WordLevel(std::string_view word) {
  if (word == "low") return 1;
  if (word == "medium") return 3;
  if (word == "high") return 4;
  if (word == "blocker") return 5;
  return 0;
}

}  // namespace

int textSeverityLevel(std::string_view detail) {
  // Lower-cased, white-space runs collapsed to single spaces.
  std::string lower = base::ToLower(detail);
  std::string text;
  for (std::string_view w : base::Fields(lower)) {
    if (!text.empty()) text += ' ';
    text += w;
  }
  for (auto p : kPhrases5)
    if (text.find(p) != std::string::npos) return 5;
  for (auto p : kPhrases4)
    if (text.find(p) != std::string::npos) return 4;
  return 0;
}

FindingSeverity ClassifyFinding(std::string_view category, std::string_view severity,
                                std::string_view detail) {
  int base = BaseLevel(category);
  int text = textSeverityLevel(detail);
  int word = WordLevel(severity);
  if (word > base) {
    if (!In(category, kSoft) || text > 2) base = word;
  }
  int level = std::clamp(std::max(base, text), 1, 5);
  return {std::string(category), level, Blocking(level)};
}

ClassificationSummary AggregateClassifications(const std::vector<FindingSeverity>& findings) {
  ClassificationSummary s;
  std::set<std::string> all, blocking;
  for (const auto& f : findings) {
    if (f.Level > s.MaxLevel) {
      s.MaxLevel = f.Level;
      s.PrimaryCategory = f.Category;
    } else if (f.Level == s.MaxLevel && !f.Category.empty() &&
               (s.PrimaryCategory.empty() || f.Category < s.PrimaryCategory)) {
      s.PrimaryCategory = f.Category;
    }
    if (!f.Category.empty()) all.insert(f.Category);
    if (f.Blocking) {
      ++s.BlockingCount;
      if (!f.Category.empty()) blocking.insert(f.Category);
    } else {
      ++s.AdvisoryCount;
    }
  }
  s.Level = s.MaxLevel;
  if (s.BlockingCount > 0) {
    if (s.BlockingCount >= 2 || blocking.size() >= 2) ++s.Level;
    if (s.BlockingCount >= 4 && blocking.size() >= 3) ++s.Level;
    s.Level = std::min(s.Level, 5);
  }
  s.Categories.assign(all.begin(), all.end());
  return s;
}

}  // namespace tessivane::verify
