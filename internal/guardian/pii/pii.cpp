#include "internal/guardian/pii/pii.h"

#include <re2/re2.h>

#include <memory>

namespace tessivane::guardian::pii {

namespace {

struct Pattern {
  std::string kind;
  std::unique_ptr<RE2> re;
  bool (*validate)(std::string_view) = nullptr;
  bool trimSeparators = false;
};

// Key characters: letters, digits, "_" and "-". Anthropic's and OpenRouter's keys begin with
// OpenAI's prefix; their patterns come first so those keys are reported under their own kinds.
const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern>* const table = [] {
    const std::vector<std::pair<std::string, std::string>> specs = {
        {"API_KEY_ANTHROPIC", R"(sk-ant-(?:api\d{2}-)?[A-Za-z0-9_-]{20,})"},
        {"OPEN_ROUTER_API_KEY", R"(sk-or-v1-[A-Za-z0-9_-]{20,})"},
        {"API_KEY_OPENAI", R"(sk-(?:proj-)?[A-Za-z0-9_-]{20,})"},
        {"API_KEY_GITHUB", R"(gh[pousr]_[A-Za-z0-9]{36,})"},
        {"API_KEY_AWS", R"(AKIA[0-9A-Z]{16})"},
        {"API_KEY_STRIPE", R"((?:sk|pk)_(?:live|test)_[A-Za-z0-9]{20,})"},
        {"API_KEY_RESEND", R"(re_[A-Za-z0-9]{8,}[A-Za-z0-9_-]+)"},
        {"API_KEY_SUPABASE", R"(sb_(?:secret|publishable)_[A-Za-z0-9_-]{16,})"},
        {"JWT", R"(eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,})"},
        {"GROQ_API_KEY", R"(gsk_[A-Za-z0-9_-]{20,})"},
        {"NOTION_API_KEY", R"(ntn_[A-Za-z0-9_-]{20,})"},
        {"GEMINI_API_KEY", R"(AIzaSy[A-Za-z0-9_-]{20,})"},
        {"RECOLLO_API_KEY", R"(rcl_[A-Za-z0-9_-]{20,})"},
        {"GENERIC_LIVE_SECRET_KEY", R"(sk_live_[A-Za-z0-9_-]{20,})"},
        {"GENERIC_SECRET_KEY", R"(sk_[A-Za-z0-9_-]{20,})"},
        {"SLACK_API_KEY", R"(xox[baprs]-[A-Za-z0-9]{10,})"},
        {"ZUPLO_API_KEY", R"(zpka_[A-Za-z0-9_-]{20,})"},
        {"SSN", R"(\b\d{3}-\d{2}-\d{4}\b)"},
        {"CREDIT_CARD", R"(\b(?:\d[ -]?){13,19}\b)"},
    };
    auto* out = new std::vector<Pattern>();
    RE2::Options options;
    options.set_log_errors(false);
    for (const auto& [kind, expr] : specs) {
      Pattern p{kind, std::make_unique<RE2>(expr, options)};
      if (kind == "CREDIT_CARD") {
        p.validate = LuhnValid;
        p.trimSeparators = true;
      }
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *table;
}

}  // namespace

bool LuhnValid(std::string_view match) {
  std::string digits;
  for (char c : match)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() < 13 || digits.size() > 19) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

std::pair<std::string, std::vector<std::string>> Scrubber::Scrub(std::string_view input) const {
  std::string text(input);
  std::vector<std::string> kinds;
  for (const Pattern& p : patterns()) {
    if (!p.re->ok()) continue;
    std::string out;
    size_t pos = 0;
    bool changed = false;
    re2::StringPiece whole(text);
    re2::StringPiece m;
    while (pos <= text.size() && p.re->Match(whole, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = size_t(m.data() - text.data());
      size_t end = start + m.size();
      if (p.trimSeparators) {
        // The expression may take the separator after the last digit; it stays in the text.
        while (end > start && (text[end - 1] == ' ' || text[end - 1] == '-')) --end;
        m = re2::StringPiece(text.data() + start, end - start);
      }
      out.append(text, pos, start - pos);
      if (p.validate && !p.validate(std::string_view(m.data(), m.size()))) {
        out.append(m.data(), m.size());
      } else {
        out += "[REDACTED:" + p.kind + "]";
        kinds.push_back(p.kind);
        changed = true;
      }
      pos = end;
      if (end == start) {
        // No pattern matches empty text; this only guards the loop.
        if (pos < text.size()) out.push_back(text[pos]);
        ++pos;
      }
    }
    if (!changed) continue;
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return {std::move(text), std::move(kinds)};
}

}  // namespace tessivane::guardian::pii
