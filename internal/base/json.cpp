#include "internal/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "internal/base/base64.h"
#include "internal/base/hash.h"

namespace tessivane::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Go's utf8.DecodeRuneInString on s[i:]: the rune's length, 0 when the byte at i starts no valid
// sequence.
size_t ValidRuneLen(std::string_view s, size_t i, char32_t* rune) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t r, min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

bool IsHtmlSafe(unsigned char b, bool escape_html) {
  if (b < 0x20 || b == '"' || b == '\\') return false;
  if (escape_html && (b == '<' || b == '>' || b == '&')) return false;
  return true;
}

void WriteString(std::string& out, std::string_view s, bool escape_html,
                 bool escape_replacement_char = false) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (IsHtmlSafe(b, escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out.push_back('\\');
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t r = 0;
    size_t n = ValidRuneLen(s, i, &r);
    if (n == 0) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0xFFFD && escape_replacement_char) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      i += n;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += "\\u202";
      out.push_back(kHex[r & 0xF]);
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(s, start, s.size() - start);
  out.push_back('"');
}

Status WriteFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    return Fail(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN"
                                                            : f > 0       ? "+Inf"
                                                                          : "-Inf"));
  }
  // The shortest digits that read back to f, from the scientific form "d[.ddd]e±XX".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);

  if (negative) out.push_back('-');
  double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Go's 'e' form with at least one exponent digit: "1e+21", "1.5e-7".
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp10 < 0 ? '-' : '+');
    out += std::to_string(exp10 < 0 ? -exp10 : exp10);
    return Ok();
  }
  // Go's 'f' form: the shortest digits, padded with zeros, no exponent.
  if (exp10 >= 0) {
    size_t int_len = static_cast<size_t>(exp10) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len);
    }
  } else if (digits == "0") {
    out.push_back('0');
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp10 - 1), '0');
    out += digits;
  }
  return Ok();
}

void WriteBase64(std::string& out, const std::vector<uint8_t>& data) {
  out.push_back('"');
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  out.push_back('"');
}

template <typename J>
class Writer {
 public:
  Writer(const JsonEncodeOptions& options, bool sort_keys) : opt_(options), sort_keys_(sort_keys) {}

  Status Write(const J& v, size_t depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return Ok();
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return Ok();
      case nlohmann::json::value_t::number_integer:
        out_ += std::to_string(v.template get<int64_t>());
        return Ok();
      case nlohmann::json::value_t::number_unsigned:
        out_ += std::to_string(v.template get<uint64_t>());
        return Ok();
      case nlohmann::json::value_t::number_float:
        return WriteFloat(out_, v.template get<double>());
      case nlohmann::json::value_t::string:
        WriteString(out_, v.template get_ref<const std::string&>(), opt_.escape_html,
                    opt_.escape_replacement_char);
        return Ok();
      case nlohmann::json::value_t::binary:
        WriteBase64(out_, v.get_binary());
        return Ok();
      case nlohmann::json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return Ok();
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          TRY_STATUS(Write(e, depth + 1));
        }
        NewLine(depth);
        out_.push_back(']');
        return Ok();
      }
      case nlohmann::json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return Ok();
        }
        std::vector<std::pair<const std::string*, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (sort_keys_) {
          std::sort(members.begin(), members.end(),
                    [](const auto& a, const auto& b) { return *a.first < *b.first; });
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, value] : members) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(depth + 1);
          WriteString(out_, *key, opt_.escape_html, opt_.escape_replacement_char);
          out_ += opt_.indent ? ": " : ":";
          TRY_STATUS(Write(*value, depth + 1));
        }
        NewLine(depth);
        out_.push_back('}');
        return Ok();
      }
      case nlohmann::json::value_t::discarded:
        break;
    }
    return Fail("json: unsupported value: discarded");
  }

  std::string Take() && { return std::move(out_); }

 private:
  void NewLine(size_t depth) {
    if (!opt_.indent) return;
    out_.push_back('\n');
    out_.append(depth * 2, ' ');
  }

  const JsonEncodeOptions& opt_;
  bool sort_keys_;
  std::string out_;
};

