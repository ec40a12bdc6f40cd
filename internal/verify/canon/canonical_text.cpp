#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <ranges>
#include <cstdio>
#include <map>

#include "internal/verify/canon/canon.h"
#include "internal/base/strings.h"

namespace tessivane::verify::canon {

using astmirror::Node;

namespace {
// The children of `n` as plain pointers, in order.
auto childNodes(const Node* n) {
  return n->Children | std::views::transform([](const std::unique_ptr<Node>& c) -> const Node* {
           return c.get();
         });
}
}  // namespace

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSurrogate(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}

// The control character of a one-letter escape shared by C-family string literals (\n and the
// like), or nothing for any other letter.
std::optional<char> oneLetterEscape(char e) {
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return std::nullopt;
  }
}

// Reads `n` hex digits at s[i..]; -1 when there are fewer or one is not hex.
int64_t HexDigits(std::string_view s, size_t i, size_t n) {
  if (i + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = HexVal(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One UTF-8 character at s[i..]: its code point and width; width 0 for an invalid byte (Go's
// decoding: a bad byte counts alone).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0, 0};
  return {static_cast<uint32_t>(cp), static_cast<size_t>(n)};
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

constexpr size_t kMaxRadixDigits = 4096;

}  // namespace

std::optional<std::string> normalizeIntLiteral(std::string_view text) {
  std::string t;
  for (char c : text)
    if (c != '_') t += c;
  if (t.empty()) return std::nullopt;
  if (t.size() >= 2 && t[0] == '0' && IsDigit(t[1])) return std::nullopt;
  int base = 10;
  std::string_view digits = t;
  if (t.size() >= 3 && t[0] == '0') {
    char p = t[1];
    if (p == 'b' || p == 'B') base = 2;
    if (p == 'o' || p == 'O') base = 8;
    if (p == 'x' || p == 'X') base = 16;
    if (base != 10) digits.remove_prefix(2);
  }
  if (base == 10) {
    // Already in decimal form: no leading zero is left.
    if (!std::all_of(digits.begin(), digits.end(), IsDigit)) return std::nullopt;
    return t;
  }
  // The change of base is quadratic in the length; literals longer than any real program holds
  // keep their own text.
  if (digits.size() > kMaxRadixDigits) return std::nullopt;
  // Little-endian limbs of 10^9.
  std::vector<uint32_t> limbs{0};
  for (char c : digits) {
    int d = base == 16 ? HexVal(c) : (IsDigit(c) ? c - '0' : -1);
    if (d < 0 || d >= base) return std::nullopt;
    uint64_t carry = static_cast<uint64_t>(d);
    for (auto& l : limbs) {
      uint64_t v = static_cast<uint64_t>(l) * static_cast<uint64_t>(base) + carry;
      l = static_cast<uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    if (carry) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09u", limbs[i]);
    out += buf;
  }
  return out;
}

std::optional<std::string> jsUnescapeString(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  char q = text.front();
  if ((q != '"' && q != '\'') || text.back() != q) return std::nullopt;
  std::string_view s = text.substr(1, text.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == q) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[++i];
    if (e != 'a') {  // \a is a plain "a" in JavaScript
      if (auto ctl = oneLetterEscape(e)) {
        out += *ctl;
        continue;
      }
    }
    switch (e) {
      case '\n':
      case '\r':
        return std::nullopt;
      case 'u': {
        if (i + 1 < s.size() && s[i + 1] == '{') {
          size_t close = s.find('}', i + 2);
          if (close == std::string_view::npos || close == i + 2) return std::nullopt;
          uint64_t v = 0;
          for (size_t k = i + 2; k < close; ++k) {
            int d = HexVal(s[k]);
            if (d < 0) return std::nullopt;
            v = v * 16 + static_cast<uint64_t>(d);
            if (v > 0x10FFFF) return std::nullopt;
          }
          base::AppendRune(out, static_cast<char32_t>(v));  // a surrogate becomes U+FFFD
          i = close;
        } else {
          int64_t v = HexDigits(s, i + 1, 4);
          if (v < 0 || IsSurrogate(static_cast<uint32_t>(v))) return std::nullopt;
          base::AppendRune(out, static_cast<char32_t>(v));
          i += 4;
        }
        break;
      }
      case 'x': {
        int64_t v = HexDigits(s, i + 1, 2);
        if (v < 0) return std::nullopt;
        base::AppendRune(out, static_cast<char32_t>(v));
        i += 2;
        break;
      }
      default:
        if (e >= '1' && e <= '9') return std::nullopt;
        if (e == '0') {
          if (i + 1 < s.size() && IsDigit(s[i + 1])) return std::nullopt;
          out += '\0';
          break;
        }
        out += e;
    }
  }
  return out;
}

std::optional<std::string> pyUnescapeString(std::string_view text) {
  if (!text.empty() && (text[0] == 'u' || text[0] == 'U')) text.remove_prefix(1);
  if (text.size() < 2) return std::nullopt;
  char q = text.front();
  if (q != '"' && q != '\'') return std::nullopt;
  std::string_view s;
  bool triple = false;
  if (text.size() >= 6 && text[1] == q && text[2] == q) {
    if (text[text.size() - 1] != q || text[text.size() - 2] != q || text[text.size() - 3] != q)
      return std::nullopt;
    s = text.substr(3, text.size() - 6);
    triple = true;
  } else {
    if (text.back() != q) return std::nullopt;
    s = text.substr(1, text.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      if (!triple && c == q) return std::nullopt;
      out += c;
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[++i];
    if (auto ctl = oneLetterEscape(e)) {
      out += *ctl;
      continue;
    }
    switch (e) {
      case '"':
      case '\'':
      case '\\':
        out += e;
        break;
      case '\n':
        break;
      case 'x': {
        int64_t v = HexDigits(s, i + 1, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        int64_t v = HexDigits(s, i + 1, n);
        if (v < 0 || v > 0x10FFFF || IsSurrogate(static_cast<uint32_t>(v))) return std::nullopt;
        base::AppendRune(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        if (e < '0' || e > '7') return std::nullopt;
        int v = e - '0';
        for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
          v = v * 8 + (s[++i] - '0');
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
      }
    }
  }
  return out;
}

std::optional<std::string> goUnquoteString(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  char q = text.front();
  if (text.back() != q) return std::nullopt;
  std::string_view s = text.substr(1, text.size() - 2);
  std::string out;
  if (q == '`') {
    if (s.find('`') != std::string_view::npos) return std::nullopt;
    for (char c : s)
      if (c != '\r') out += c;
    return out;
  }
  if (q != '"') return std::nullopt;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      if (static_cast<unsigned char>(c) < 0x80) {
        out += c;
      } else {
        auto [cp, w] = DecodeRune(s, i);
        if (w == 0) {
          base::AppendRune(out, base::kRuneError);  // Go reads a bad byte as U+FFFD
        } else {
          out.append(s.substr(i, w));
          i += w - 1;
        }
      }
      continue;
    }
    if (i + 1 >= s.size()) return std::nullopt;
    char e = s[++i];
    if (auto ctl = oneLetterEscape(e)) {
      out += *ctl;
      continue;
    }
    switch (e) {
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        int64_t v = HexDigits(s, i + 1, 2);
        if (v < 0) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        int64_t v = HexDigits(s, i + 1, n);
        if (v < 0 || v > 0x10FFFF || IsSurrogate(static_cast<uint32_t>(v))) return std::nullopt;
        base::AppendRune(out, static_cast<char32_t>(v));
        i += n;
        break;
      }
      default: {
        if (e < '0' || e > '7' || i + 2 >= s.size()) return std::nullopt;
        int v = e - '0';
        for (int k = 1; k <= 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return std::nullopt;
        out += static_cast<char>(v);
        i += 2;
      }
    }
  }
  return out;
}

namespace {

bool IsPyExcluded(const Node* n) {
  const Node* p = n->Parent;
  if (!p) return false;
  if (p->Type == "attribute" && n->Field == "attribute") return true;
  if (p->Type == "dotted_name" || p->Type == "aliased_import" || p->Type == "import_statement" ||
      p->Type == "import_from_statement")
    return true;
  return p->Type == "keyword_argument" && n->Field == "name";
}

bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

constexpr std::array<std::string_view, 9> kPunct = {",", ";", "(", ")", "{", "}", "[", "]", ":"};

class Emitter {
 public:
  Emitter(std::string lang, std::string_view source,
          std::unordered_map<std::string, std::string> placeholders)
      : lang_(std::move(lang)), source_(source), placeholders_(std::move(placeholders)) {}

  std::string Emit(const Node* root) {
    // A frame is a node to emit or, with a null node, a text to append when it is reached.
    struct Frame {
      const Node* node;
      std::string_view text;
    };
    std::vector<Frame> stack{{root, {}}};
    while (!stack.empty()) {
      Frame f = stack.back();
      stack.pop_back();
      if (!f.node) {
        out_ += f.text;
        continue;
      }
      const Node* n = f.node;
      if (!n->Named) {
        std::string_view t = Text(n);
        if (t.empty() || IsBlank(t) || std::find(kPunct.begin(), kPunct.end(), t) != kPunct.end())
          continue;
        out_ += ' ';
        out_ += t;
        continue;
      }
      if (n->Type.find("comment") != std::string::npos) continue;
      if (auto inc = Increment(n)) {
        out_ += inc->second ? "(#inc1" : "(#dec1";
        stack.push_back({nullptr, ")"});
        stack.push_back({inc->first, {}});
        continue;
      }
      if (auto lit = LiteralForm(n)) {
        out_ += ' ';
        out_ += *lit;
        continue;
      }
      if (!n->Children.empty()) {
        out_ += '(';
        out_ += n->Type;
        stack.push_back({nullptr, ")"});
        for (auto it = n->Children.rbegin(); it != n->Children.rend(); ++it)
          stack.push_back({it->get(), {}});
        continue;
      }
      out_ += ' ';
      std::string_view t = Text(n);
      if (n->Type == "identifier" && n->Parent && !(lang_ == "py" && IsPyExcluded(n))) {
        auto it = placeholders_.find(std::string(t));
        if (it != placeholders_.end()) t = it->second;
      }
      out_ += t;
    }
    return std::move(out_);
  }

 private:
  std::string_view Text(const Node* n) const { return n->Text(source_); }

  bool IsLiteralOne(const Node* n) const {
    if (!n || (n->Type != "number" && n->Type != "integer" && n->Type != "int_literal"))
      return false;
    auto v = normalizeIntLiteral(Text(n));
    return v && *v == "1";
  }

  std::string_view Operator(const Node* n) const {
    if (const Node* op = n->ChildByField("operator")) return Text(op);
    for (const Node* c : childNodes(n))
      if (!c->Named) return Text(c);
    return {};
  }

  // x + 1, 1 + x (when `plus`) or x - 1 with x named `name`.
  bool IsNamePlusMinusOne(const Node* u, std::string_view name, bool plus) const {
    if (!u || u->Type != "binary_expression") return false;
    std::string_view op;
    if (const Node* o = u->ChildByField("operator")) op = Text(o);
    if (op != (plus ? "+" : "-")) return false;
    const Node* l = u->ChildByField("left");
    const Node* r = u->ChildByField("right");
    auto is_name = [&](const Node* x) { return x && x->Type == "identifier" && Text(x) == name; };
    if (is_name(l) && IsLiteralOne(r)) return true;
    return plus && IsLiteralOne(l) && is_name(r);
  }

  // The incremented node and whether it is an increment (true) or a decrement (false).
  std::optional<std::pair<const Node*, bool>> Increment(const Node* n) const {
    if (lang_ == "go") {
      if (n->Type == "inc_statement" || n->Type == "dec_statement") {
        if (const Node* c = n->NamedChild(0)) return std::make_pair(c, n->Type == "inc_statement");
        return std::nullopt;
      }
      if (n->Type != "assignment_statement") return std::nullopt;
      const Node* left = n->ChildByField("left");
      const Node* right = n->ChildByField("right");
      if (!left || !right || left->NamedChildCount() != 1 || right->NamedChildCount() != 1)
        return std::nullopt;
      const Node* t = left->NamedChild(0);
      const Node* u = right->NamedChild(0);
      std::string_view op = Operator(n);
      if ((op == "+=" || op == "-=") && IsLiteralOne(u)) return std::make_pair(t, op == "+=");
      if (op == "=" && t->Type == "identifier") {
        if (IsNamePlusMinusOne(u, Text(t), true)) return std::make_pair(t, true);
        if (IsNamePlusMinusOne(u, Text(t), false)) return std::make_pair(t, false);
      }
      return std::nullopt;
    }
    if (lang_ != "js") return std::nullopt;
    if (n->Type != "update_expression" && n->Type != "augmented_assignment_expression" &&
        n->Type != "assignment_expression")
      return std::nullopt;
    const Node* p = n->Parent;
    bool unused =
        p && ((p->Type == "expression_statement" &&
               !(p->Field == "condition" && p->Parent && p->Parent->Type == "for_statement")) ||
              p->Type == "for_statement");
    if (!unused) return std::nullopt;
    if (n->Type == "update_expression") {
      std::string_view op = Operator(n);
      const Node* arg = n->ChildByField("argument");
      if (arg && (op == "++" || op == "--")) return std::make_pair(arg, op == "++");
      return std::nullopt;
    }
    const Node* left = n->ChildByField("left");
    const Node* right = n->ChildByField("right");
    if (!left || !right) return std::nullopt;
    if (n->Type == "augmented_assignment_expression") {
      std::string_view op = Operator(n);
      if ((op == "+=" || op == "-=") && IsLiteralOne(right))
        return std::make_pair(left, op == "+=");
      return std::nullopt;
    }
    if (left->Type != "identifier") return std::nullopt;
    if (IsNamePlusMinusOne(right, Text(left), true)) return std::make_pair(left, true);
    if (IsNamePlusMinusOne(right, Text(left), false)) return std::make_pair(left, false);
    return std::nullopt;
  }

  std::optional<std::string> LiteralForm(const Node* n) const {
    const std::string& t = n->Type;
    std::string_view text = Text(n);
    if ((lang_ == "go" && t == "int_literal") || (lang_ == "js" && t == "number") ||
        (lang_ == "py" && t == "integer")) {
      auto v = normalizeIntLiteral(text);
      return v ? *v : std::string(text);
    }
    if (lang_ == "go" && (t == "interpreted_string_literal" || t == "raw_string_literal")) {
      auto v = goUnquoteString(text);
      return v ? base::Quote(*v) : std::string(text);
    }
    if ((lang_ == "js" || lang_ == "py") && t == "string") {
      auto v = lang_ == "js" ? jsUnescapeString(text) : pyUnescapeString(text);
      if (v) return base::Quote(*v);
    }
    return std::nullopt;
  }

  std::string lang_;
  std::string_view source_;
  std::unordered_map<std::string, std::string> placeholders_;
  std::string out_;
};

std::string ReduceLang(std::string_view lang) {
  if (lang == "ts" || lang == "tsx") return "js";
  return std::string(lang);
}

}  // namespace

base::Result<std::string> CanonicalASTFromMirror(std::string_view lang_code,
                                                 std::string_view source, const Node* root,
                                                 const std::vector<std::string>& params) {
  if (!root) return base::Fail("canon: nil mirror");
  std::string lang = ReduceLang(lang_code);
  Bindings b = collectBindings(lang, root, source, params);

  std::unordered_map<std::string, std::vector<const Node*>> occ;
  if (!b.scope.empty()) {
    root->Walk([&](const Node& n) {
      if (n.Type == "identifier" && n.Parent && !(lang == "py" && IsPyExcluded(&n)))
        occ[std::string(n.Text(source))].push_back(&n);
      return true;
    });
  }
  struct Candidate {
    std::string name;
    uint32_t first;
  };
  std::vector<Candidate> candidates;
  for (const auto& [name, scope] : b.scope) {
    if (b.keep.contains(name)) continue;
    auto it = occ.find(name);
    if (it == occ.end()) continue;  // no occurrence: no placeholder
    if (scope && !std::all_of(it->second.begin(), it->second.end(), [&](const Node* o) {
          return o->Start >= scope->Start && o->End <= scope->End;
        }))
      continue;
    candidates.push_back({name, it->second.front()->Start});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.first != b.first ? a.first < b.first : a.name < b.name;
  });
  std::unordered_map<std::string, std::string> placeholders;
  for (size_t i = 0; i < candidates.size(); ++i)
    placeholders.emplace(candidates[i].name, "#v" + std::to_string(i));
  return Emitter(lang, source, std::move(placeholders)).Emit(root);
}

}  // namespace tessivane::verify::canon
