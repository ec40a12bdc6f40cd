#include "internal/agentloop/published_json.h"

#include <re2/re2.h>

#include <set>

#include "internal/agentloop/engine.h"
#include "internal/agentloop/flight_log.h"
#include "internal/agentloop/flow_run.h"
#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr size_t kMaxNesting = 1000;

bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

enum class T { End, BeginObj, EndObj, BeginArr, EndArr, Colon, Comma, String, Number, Literal };

struct Tok {
  T kind = T::End;
  size_t begin = 0, end = 0;
};

std::string charDesc(char c) {
  if (c == '\'') return "'\\''";
  if (static_cast<unsigned char>(c) < 0x20) return base::Quote(std::string(1, c));
  return std::string("'") + c + "'";
}

// A streaming JSON tokenizer: strings are checked but not decoded, numbers and literals are kept
// as their text.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  base::Result<Tok> next() {
    while (pos_ < s_.size() && isWS(s_[pos_])) ++pos_;
    if (pos_ >= s_.size()) return Tok{T::End, pos_, pos_};
    size_t b = pos_;
    char c = s_[pos_];
    auto single = [&](T k) {
      ++pos_;
      return Tok{k, b, pos_};
    };
    switch (c) {
      case '{':
        return single(T::BeginObj);
      case '}':
        return single(T::EndObj);
      case '[':
        return single(T::BeginArr);
      case ']':
        return single(T::EndArr);
      case ':':
        return single(T::Colon);
      case ',':
        return single(T::Comma);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return base::Fail("invalid character " + charDesc(c) + " looking for beginning of value");
    }
  }

 private:
  base::Result<Tok> string() {
    size_t b = pos_++;
    while (pos_ < s_.size()) {
      unsigned char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Tok{T::String, b, pos_};
      }
      if (c < 0x20)
        return base::Fail("invalid character " + charDesc(char(c)) + " in string literal");
      if (c == '\\') {
        if (++pos_ >= s_.size()) break;
        char e = s_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i)
            if (pos_ + i >= s_.size() || !isxdigit(static_cast<unsigned char>(s_[pos_ + i])))
              return base::Fail("invalid character in \\u hexadecimal character escape");
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return base::Fail("invalid character " + charDesc(e) + " in string escape code");
        }
      }
      ++pos_;
    }
    return base::Fail("unexpected end of JSON input");
  }

  base::Result<Tok> literal(std::string_view word) {
    size_t b = pos_;
    for (char w : word) {
      if (pos_ >= s_.size()) return base::Fail("unexpected end of JSON input");
      if (s_[pos_] != w)
        return base::Fail("invalid character " + charDesc(s_[pos_]) + " in literal " +
                          std::string(word) + " (expecting " + charDesc(w) + ")");
      ++pos_;
    }
    return Tok{T::Literal, b, pos_};
  }

  base::Result<Tok> number() {
    size_t b = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    auto fail = [&]() -> base::Result<Tok> {
      if (pos_ >= s_.size()) return base::Fail("unexpected end of JSON input");
      return base::Fail("invalid character " + charDesc(s_[pos_]) + " in numeric literal");
    };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return fail();
    if (s_[pos_] == '0')
      ++pos_;
    else
      while (digit()) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail();
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail();
      while (digit()) ++pos_;
    }
    return Tok{T::Number, b, pos_};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

bool isValueStart(T k) {
  return k == T::BeginObj || k == T::BeginArr || k == T::String || k == T::Number ||
         k == T::Literal;
}

std::string tokDesc(std::string_view s, const Tok& t) {
  if (t.kind == T::End) return "unexpected end of JSON input";
  return "invalid character " + charDesc(s[t.begin]);
}

