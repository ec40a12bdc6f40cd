#include "internal/guardian/text.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "internal/base/strings.h"

namespace tessivane::guardian {
namespace {

struct DirectiveInfo {
  std::string_view canonical;
  std::string_view description;
};

constexpr DirectiveInfo kDirectives[] = {
    {"FORCE-TASK-BREAKDOWN", "Force a granular, dependency-ordered task breakdown."},
    {"ARCHITECTURE", "Inject the application architecture as context."},
    {"MEMORY", "Inject relevant project memories (recollo) as context."},
    {"VALIDATE-RULES", "Validate output against guardian rules; block violations."},
    {"FULL-TESTS", "Require the full unit-test suite to run and pass."},
    {"FIX-TEST", "Treat a pre-existing failing test as the goal (don't excuse it)."},
};

const std::map<std::string, std::string, std::less<>>& acceptedNames() {
  static const auto* names = new std::map<std::string, std::string, std::less<>>{
      {"FORCE-TASK-BREAKDOWN", "FORCE-TASK-BREAKDOWN"},
      {"PLAN", "FORCE-TASK-BREAKDOWN"},
      {"PLANNING", "FORCE-TASK-BREAKDOWN"},
      {"TASK-BREAKDOWN", "FORCE-TASK-BREAKDOWN"},
      {"ARCHITECTURE", "ARCHITECTURE"},
      {"ARCHITECTURE-DIAGRAM", "ARCHITECTURE"},
      {"ARCH", "ARCHITECTURE"},
      {"MEMORY", "MEMORY"},
      {"MEMORIES", "MEMORY"},
      {"VALIDATE-RULES", "VALIDATE-RULES"},
      {"RULES", "VALIDATE-RULES"},
      {"FULL-TESTS", "FULL-TESTS"},
      {"ALL-TESTS", "FULL-TESTS"},
      {"FIX-TEST", "FIX-TEST"},
      {"FIX-TESTS", "FIX-TEST"},
  };
  return *names;
}

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

char foldASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::pair<DirectiveSet, std::string> ParseDirectives(std::string_view text) {
  DirectiveSet set;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "$$") == 0) {
      size_t j = i + 2;
      while (j < text.size() && isNameChar(text[j])) ++j;
      if (j > i + 2 && text.compare(j, 2, "$$") == 0) {
        std::string name = base::ToUpper(base::TrimSpace(text.substr(i + 2, j - i - 2)));
        auto it = acceptedNames().find(name);
        if (it != acceptedNames().end()) {
          set[it->second] = true;
        } else {
          out.append(text.substr(i, j + 2 - i));
        }
        i = j + 2;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return {std::move(set), detail::collapseSpaces(out)};
}

std::string_view DirectiveDescription(std::string_view directive) {
  for (const auto& d : kDirectives)
    if (d.canonical == directive) return d.description;
  return {};
}

namespace detail {

std::string cutBytes(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  std::string out(base::TruncateBytes(text, max));
  out += "…";
  return out;
}

bool containsFold(std::string_view text, std::string_view piece) {
  if (piece.empty()) return true;
  if (piece.size() > text.size()) return false;
  for (size_t i = 0; i + piece.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < piece.size() && foldASCII(text[i + k]) == foldASCII(piece[k])) ++k;
    if (k == piece.size()) return true;
  }
  return false;
}

bool looksTimedOut(std::string_view err) {
  static constexpr std::string_view kMarkers[] = {"context deadline exceeded",
                                                  "Timeout",
                                                  "timeout",
                                                  "deadline",
                                                  "i/o timeout",
                                                  "Client.Timeout"};
  for (auto m : kMarkers)
    if (containsFold(err, m)) return true;
  return false;
}

std::chrono::seconds defaultLLMTimeout() {
  constexpr std::chrono::seconds kDefault{300};
  const char* raw = std::getenv("TESSIVANE_LLM_TIMEOUT");
  if (raw == nullptr) return kDefault;
  std::string_view v = base::TrimSpace(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0) return kDefault;
  return std::chrono::seconds(n);
}

std::string previewContent(std::string_view content, const std::vector<llm::ImageData>& images) {
  if (images.empty()) return std::string(content);
  std::string out(content);
  if (!base::TrimSpace(content).empty()) out += ' ';
  out += "[" + std::to_string(images.size()) + " image attachment(s)]";
  return out;
}

std::string messagePreview(const std::vector<llm::Message>& msgs) {
  if (msgs.empty()) return {};
  const auto& m = msgs.back();
  return std::string(base::TrimSpace(m.Role + ": " + previewContent(m.Content, m.Images)));
}

std::string messagesPreview(const std::vector<llm::Message>& msgs) {
  std::string out;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += msgs[i].Role + ": " + previewContent(msgs[i].Content, msgs[i].Images);
  }
  return std::string(base::TrimSpace(out));
}

std::string rolePreview(const std::vector<llm::Message>& msgs, std::string_view role) {
  for (const auto& m : msgs)
    if (m.Role == role) return std::string(base::TrimSpace(previewContent(m.Content, m.Images)));
  return {};
}

std::string collapseSpaces(std::string_view text) {
  // Lines lose their trailing blanks and tabs.
  std::string joined;
  joined.reserve(text.size());
  bool first = true;
  for (auto line : base::Split(text, "\n")) {
    if (!first) joined.push_back('\n');
    first = false;
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    joined.append(line.substr(0, end));
  }
  // Three or more line feeds become two; runs of blanks and tabs become one blank.
  std::string out;
  out.reserve(joined.size());
  for (size_t i = 0; i < joined.size();) {
    char c = joined[i];
    size_t j = i;
    if (c == '\n') {
      while (j < joined.size() && joined[j] == '\n') ++j;
      out.append(j - i >= 3 ? 2 : j - i, '\n');
      i = j;
    } else if (c == ' ' || c == '\t') {
      while (j < joined.size() && (joined[j] == ' ' || joined[j] == '\t')) ++j;
      if (j - i >= 2) {
        out.push_back(' ');
      } else {
        out.push_back(c);
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return std::string(base::TrimSpace(out));
}

}  // namespace detail
}  // namespace tessivane::guardian
