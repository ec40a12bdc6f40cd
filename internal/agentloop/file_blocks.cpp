#include "internal/agentloop/file_blocks.h"

#include "internal/agentloop/text_util.h"

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kFilePrefix = "<<<FILE";
constexpr std::string_view kDeletePrefix = "<<<DELETE";
constexpr std::string_view kSuffix = ">>>";
constexpr std::string_view kFence = "```";
constexpr std::string_view kFencedFileHeader = "```file:";

bool IsEndMarker(std::string_view trimmed) {
  return trimmed == "<<<END>>>" || trimmed == "<<<END>>";
}

bool PathChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == '+' || c == '~' || c == '-';
}

bool AlnumASCII(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A bare-path header: "<<<" path ">>>" where the path is made of word characters and . / + ~ -
// and holds a slash or a dot followed by a letter or digit.
bool IsBareMarker(std::string_view t) {
  if (t.size() < 6 || !t.starts_with("<<<") || !t.ends_with(">>>")) return false;
  std::string_view p = t.substr(3, t.size() - 6);
  bool shaped = false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!PathChar(p[i])) return false;
    if (p[i] == '/') shaped = true;
    if (p[i] == '.' && i + 1 < p.size() && AlnumASCII(p[i + 1])) shaped = true;
  }
  return shaped;
}

std::string JoinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

namespace detail {

std::vector<std::string_view> stripWrappingFence(const std::vector<std::string_view>& lines) {
  int first = -1, last = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!TrimSpace(lines[i]).empty()) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
    }
  }
  if (first < 0 || first == last) return lines;
  if (!TrimSpace(lines[first]).starts_with(kFence) || TrimSpace(lines[last]) != kFence)
    return lines;
  return std::vector<std::string_view>(lines.begin() + first + 1, lines.begin() + last);
}

}  // namespace detail

std::vector<FileBlock> ParseFileBlocks(std::string_view reply) {
  const std::vector<std::string_view> lines = SplitLines(reply);
  std::vector<FileBlock> blocks;
  size_t i = 0;
  // Reads a body up to an end marker (consumed) or the end of the reply.
  auto marker_body = [&]() {
    std::vector<std::string_view> body;
    while (i < lines.size()) {
      std::string_view l = lines[i++];
      if (IsEndMarker(TrimSpace(l))) break;
      body.push_back(l);
    }
    return JoinLines(detail::stripWrappingFence(body));
  };
  while (i < lines.size()) {
    const std::string_view t = TrimSpace(lines[i]);
    ++i;
    if (t.starts_with(kFilePrefix) && t.ends_with(kSuffix) &&
        t.size() >= kFilePrefix.size() + kSuffix.size()) {
      std::string path(
          TrimSpace(t.substr(kFilePrefix.size(), t.size() - kFilePrefix.size() - kSuffix.size())));
      std::string content = marker_body();
      if (!path.empty()) blocks.push_back({std::move(path), std::move(content), false});
    } else if (t.starts_with(kDeletePrefix) && t.ends_with(kSuffix) &&
               t.size() >= kDeletePrefix.size() + kSuffix.size()) {
      std::string path(TrimSpace(
          t.substr(kDeletePrefix.size(), t.size() - kDeletePrefix.size() - kSuffix.size())));
      if (!path.empty()) blocks.push_back({std::move(path), "", true});
    } else if (t.starts_with(kFencedFileHeader)) {
      std::string path(TrimSpace(t.substr(kFencedFileHeader.size())));
      std::vector<std::string_view> body;
      while (i < lines.size()) {
        std::string_view l = lines[i++];
        if (TrimSpace(l).starts_with(kFence)) break;
        body.push_back(l);
      }
      if (!path.empty()) blocks.push_back({std::move(path), JoinLines(body), false});
    } else if (IsBareMarker(t)) {
      std::string path(TrimSpace(t.substr(3, t.size() - 6)));
      std::string content = marker_body();
      blocks.push_back({std::move(path), std::move(content), false});
    }
  }
  return blocks;
}

}  // namespace tessivane::agentloop