// Checks that `body` is exactly one JSON value and returns it without white space between
// tokens.
base::Result<std::string> compactJSON(std::string_view body) {
  Lexer lx(body);
  std::string out;
  out.reserve(body.size());
  // Container stack: true for an object.
  std::vector<bool> stack;
  enum class S { Value, KeyOrEnd, Key, Colon, CommaOrEnd, ValueOrEnd } st = S::Value;
  bool done = false;
  while (true) {
    ASSIGN_OR_RETURN(Tok t, lx.next());
    if (done) {
      if (t.kind == T::End) return out;
      return base::Fail(tokDesc(body, t) + " after top-level value");
    }
    if (t.kind == T::End) return base::Fail("unexpected end of JSON input");
    auto text = body.substr(t.begin, t.end - t.begin);
    auto valueDone = [&] {
      if (stack.empty())
        done = true;
      else
        st = S::CommaOrEnd;
    };
    switch (st) {
      case S::Value:
      case S::ValueOrEnd:
        if (st == S::ValueOrEnd && t.kind == T::EndArr) {
          out += text;
          stack.pop_back();
          valueDone();
          break;
        }
        if (!isValueStart(t.kind))
          return base::Fail(tokDesc(body, t) + " looking for beginning of value");
        out += text;
        if (t.kind == T::BeginObj || t.kind == T::BeginArr) {
          if (stack.size() >= kMaxNesting) return base::Fail("exceeded max depth");
          stack.push_back(t.kind == T::BeginObj);
          st = t.kind == T::BeginObj ? S::KeyOrEnd : S::ValueOrEnd;
        } else {
          valueDone();
        }
        break;
      case S::KeyOrEnd:
      case S::Key:
        if (st == S::KeyOrEnd && t.kind == T::EndObj) {
          out += text;
          stack.pop_back();
          valueDone();
          break;
        }
        if (t.kind != T::String)
          return base::Fail(tokDesc(body, t) + " looking for beginning of object key string");
        out += text;
        st = S::Colon;
        break;
      case S::Colon:
        if (t.kind != T::Colon) return base::Fail(tokDesc(body, t) + " after object key");
        out += text;
        st = S::Value;
        break;
      case S::CommaOrEnd:
        if (t.kind == T::Comma) {
          out += text;
          st = stack.back() ? S::Key : S::Value;
        } else if ((stack.back() && t.kind == T::EndObj) ||
                   (!stack.back() && t.kind == T::EndArr)) {
          out += text;
          stack.pop_back();
          valueDone();
        } else {
          return base::Fail(tokDesc(body, t) + (stack.back() ? " after object key:value pair"
                                                             : " after array element"));
        }
        break;
    }
  }
}

