#include "internal/agentloop/regex_translate.h"

#include <cstdio>

namespace tessivane::agentloop {
namespace {

constexpr std::string_view kJSSpace =
    "\\t\\n\\x0B\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}\\x{FEFF}";

std::string Hex(uint32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", cp);
  return buf;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

class Translator {
 public:
  Translator(std::string_view p, bool dot_all, bool unicode)
      : p_(p), dotAll_(dot_all), unicode_(unicode) {}

  base::Result<RegexTranslation> Run() {
    RegexTranslation out;
    int depth = 0;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == '\\') {
        auto esc = Escape(false);
        if (!esc) return base::Fail(esc.error());
        if (!reason_.empty()) return Refuse(out);
        out_ += *esc;
        continue;
      }
      if (c == '[') {
        TRY_STATUS(Class());
        if (!reason_.empty()) return Refuse(out);
        continue;
      }
      if (c == '(') {
        ++depth;
        if (p_.substr(i_).starts_with("(?=") || p_.substr(i_).starts_with("(?!")) {
          reason_ = "lookahead";
          return Refuse(out);
        }
        if (p_.substr(i_).starts_with("(?<=") || p_.substr(i_).starts_with("(?<!")) {
          reason_ = "lookbehind";
          return Refuse(out);
        }
        if (p_.substr(i_).starts_with("(?<")) {
          out_ += "(?P<";
          i_ += 3;
          continue;
        }
        out_ += c;
        ++i_;
        continue;
      }
      if (c == ')') {
        if (--depth < 0) return base::Fail("unmatched ')'");
        out_ += c;
        ++i_;
        continue;
      }
      if (c == '.') {
        out_ += dotAll_ ? "(?s:.)" : "[^\\n\\r\\x{2028}\\x{2029}]";
        ++i_;
        continue;
      }
      out_ += c;
      ++i_;
    }
    if (depth != 0) return base::Fail("unterminated group");
    out.pattern = out_;
    return out;
  }

 private:
  base::Result<RegexTranslation> Refuse(RegexTranslation& out) {
    out.needs_backtracking = true;
    out.reason = reason_;
    out.pattern.clear();
    return out;
  }

  // One escape at i_ (a backslash); the RE2 text for it.
  base::Result<std::string> Escape(bool in_class) {
    ++i_;
    if (i_ >= p_.size()) return base::Fail("\\ at end of pattern");
    char c = p_[i_++];
    switch (c) {
      case 'd': return std::string("\\d");
      case 'D': return std::string("\\D");
      case 'w': return std::string("\\w");
      case 'W': return std::string("\\W");
      case 's': return in_class ? std::string(kJSSpace) : "[" + std::string(kJSSpace) + "]";
      case 'S':
        if (in_class) {
          reason_ = "a negated space class inside a character class";
          return std::string();
        }
        return "[^" + std::string(kJSSpace) + "]";
      case 'b': return in_class ? std::string("\\x08") : std::string("\\b");
      case 'B': return in_class ? std::string("B") : std::string("\\B");
      case 'n': return std::string("\\n");
      case 'r': return std::string("\\r");
      case 't': return std::string("\\t");
      case 'f': return std::string("\\f");
      case 'v': return std::string("\\x0B");
      case '0':
        if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9' && unicode_)
          return base::Fail("invalid decimal escape");
        return std::string("\\x00");
      case 'c':
        if (i_ < p_.size() && ((p_[i_] >= 'a' && p_[i_] <= 'z') || (p_[i_] >= 'A' && p_[i_] <= 'Z')))
          return Hex(static_cast<uint32_t>(p_[i_++]) % 32);
        return std::string("\\\\c");
      case 'x':
        if (i_ + 1 < p_.size() && IsHex(p_[i_]) && IsHex(p_[i_ + 1])) {
          std::string h(p_.substr(i_, 2));
          i_ += 2;
          return "\\x{" + h + "}";
        }
        return std::string("x");
      case 'u': {
        if (unicode_ && i_ < p_.size() && p_[i_] == '{') {
          size_t close = p_.find('}', i_);
          if (close == std::string_view::npos) return base::Fail("invalid unicode escape");
          std::string h(p_.substr(i_ + 1, close - i_ - 1));
          if (h.empty() || h.size() > 6) return base::Fail("invalid unicode escape");
          for (char x : h)
            if (!IsHex(x)) return base::Fail("invalid unicode escape");
          i_ = close + 1;
          return "\\x{" + h + "}";
        }
        if (i_ + 3 < p_.size() + 0 && IsHex(p_[i_]) && IsHex(p_[i_ + 1]) && IsHex(p_[i_ + 2]) &&
            IsHex(p_[i_ + 3])) {
          std::string h(p_.substr(i_, 4));
          i_ += 4;
          return "\\x{" + h + "}";
        }
        if (unicode_) return base::Fail("invalid unicode escape");
        return std::string("u");
      }
      case 'k':
        if (unicode_ || p_.find("(?<") != std::string_view::npos) {
          reason_ = "backreference";
          return std::string();
        }
        return std::string("k");
      case 'p':
      case 'P':
        if (unicode_) {
          reason_ = "Unicode property escape";
          return std::string();
        }
        return std::string(1, c);
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      if (in_class) {
        if (unicode_) return base::Fail("invalid class escape");
        return Hex(static_cast<uint32_t>(c - '0'));  // legacy octal
      }
      reason_ = "backreference";
      return std::string();
    }
    if (IsAlnum(c) || c == '_') {
      if (unicode_) return base::Fail(std::string("invalid escape \\") + c);
      return std::string(1, c);
    }
    if (static_cast<unsigned char>(c) >= 0x80) {
      // A multi-byte character escaped: keep it literal.
      std::string s(1, c);
      while (i_ < p_.size() && (static_cast<unsigned char>(p_[i_]) & 0xC0) == 0x80) s += p_[i_++];
      return s;
    }
    return std::string("\\") + c;
  }

  base::Status Class() {
    ++i_;  // '['
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string body;
    bool closed = false;
    while (i_ < p_.size()) {
      char c = p_[i_];
      if (c == ']') {
        ++i_;
        closed = true;
        break;
      }
      if (c == '\\') {
        auto esc = Escape(true);
        if (!esc) return base::Fail(esc.error());
        if (!reason_.empty()) return base::Ok();
        body += *esc;
        continue;
      }
      if (c == '[' || c == '&' || c == '~' || c == '|') {
        body += '\\';
        body += c;
        ++i_;
        continue;
      }
      body += c;
      ++i_;
    }
    if (!closed) return base::Fail("unterminated character class");
    if (body.empty()) {
      out_ += negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
      return base::Ok();
    }
    out_ += negated ? "[^" : "[";
    out_ += body;
    out_ += "]";
    return base::Ok();
  }

  std::string_view p_;
  bool dotAll_, unicode_;
  size_t i_ = 0;
  std::string out_;
  std::string reason_;
};

}  // namespace

base::Result<RegexTranslation> translateJSRegExp(std::string_view pattern, bool dot_all,
                                                 bool unicode) {
  return Translator(pattern, dot_all, unicode).Run();
}

}  // namespace tessivane::agentloop