template <typename J>
Result<std::string> MarshalImpl(const J& value, const JsonEncodeOptions& options, bool sort_keys) {
  Writer<J> w(options, sort_keys);
  TRY_STATUS(w.Write(value, 0));
  std::string out = std::move(w).Take();
  if (options.trailing_newline) out.push_back('\n');
  return out;
}

template <typename J>
Result<std::string> CanonicalSHA256Impl(const J& value) {
  ASSIGN_OR_RETURN(std::string canon, MarshalImpl(value, JsonEncodeOptions{}, true));
  return Sha256Hex(canon);
}

// Each byte of invalid UTF-8 becomes U+FFFD, as Go's decoder reads it.
std::string RepairUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = ValidRuneLen(s, i, &r);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = ValidRuneLen(s, i, &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Nesting depth of arrays and objects outside strings, stopping early past `limit`.
Status CheckDepth(std::string_view s, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit)
        return Fail("json: nesting depth exceeds " + std::to_string(limit) + " at byte " +
                    std::to_string(i));
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
}

// The value of the four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  if (s.size() < i + 4) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Go reads a \u escape of a lone UTF-16 surrogate as U+FFFD; the parser underneath rejects it.
// Rewrites such escapes to \ufffd; returns false when there are none.
bool ReplaceLoneSurrogates(std::string_view s, std::string& out) {
  bool changed = false;
  bool in_string = false;
  size_t copied = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) continue;
    if (s[i + 1] != 'u') {
      ++i;
      continue;
    }
    int v = Hex4(s, i + 2);
    if (v < 0xD800 || v > 0xDFFF) {
      i += 1;
      continue;
    }
    if (v <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      int lo = Hex4(s, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (!changed) out.reserve(s.size());
    changed = true;
    out.append(s, copied, i - copied);
    out += "\\ufffd";
    i += 5;
    copied = i + 1;
  }
  if (changed) out.append(s, copied, s.size() - copied);
  return changed;
}

// The positions, in document order among all numbers, of the numbers written "-0". The parser
// reads that text as the integer 0, which loses the sign that "-0.0" keeps and that Marshal
// writes back as "-0".
std::vector<size_t> NegativeZeroIntegers(std::string_view s) {
  std::vector<size_t> out;
  if (s.find("-0") == std::string_view::npos) return out;
  size_t ordinal = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i + 1;
    while (end < s.size() && (s[end] == '-' || s[end] == '+' || s[end] == '.' || s[end] == 'e' ||
                              s[end] == 'E' || (s[end] >= '0' && s[end] <= '9')))
      ++end;
    if (s.substr(i, end - i) == "-0") out.push_back(ordinal);
    ++ordinal;
    i = end - 1;
  }
  return out;
}

template <typename J>
Result<J> DecodeImpl(std::string_view text, size_t max_depth) {
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = RepairUtf8(text);
    text = repaired;
  }
  TRY_STATUS(CheckDepth(text, max_depth));
  std::string unpaired;
  if (ReplaceLoneSurrogates(text, unpaired)) text = unpaired;
  try {
    const std::vector<size_t> negative_zeros = NegativeZeroIntegers(text);
    if (negative_zeros.empty())
      return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                      /*ignore_comments=*/false);
    size_t ordinal = 0, next = 0;
    typename J::parser_callback_t restore_sign = [&](int, typename J::parse_event_t event,
                                                     J& parsed) {
      if (event != J::parse_event_t::value || !parsed.is_number()) return true;
      if (next < negative_zeros.size() && negative_zeros[next] == ordinal) {
        parsed = -0.0;
        ++next;
      }
      ++ordinal;
      return true;
    };
    return J::parse(text.begin(), text.end(), restore_sign, /*allow_exceptions=*/true,
                    /*ignore_comments=*/false);
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte > text.size()) return Fail("json: unexpected end of JSON input");
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 3: <detail>"
    size_t colon = what.find(": ");
    std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
    // The parser quotes the input it last read ("; last read: '...'"); documents carry keys and
    // tokens, and decode errors get logged, so the quote is dropped.
    if (auto at = detail.find("; last read:"); at != std::string::npos) detail.resize(at);
    return Fail("json: syntax error at byte " + std::to_string(e.byte) + ": " + detail);
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