// The text of a JSON string token (quotes included), unescaped.
std::string unquote(std::string_view tok) {
  std::string out;
  std::string_view s = tok.substr(1, tok.size() - 2);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() + 0 && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          uint32_t lo = std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
        base::AppendRune(out, static_cast<char32_t>(cp));
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

base::Error notOneObject(const base::Error& e) {
  return base::WrapAs(e, "the reply is not one valid JSON object: " + e.message());
}

// Walks the compacted object: top-level keys in order, their raw values, duplicate keys at any
// depth.
base::Status scanPublishedObject(std::string_view text, PublishedObject& out) {
  Lexer lx(text);
  auto first = lx.next();
  if (!first) return base::Fail(notOneObject(first.error()));
  if (first->kind != T::BeginObj) return base::Fail("the reply is not a JSON object");
  struct Frame {
    bool object;
    std::string place;
    std::set<std::string> seen;
  };
  std::vector<Frame> stack;
  stack.push_back({true, "the object", {}});
  std::string pendingKey;  // the key whose value comes next in the current object
  std::string topKey;
  size_t topValueStart = 0;
  bool expectKey = true;
  auto closeValue = [&](size_t end) {
    if (stack.size() == 1 && !topKey.empty())
      out.Values[topKey] = std::string(text.substr(topValueStart, end - topValueStart));
  };
  while (!stack.empty()) {
    ASSIGN_OR_RETURN(Tok t, lx.next());
    auto& top = stack.back();
    if (t.kind == T::End) return base::Fail("unexpected end of JSON input");
    if (t.kind == T::Comma) {
      expectKey = top.object;
      continue;
    }
    if (t.kind == T::Colon) continue;
    if (t.kind == T::EndObj || t.kind == T::EndArr) {
      stack.pop_back();
      if (stack.size() == 1) closeValue(t.end);
      expectKey = false;
      continue;
    }
    if (top.object && expectKey) {
      if (t.kind != T::String) return base::Fail("the reply is not one valid JSON object");
      std::string key = unquote(text.substr(t.begin, t.end - t.begin));
      if (!top.seen.insert(key).second)
        return base::Fail("duplicate key " + base::Quote(key) + " in " + top.place);
      pendingKey = key;
      if (stack.size() == 1) {
        topKey = key;
        out.Keys.push_back(key);
      }
      expectKey = false;
      continue;
    }
    // A value.
    if (stack.size() == 1) topValueStart = t.begin;
    std::string place = top.object ? base::Quote(pendingKey) : top.place;
    if (t.kind == T::BeginObj) {
      if (stack.size() >= kMaxNesting) return base::Fail("exceeded max depth");
      stack.push_back({true, place, {}});
      expectKey = true;
    } else if (t.kind == T::BeginArr) {
      if (stack.size() >= kMaxNesting) return base::Fail("exceeded max depth");
      stack.push_back({false, place, {}});
    } else if (stack.size() == 1) {
      closeValue(t.end);
    }
  }
  auto after = lx.next();
  if (!after || after->kind != T::End)
    return base::Fail(
        "the reply continues after the JSON object; expected exactly one object and nothing else");
  return base::Ok();
}

base::Result<PublishedObject> parseObject(std::string_view body) {
  auto compact = compactJSON(body);
  if (!compact) return base::Fail(notOneObject(compact.error()));
  if (compact->size() > kPublishedObjectMaxBytes)
    return base::Fail("the object is " + std::to_string(compact->size()) +
                      " bytes; a published object is at most " +
                      std::to_string(kPublishedObjectMaxBytes) + " bytes");
  PublishedObject obj;
  TRY_STATUS(scanPublishedObject(*compact, obj));
  if (obj.Keys.size() > kPublishedMaxKeys)
    return base::Fail("the object has " + std::to_string(obj.Keys.size()) +
                      " top-level keys; a published object has at most " +
                      std::to_string(kPublishedMaxKeys));
  obj.Canonical = std::move(*compact);
  return obj;
}

base::Result<std::string> publishedJSONBody(std::string_view reply) {
  auto trimmed = base::TrimSpace(reply);
  if (trimmed.empty()) return base::Fail("the reply is empty; expected one JSON object");
  std::string body(trimmed);
  if (trimmed.starts_with("```")) {
    auto lines = base::Split(trimmed, "\n");
    std::string info = base::ToLower(base::TrimSpace(lines[0].substr(3)));
    if (!info.empty() && info != "json")
      return base::Fail("the reply is a " + base::Quote(oneLineFlight(info, 40)) +
                        " code block; expected one JSON object, bare or as the whole of a single "
                        "```json block");
    if (lines.size() < 2 || base::TrimSpace(lines.back()) != "```")
      return base::Fail(
          "the reply opens a code fence but does not end with its closing ```; expected one "
          "JSON object, bare or as the whole of a single ```json block, with nothing after it");
    std::vector<std::string_view> inner(lines.begin() + 1, lines.end() - 1);
    for (auto l : inner)
      if (base::TrimSpace(l).starts_with("```"))
        return base::Fail(
            "the reply holds more than one code block; expected exactly one JSON "
            "object");
    body = std::string(base::TrimSpace(base::Join(std::span<const std::string_view>(inner), "\n")));
  }
  if (!body.starts_with("{"))
    return base::Fail(
        "expected one JSON object (bare, or as the whole of a single ```json block), but the "
        "reply begins " +
        base::Quote(oneLineFlight(body, 40)));
  return body;
}

base::Status checkDeclaredKeys(const PublishedObject& obj, const OutputContract& c) {
  std::vector<std::string> problems;
  for (const auto& k : c.Keys) {
    auto it = obj.Values.find(k.Name);
    if (it == obj.Values.end()) {
      if (!k.Optional) problems.push_back("required key " + base::Quote(k.Name) + " is missing");
      continue;
    }
    if (jsonValueKind(it->second) == "null") {
      if (!k.Optional) problems.push_back("required key " + base::Quote(k.Name) + " is null");
      continue;
    }
    if (auto st = checkJSONValueType(it->second, k.Type); !st)
      problems.push_back("key " + base::Quote(k.Name) + " " + st.error().message());
  }
  if (problems.empty()) return base::Ok();
  return base::Fail(base::Join(std::span<const std::string>(problems), "; "));
}

}  // namespace

std::string jsonValueKind(std::string_view raw) {
  auto t = base::TrimSpace(raw);
  if (t.empty()) return "";
  switch (t[0]) {
    case '"':
      return "string";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    case '{':
      return "object";
    default:
      return "number";
  }
}

std::string typeArticle(std::string_view word) {
  if (word == "string") return "a string";
  if (word == "number") return "a number";
  if (word == "integer") return "an integer";
  if (word == "boolean") return "a boolean";
  if (word == "object") return "an object";
  if (word == "array") return "an array";
  if (word == "null") return "null";
  return "nothing";
}

bool isTypeWord(std::string_view w) {
  return w.empty() || w == "string" || w == "number" || w == "integer" || w == "boolean" ||
         w == "object" || w == "array" || w == "any";
}

base::Status checkJSONValueType(std::string_view raw, std::string_view type) {
  if (type.empty() || type == "any") return base::Ok();
  auto kind = jsonValueKind(raw);
  if (type == "integer") {
    if (kind != "number") return base::Fail("must be an integer, got " + typeArticle(kind));
    auto t = base::TrimSpace(raw);
    if (t.find_first_of(".eE") != std::string_view::npos)
      return base::Fail("must be an integer, got " + oneLineFlight(t, 40));
    return base::Ok();
  }
  if (type == "string" || type == "number" || type == "object" || type == "array" ||
      type == "boolean") {
    if (kind == type) return base::Ok();
    return base::Fail("must be " + typeArticle(type) + ", got " + typeArticle(kind));
  }
  return base::Fail("declares unknown type " + base::Quote(type));
}

