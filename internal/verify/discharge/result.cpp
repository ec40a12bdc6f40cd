// The answer record shared by every check, and the helpers the checks share.
#include "internal/base/strings.h"
#include "internal/verify/discharge/internal.h"

namespace tessivane::discharge {

const ClaimResult& Undecided() {
  static const ClaimResult undecided{"unknown", "", "", ""};
  return undecided;
}

ClaimResult answer(std::string decision, std::string evidence, std::string detail) {
  return ClaimResult{std::move(decision), std::move(evidence), std::move(detail), ""};
}

std::string constantSentence(const Facts& f) {
  return std::string(f.Async ? "the body resolves to " : "the body returns ") +
         f.Constant.Display() + " on every path";
}

const RE2& promisePattern() {
  static const RE2 re(R"((?i)\b(promise|thenable|awaitable|deferred)\b)");
  return re;
}

bool comparable(const Value& a, const Value& b) {
  if (a.Kind == b.Kind) return true;
  return a.Nullish() != b.Nullish();
}

std::string_view dropPeriod(std::string_view s) {
  s = base::TrimSpace(s);
  if (base::HasSuffix(s, ".")) s = base::TrimSpace(s.substr(0, s.size() - 1));
  return s;
}

std::optional<std::vector<std::string_view>> FindSubmatch(const RE2& re, std::string_view text) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                groups.data(), static_cast<int>(groups.size())))
    return std::nullopt;
  std::vector<std::string_view> out;
  out.reserve(groups.size());
  for (const auto& g : groups) out.emplace_back(g.data(), g.size());
  return out;
}

bool Matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

std::string_view CutLeading(const RE2& re, std::string_view text) {
  auto m = FindSubmatch(re, text);
  if (!m || (*m)[0].data() != text.data()) return text;
  return text.substr((*m)[0].size());
}

}  // namespace tessivane::discharge