const char* Kind(const nlohmann::json::value_t t) {
  switch (t) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

template <typename J>
bool IsEmptyImpl(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return v.template get<double>() == 0;
    case nlohmann::json::value_t::string:
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::binary:
      return v.empty() || (v.is_string() && v.template get_ref<const std::string&>().empty()) ||
             (v.is_binary() && v.get_binary().empty());
    case nlohmann::json::value_t::discarded:
      return true;
  }
  return false;
}

Error FieldTypeError(std::string_view key, std::string_view what, std::string_view into) {
  return Error("json: field \"" + std::string(key) + "\": cannot unmarshal " + std::string(what) +
               " into " + std::string(into));
}

// The member `key` of `obj`, or nullptr when obj is no object, the key is missing or null.
const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<std::string> Marshal(const Json& value, const JsonEncodeOptions& options) {
  return MarshalImpl(value, options, false);
}
Result<std::string> Marshal(const OrderedJson& value, const JsonEncodeOptions& options) {
  return MarshalImpl(value, options, false);
}
Result<std::string> Canonical(const Json& value) {
  return MarshalImpl(value, {}, true);
}
Result<std::string> Canonical(const OrderedJson& value) {
  return MarshalImpl(value, {}, true);
}
Result<std::string> CanonicalSHA256(const Json& value) {
  return CanonicalSHA256Impl(value);
}
Result<std::string> CanonicalSHA256(const OrderedJson& value) {
  return CanonicalSHA256Impl(value);
}

Result<Json> DecodeStrict(std::string_view text, const JsonDecodeOptions& options) {
  ASSIGN_OR_RETURN(Json doc, DecodeImpl<Json>(text, options.max_depth));
  if (options.known_fields) {
    if (!doc.is_object())
      return Fail(std::string("json: cannot unmarshal ") + Kind(doc.type()) + " into object");
    for (const auto& [key, value] : doc.items()) {
      const auto& known = *options.known_fields;
      if (std::find(known.begin(), known.end(), key) == known.end())
        return Fail("json: unknown field \"" + key + "\"");
    }
  }
  return doc;
}

Result<OrderedJson> DecodeLenient(std::string_view text, size_t max_depth) {
  return DecodeImpl<OrderedJson>(text, max_depth);
}

bool IsEmptyJsonValue(const OrderedJson& v) {
  return IsEmptyImpl(v);
}
bool IsEmptyJsonValue(const Json& v) {
  return IsEmptyImpl(v);
}

Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Fail(FieldTypeError(key, Kind(v->type()), "string"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> GetStringList(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Member(obj, key);
  if (v == nullptr) return out;
  if (!v->is_array()) return Fail(FieldTypeError(key, Kind(v->type()), "[]string"));
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(FieldTypeError(key, Kind(e.type()), "string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return std::optional<int64_t>();
  if (v->is_number_integer() && !v->is_number_unsigned()) return std::optional(v->get<int64_t>());
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(INT64_MAX)) return std::optional(static_cast<int64_t>(u));
    return Fail(FieldTypeError(key, "number " + std::to_string(u), "int64"));
  }
  if (v->is_number_float()) {
    // The integer literal "-0" is kept as negative zero; as an integer it is 0.
    if (v->get<double>() == 0 && std::signbit(v->get<double>())) return std::optional<int64_t>(0);
    std::string text;
    (void)WriteFloat(text, v->get<double>());
    return Fail(FieldTypeError(key, "number " + text, "int64"));
  }
  return Fail(FieldTypeError(key, Kind(v->type()), "int64"));
}

Result<std::optional<double>> GetNumber(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number()) return Fail(FieldTypeError(key, Kind(v->type()), "float64"));
  return std::optional(v->get<double>());
}

Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(FieldTypeError(key, Kind(v->type()), "bool"));
  return std::optional(v->get<bool>());
}

OrderedJson UnknownFields(const OrderedJson& obj, const std::vector<std::string>& known) {
  OrderedJson out = OrderedJson::object();
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), it.key()) == known.end()) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace tessivane::base
