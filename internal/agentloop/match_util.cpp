#include "internal/agentloop/match_util.h"

namespace tessivane::agentloop::detail {

namespace {

bool matchAt(const RE2& re, std::string_view text, size_t pos, Match& out) {
  int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                g.data(), n))
    return false;
  out.groups.clear();
  for (const auto& p : g)
    out.groups.push_back(p.data() ? std::string_view(p.data(), p.size()) : std::string_view());
  out.start = static_cast<size_t>(g[0].data() - text.data());
  out.end = out.start + g[0].size();
  return true;
}

}  // namespace

std::vector<Match> AllMatches(const RE2& re, std::string_view text) {
  std::vector<Match> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    Match m;
    if (!matchAt(re, text, pos, m)) break;
    pos = m.end > m.start ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

Match FirstMatch(const RE2& re, std::string_view text) {
  Match m;
  if (!matchAt(re, text, 0, m)) return {};
  return m;
}

}  // namespace tessivane::agentloop::detail
