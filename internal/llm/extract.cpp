// Digging JSON values and judge results out of model replies.
#include "internal/base/strings.h"
#include "internal/llm/internal.h"

namespace tessivane::llm {

namespace {
using detail::TrimSpace;
using nlohmann::json;

std::string stripJSONFences(std::string_view s) {
  s = TrimSpace(s);
  if (s.starts_with("```json")) s.remove_prefix(7);
  if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(TrimSpace(s));
}

std::string prepareReply(std::string_view reply) {
  auto [thinking, answer] = SplitThinking(reply);
  return stripJSONFences(answer);
}

// The balanced value starting at the first bracket at or after `start`: {text, openPos}; openPos
// -1 when there is no bracket, text empty when the value never closes.
std::pair<std::string_view, long> balancedJSONFrom(std::string_view text, long start) {
  if (start < 0) start = 0;
  size_t open = text.find_first_of("{[", static_cast<size_t>(start));
  if (open == std::string_view::npos) return {{}, -1};
  char o = text[open];
  char c = o == '{' ? '}' : ']';
  int depth = 0;
  bool inStr = false;
  for (size_t i = open; i < text.size(); ++i) {
    char ch = text[i];
    if (inStr) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"')
      inStr = true;
    else if (ch == o)
      ++depth;
    else if (ch == c && --depth == 0)
      return {text.substr(open, i - open + 1), static_cast<long>(open)};
  }
  return {{}, static_cast<long>(open)};
}

enum class decodeKind { ok, syntax, shape };
std::pair<decodeKind, std::optional<base::Error>> decodeText(std::string_view text,
                                                             const JSONDecodeFunc& decode) {
  auto j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return {decodeKind::syntax, base::Error("invalid JSON")};
  auto st = decode(j);
  if (st) return {decodeKind::ok, std::nullopt};
  return {decodeKind::shape, st.error()};
}

std::string removeTrailingCommas(std::string_view s) {
  std::string out;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (inStr) {
      out += ch;
      if (ch == '\\' && i + 1 < s.size())
        out += s[++i];
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"') {
      inStr = true;
      out += ch;
      continue;
    }
    if (ch == ',') {
      size_t j = i + 1;
      while (j < s.size() && (s[j] == ' ' || s[j] == '\t' || s[j] == '\r' || s[j] == '\n')) ++j;
      if (j < s.size() && (s[j] == '}' || s[j] == ']')) continue;
    }
    out += ch;
  }
  return out;
}

std::string closeTruncatedJSON(std::string s) {
  std::vector<char> stack;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (inStr) {
      if (ch == '\\')
        ++i;
      else if (ch == '"')
        inStr = false;
      continue;
    }
    if (ch == '"')
      inStr = true;
    else if (ch == '{')
      stack.push_back('}');
    else if (ch == '[')
      stack.push_back(']');
    else if ((ch == '}' || ch == ']') && !stack.empty())
      stack.pop_back();
  }
  if (inStr) {
    // Close the string, then whatever is still open around it.
    s += '"';
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) s += *it;
    return s;
  }
  if (stack.empty()) return s;
  size_t end = s.size();
  while (end > 0 &&
         (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
    --end;
  if (end > 0 && s[end - 1] == ',') {
    --end;
    while (end > 0 &&
           (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n'))
      --end;
    s.resize(end);
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) s += *it;
  return s;
}

// ---- judge XML ----

char lowerC(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
size_t findFold(std::string_view text, std::string_view needle, size_t from) {
  std::string n = detail::ToLower(needle);
  for (size_t i = from; i + n.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < n.size() && lowerC(text[i + k]) == n[k]) ++k;
    if (k == n.size()) return i;
  }
  return std::string_view::npos;
}
bool isWS(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

struct xmlElement {
  std::string_view raw, open, inner;
  std::string attr(std::string_view name) const;
};

std::string decodeXMLText(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() >= 12 && s.starts_with("<![CDATA[") && s.ends_with("]]>"))
    s = s.substr(9, s.size() - 12);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      static const std::pair<std::string_view, char> ents[] = {
          {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool hit = false;
      for (auto [e, c] : ents) {
        if (s.substr(i).starts_with(e)) {
          out += c;
          i += e.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out += s[i++];
  }
  return out;
}

std::string xmlElement::attr(std::string_view name) const {
  size_t p = findFold(open, std::string(name) + "=", 0);
  if (p == std::string_view::npos) return {};
  std::string_view v = open.substr(p + name.size() + 1);
  if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
    auto e = v.find(v[0], 1);
    if (e == std::string_view::npos) return {};
    return decodeXMLText(v.substr(1, e - 1));
  }
  size_t e = 0;
  while (e < v.size() && !isWS(v[e]) && v[e] != '>') ++e;
  return decodeXMLText(v.substr(0, e));
}

std::vector<xmlElement> xmlElements(std::string_view text, std::string_view name) {
  std::vector<xmlElement> out;
  size_t pos = 0;
  std::string opener = "<" + std::string(name);
  std::string closer = "</" + std::string(name) + ">";
  for (;;) {
    size_t s = findFold(text, opener, pos);
    if (s == std::string_view::npos) break;
    size_t after = s + opener.size();
    if (after < text.size() && text[after] != '>' && text[after] != '/' && !isWS(text[after])) {
      pos = after;
      continue;
    }
    if (after >= text.size()) break;
    size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) break;
    std::string_view open = text.substr(s, gt - s + 1);
    std::string_view openInner = TrimSpace(open.substr(0, open.size() - 1));
    if (openInner.ends_with("/")) {
      pos = gt + 1;
      continue;
    }
    size_t c = findFold(text, closer, gt + 1);
    if (c == std::string_view::npos) break;
    out.push_back({text.substr(s, c + closer.size() - s), open, text.substr(gt + 1, c - gt - 1)});
    pos = c + closer.size();
  }
  return out;
}

std::string xmlChildText(std::string_view text, std::string_view name) {
  auto els = xmlElements(text, name);
  if (els.empty()) return {};
  return std::string(TrimSpace(decodeXMLText(els[0].inner)));
}

std::optional<bool> parseJudgePass(std::string_view s) {
  std::string v = detail::ToLower(TrimSpace(s));
  if (v == "true" || v == "yes" || v == "1") return true;
  if (v == "false" || v == "no" || v == "0") return false;
  return std::nullopt;
}

std::string firstNonEmpty(std::initializer_list<std::string> xs) {
  for (const auto& x : xs)
    if (!TrimSpace(x).empty()) return std::string(TrimSpace(x));
  return {};
}

int atoiTrim(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return 0;
  int sign = 1;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    i = 1;
  }
  if (i >= s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    if (v > INT32_MAX) return 0;
  }
  return static_cast<int>(sign * v);
}

std::optional<JudgeResult> parseJudgeXMLItem(const xmlElement& el) {
  JudgeResult r;
  r.ID = firstNonEmpty({el.attr("id"), xmlChildText(el.inner, "id")});
  r.Analysis = firstNonEmpty({xmlChildText(el.inner, "facts"), xmlChildText(el.inner, "analysis")});
  r.Reason = firstNonEmpty({xmlChildText(el.inner, "why"), xmlChildText(el.inner, "reason")});
  auto pass = parseJudgePass(firstNonEmpty({el.attr("pass"), xmlChildText(el.inner, "pass")}));
  if (r.ID.empty() || !pass) return std::nullopt;
  r.Pass = *pass;
  if (auto sev = detail::ToLower(TrimSpace(el.attr("severity"))); !sev.empty()) r.Severity = sev;
  for (const auto& ev : xmlElements(el.inner, "evidence")) {
    JudgeEvidence e;
    std::string line = el.attr("line").empty() ? "" : "";
    std::string la = ev.attr("line");
    e.Line = atoiTrim(!la.empty() ? la : xmlChildText(ev.inner, "line"));
    std::string q = xmlChildText(ev.inner, "quote");
    if (q.empty()) q = std::string(TrimSpace(decodeXMLText(ev.inner)));
    e.Quote = q;
    if (e.Line > 0 || !e.Quote.empty()) r.Evidence.push_back(std::move(e));
  }
  return r;
}

std::string unclosedChildText(std::string_view body,
                              std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (auto t = xmlChildText(body, n); !t.empty()) return t;
  for (auto n : names) {
    std::string tag = "<" + std::string(n) + ">";
    size_t p = findFold(body, tag, 0);
    if (p == std::string_view::npos) continue;
    std::string_view rest = body.substr(p + tag.size());
    return std::string(TrimSpace(decodeXMLText(rest.substr(0, rest.find('<')))));
  }
  return {};
}

std::vector<JudgeResult> parseUnclosedJudgeItems(std::string_view text) {
  std::vector<JudgeResult> out;
  size_t pos = 0;
  for (;;) {
    size_t s = findFold(text, "<item", pos);
    if (s == std::string_view::npos) break;
    size_t gt = text.find('>', s);
    if (gt == std::string_view::npos) break;
    size_t bodyStart = gt + 1;
    size_t end = text.size();
    for (std::string_view stop : {"</item>", "<item", "</results>"}) {
      size_t e = findFold(text, stop, bodyStart);
      if (e != std::string_view::npos && e < end) end = e;
    }
    xmlElement tag{text.substr(s, gt - s + 1), text.substr(s, gt - s + 1), {}};
    std::string_view body = text.substr(bodyStart, end - bodyStart);
    pos = end;
    JudgeResult r;
    r.ID = std::string(TrimSpace(tag.attr("id")));
    auto pass = parseJudgePass(tag.attr("pass"));
    if (r.ID.empty() || !pass) {
      if (end == text.size()) break;
      continue;
    }
    r.Pass = *pass;
    r.Analysis = unclosedChildText(body, {"facts", "analysis"});
    r.Reason = unclosedChildText(body, {"why", "reason"});
    out.push_back(std::move(r));
    if (end == text.size()) break;
  }
  return out;
}

std::vector<JudgeResult> parseJudgeXML(std::string_view reply) {
  std::string t = stripJSONFences(reply);
  if (t.starts_with("```xml")) t = t.substr(6);
  t = std::string(TrimSpace(t));
  if (t.ends_with("```")) t.resize(t.size() - 3);
  t = std::string(TrimSpace(t));
  std::vector<JudgeResult> out;
  for (const auto& el : xmlElements(t, "item"))
    if (auto r = parseJudgeXMLItem(el)) out.push_back(std::move(*r));
  if (out.empty())
    for (const auto& el : xmlElements(t, "result"))
      if (auto r = parseJudgeXMLItem(el)) out.push_back(std::move(*r));
  if (out.empty()) out = parseUnclosedJudgeItems(t);
  return out;
}

// Case-insensitive member lookup (Go's decoder matches field names that way).
const json* member(const json& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  if (auto it = o.find(std::string(key)); it != o.end()) return &*it;
  for (auto it = o.begin(); it != o.end(); ++it)
    if (detail::ToLower(it.key()) == key) return &*it;
  return nullptr;
}

base::Status decodeJudgeResults(const json& j, std::vector<JudgeResult>& out) {
  if (!j.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(j.type_name()) +
                      " into the judge results");
  out.clear();
  const json* results = member(j, "results");
  if (!results || results->is_null()) return base::Ok();
  if (!results->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(results->type_name()) +
                      " into results");
  for (const auto& e : *results) {
    if (!e.is_object())
      return base::Fail("json: cannot unmarshal " + std::string(e.type_name()) +
                        " into a judge result");
    JudgeResult r;
    auto str = [&](const char* k, std::string& dst) -> base::Status {
      const json* v = member(e, k);
      if (!v || v->is_null()) return base::Ok();
      if (!v->is_string())
        return base::Fail(std::string("json: cannot unmarshal ") + v->type_name() + " into " + k);
      dst = v->get<std::string>();
      return base::Ok();
    };
    TRY_STATUS(str("id", r.ID));
    TRY_STATUS(str("analysis", r.Analysis));
    TRY_STATUS(str("reason", r.Reason));
    TRY_STATUS(str("facts", r.Facts));
    TRY_STATUS(str("why", r.Why));
    TRY_STATUS(str("severity", r.Severity));
    if (const json* p = member(e, "pass"); p && !p->is_null()) {
      if (!p->is_boolean())
        return base::Fail(std::string("json: cannot unmarshal ") + p->type_name() + " into pass");
      r.Pass = p->get<bool>();
    }
    if (const json* ev = member(e, "evidence"); ev && !ev->is_null()) {
      if (!ev->is_array()) return base::Fail("json: cannot unmarshal evidence");
      for (const auto& x : *ev) {
        if (!x.is_object()) return base::Fail("json: cannot unmarshal evidence entry");
        JudgeEvidence je;
        if (const json* l = member(x, "line"); l && l->is_number_integer())
          je.Line = static_cast<int>(l->get<int64_t>());
        else if (l && !l->is_null())
          return base::Fail("json: cannot unmarshal line");
        if (const json* q = member(x, "quote"); q && q->is_string())
          je.Quote = q->get<std::string>();
        r.Evidence.push_back(std::move(je));
      }
    }
    out.push_back(std::move(r));
  }
  return base::Ok();
}

}  // namespace

namespace detail {

std::optional<nlohmann::json> conformToShape(const nlohmann::json& value,
                                             const nlohmann::json& shape) {
  if (!value.is_object() || !shape.is_object()) return std::nullopt;
  std::optional<nlohmann::json> out;
  for (auto s = shape.begin(); s != shape.end(); ++s) {
    const std::string& key = s.key();
    auto exact = value.find(key);
    const nlohmann::json* src = exact != value.end() ? &*exact : nullptr;
    if (!src) {
      for (auto v = value.begin(); v != value.end(); ++v) {
        if (base::EqualFold(v.key(), key)) {
          src = &*v;
          break;
        }
      }
    }
    std::optional<nlohmann::json> child = src ? conformToShape(*src, s.value()) : std::nullopt;
    if (src && !child && exact != value.end()) continue;
    if (!out) out = value;
    (*out)[key] = child ? std::move(*child) : src ? *src : s.value();
  }
  return out;
}

bool addFoldedKey(nlohmann::json& value, const std::string& key) {
  bool added = false;
  std::vector<nlohmann::json*> stack{&value};
  while (!stack.empty()) {
    nlohmann::json* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (!v->contains(key)) {
        for (auto it = v->begin(); it != v->end(); ++it) {
          if (!base::EqualFold(it.key(), key)) continue;
          nlohmann::json moved = std::move(it.value());
          v->erase(it);
          (*v)[key] = std::move(moved);
          added = true;
          break;
        }
      }
      for (auto& x : *v) stack.push_back(&x);
    } else if (v->is_array()) {
      for (auto& x : *v) stack.push_back(&x);
    }
  }
  return added;
}

std::optional<std::string> missingKeyOf(const nlohmann::json::exception& e) {
  if (e.id != 403) return std::nullopt;
  std::string_view what = e.what();
  auto start = what.find("key '");
  auto end = what.rfind("' not found");
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + 5)
    return std::nullopt;
  return std::string(what.substr(start + 5, end - start - 5));
}

}  // namespace detail