bool validPublishedKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(key[0])) return false;
  for (char c : key)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

std::string contractLine(std::string_view text) {
  auto f = base::Fields(text);
  return base::Join(std::span<const std::string_view>(f), " ");
}

base::Result<PublishedObject> ParsePublishedJSON(std::string_view reply,
                                                 const OutputContract* contract) {
  if (reply.size() > kPublishedReplyMaxBytes)
    return base::Fail("the reply is " + std::to_string(reply.size()) +
                      " bytes; a published object is at most " +
                      std::to_string(kPublishedObjectMaxBytes) + " bytes");
  ASSIGN_OR_RETURN(auto body, publishedJSONBody(reply));
  ASSIGN_OR_RETURN(auto obj, parseObject(body));
  if (contract && contract->Format == "json") TRY_STATUS(checkDeclaredKeys(obj, *contract));
  return obj;
}

std::string OutputContractInstructions(const OutputContract* c) {
  if (!c || c->Format != "json") return "";
  std::string out =
      "OUTPUT CONTRACT (this step publishes JSON; this replaces any other instruction about the "
      "form of your reply):\n"
      "Reply with exactly one JSON object and nothing else: no prose before or after it, no "
      "Markdown, no code fences.";
  if (auto d = contractLine(c->Description); !d.empty()) out += "\nThe object: " + d;
  if (!c->Keys.empty()) {
    out += "\nKeys:";
    for (const auto& k : c->Keys) {
      out += "\n- " + base::Quote(k.Name) + " (";
      out += k.Type.empty() || k.Type == "any" ? "any type" : k.Type;
      out += k.Optional ? ", optional)" : ", required)";
      if (auto d = contractLine(k.Description); !d.empty()) {
        while (!d.empty() && d.back() == '.') d.pop_back();
        out += ": " + d + ".";
      }
      if (auto ex = contractLine(k.Example); !ex.empty()) out += " Example: " + ex;
    }
    out +=
        "\nRequired keys must be present and not null. Any other top-level key you add is "
        "published as well.";
  } else {
    out += "\nNo keys are declared; every top-level key you include is published.";
  }
  return out;
}

std::string outputContractRepairHint(const base::Error& failure, std::string_view previous) {
  return "REPAIR ONLY THE OUTPUT FORMAT. Your previous reply did not satisfy this step's OUTPUT "
         "CONTRACT: " +
         failure.message() +
         ".\n"
         "Do not call tools, do not redo the work, and do not add analysis, Markdown or code "
         "fences. "
         "Restate the previous reply below as exactly one JSON object that satisfies the OUTPUT "
         "CONTRACT in your instructions.\n"
         "Previous reply:\n<<<\n" +
         clampHeadTail(previous, kPublishedValueMaxBytes) + "\n>>>";
}

std::optional<publishedKeyToken> parsePublishedKeyToken(std::string_view token) {
  auto t = base::TrimSpace(token);
  if (!t.starts_with("out:")) return std::nullopt;
  auto cut = base::Cut(t.substr(4), "#");
  if (!cut) return std::nullopt;
  auto [node, key] = *cut;
  if (node.empty() || node.find_first_of(" \t\r\n{}") != std::string_view::npos)
    return std::nullopt;
  if (!validPublishedKey(key)) return std::nullopt;
  return publishedKeyToken{std::string(node), std::string(key)};
}

std::optional<std::string> publishedValue(std::string_view published, std::string_view key) {
  if (base::TrimSpace(published).empty()) return std::nullopt;
  auto obj = parseObject(base::TrimSpace(published));
  if (!obj) return std::nullopt;
  auto it = obj->Values.find(std::string(key));
  if (it == obj->Values.end()) return std::nullopt;
  return it->second;
}

std::string renderPublishedValue(std::string_view raw) {
  auto t = base::TrimSpace(raw);
  if (jsonValueKind(t) == "string") return unquote(t);
  return std::string(t);
}

const RE2& outTokenPattern() {
  static const RE2 re(R"(\{\{(\s*)out:([^{}#\s]+)((?:#[^{}\s]*)?)(\s*)\}\})");
  return re;
}

std::pair<std::string, bool> ResolveTemplateToken(Engine& e, std::string_view token) {
  auto parsed = parsePublishedKeyToken(token);
  if (!parsed) return {"", false};
  auto v = e.BlackboardValue("pub:" + parsed->node);
  std::string text = v.is_string() ? v.get<std::string>() : "";
  auto raw = publishedValue(text, parsed->key);
  if (!raw) return {"", false};
  return {clampHeadTail(renderPublishedValue(*raw), kPublishedValueMaxBytes), true};
}

}  // namespace tessivane::agentloop