const base::Error& ErrNoJSONValue() {
  static const base::Error e = base::Error::Sentinel("llm: no JSON value found in response");
  return e;
}

std::string RepairJSON(std::string_view text) {
  std::string t(TrimSpace(text));
  if (t.empty()) return t;
  return closeTruncatedJSON(removeTrailingCommas(t));
}

std::string ExtractJSONValue(std::string_view reply) {
  std::string t = prepareReply(reply);
  auto [v, pos] = balancedJSONFrom(t, 0);
  return std::string(v);
}

base::Status ExtractJSON(std::string_view reply, const JSONDecodeFunc& decode) {
  std::string t = prepareReply(reply);
  if (!t.empty()) {
    if (decodeText(t, decode).first == decodeKind::ok) return base::Ok();
    std::string repaired = RepairJSON(t);
    if (repaired != t && decodeText(repaired, decode).first == decodeKind::ok) return base::Ok();
  }
  std::optional<base::Error> shapeErr;
  long pos = 0;
  for (;;) {
    auto [v, open] = balancedJSONFrom(t, pos);
    if (open < 0) {
      if (shapeErr)
        return std::unexpected(base::Wrap(
            *shapeErr, "llm: response contained JSON, but it does not match the expected schema"));
      return std::unexpected(ErrNoJSONValue());
    }
    if (!v.empty()) {
      auto [k, err] = decodeText(v, decode);
      if (k == decodeKind::ok) return base::Ok();
      if (k == decodeKind::shape && !shapeErr) shapeErr = err;
      std::string repaired = RepairJSON(v);
      if (repaired != v && decodeText(repaired, decode).first == decodeKind::ok) return base::Ok();
      pos = open + static_cast<long>(v.size());
      continue;
    }
    std::string repaired = RepairJSON(std::string_view(t).substr(static_cast<size_t>(open)));
    if (decodeText(repaired, decode).first == decodeKind::ok) return base::Ok();
    pos = open + 1;
  }
}

base::Result<std::vector<JudgeResult>> ExtractJudgeResults(std::string_view reply) {
  auto xml = parseJudgeXML(reply);
  if (!xml.empty()) return xml;
  std::vector<JudgeResult> results;
  auto st = ExtractJSON(
      reply, JSONDecodeFunc([&](const json& j) { return decodeJudgeResults(j, results); }));
  if (!st) return std::unexpected(st.error());
  if (results.empty()) return std::unexpected(ErrNoJSONValue());
  for (auto& r : results) {
    if (r.Analysis.empty()) r.Analysis = r.Facts;
    if (r.Reason.empty()) r.Reason = r.Why;
  }
  return results;
}

}  // namespace tessivane::llm
