// Tool calls that a model wrote into its text instead of the reply's tool-call field.
#include <re2/re2.h>

#include <map>

#include "internal/llm/internal.h"

namespace tessivane::llm::detail {

namespace {

struct patterns {
  RE2 toolCallTag{R"re((?is)<tool_call>\s*(.*?)\s*</tool_call>)re"};
  RE2 bareJSONCall{R"re((?is)\{"name"\s*:\s*"([^"]+)"\s*,\s*"arguments"\s*:\s*(\{.*?\})\s*\})re"};
  RE2 toolCallsBlock{R"re((?is)<tool_calls\s*>\s*(.*?)\s*</tool_calls\s*>)re"};
  RE2 invoke{R"re((?is)<invoke\s+name\s*=\s*(?:"([^"]+)"|'([^']+)')\s*>\s*(.*?)\s*</invoke\s*>)re"};
  RE2 blockOpener{R"re((?is)<(?:tool_calls|invoke)\b)re"};
  RE2 parameter{R"re((?is)<parameter\s+([^>]*?)>(.*?)</parameter\s*>)re"};
  RE2 attribute{R"re(([A-Za-z_][A-Za-z0-9_-]*)\s*=\s*"([^"]*)")re"};
  RE2 namedCall{R"re(([A-Za-z_][A-Za-z0-9_]*)\s*\(([^()]*)\))re"};
  RE2 kwarg{
      R"re(([A-Za-z_][A-Za-z0-9_]*)\s*=\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|true\b|false\b|null\b|-?\d+(?:\.\d+)?))re"};
  RE2 sentinel{"(</?)[\xEF\xBD\x9C|][A-Za-z0-9_.\\-]{1,32}[\xEF\xBD\x9C|](?:[A-Za-z_])"};
};
const patterns& P() {
  static const patterns p;
  return p;
}

struct match {
  size_t start = 0, end = 0;
  std::vector<std::optional<std::string_view>> groups;  // 1-based groups at [i-1]
};

std::vector<match> findAll(const RE2& re, std::string_view text) {
  std::vector<match> out;
  int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n) + 1);
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  sub.data(), n + 1))
      break;
    match m;
    m.start = static_cast<size_t>(sub[0].data() - text.data());
    m.end = m.start + sub[0].size();
    for (int i = 1; i <= n; ++i) {
      if (sub[static_cast<size_t>(i)].data() == nullptr)
        m.groups.emplace_back(std::nullopt);
      else
        m.groups.emplace_back(std::string_view(sub[static_cast<size_t>(i)].data(),
                                               sub[static_cast<size_t>(i)].size()));
    }
    pos = m.end > m.start ? m.end : m.end + 1;
    out.push_back(std::move(m));
  }
  return out;
}

std::string_view grp(const match& m, size_t i) {
  return m.groups[i - 1].value_or(std::string_view());
}

// Whether only white space remains once the matches are cut out.
bool onlyBlankOutside(std::string_view text, const std::vector<match>& ms) {
  size_t pos = 0;
  for (const auto& m : ms) {
    if (!TrimSpace(text.substr(pos, m.start - pos)).empty()) return false;
    pos = m.end;
  }
  return TrimSpace(text.substr(pos)).empty();
}

std::string jsonString(std::string_view s) {
  std::string out;
  AppendJSONString(out, s);
  return out;
}

wireToolCall makeCall(int n, std::string name, std::string args) {
  wireToolCall c;
  c.ID = "pseudo_" + std::to_string(n);
  c.Type = "function";
  c.Function.Name = std::move(name);
  c.Function.Arguments = args.empty() ? "{}" : std::move(args);
  return c;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

size_t skipBlank(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// End of the JSON value starting at t[i] (the text is known to be valid JSON).
size_t valueEnd(std::string_view t, size_t i) {
  if (t[i] == '"') {
    for (size_t j = i + 1; j < t.size(); ++j) {
      if (t[j] == '\\')
        ++j;
      else if (t[j] == '"')
        return j + 1;
    }
    return t.size();
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < t.size(); ++j) {
      char c = t[j];
      if (c == '"') {
        j = valueEnd(t, j) - 1;
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if ((c == '}' || c == ']') && --depth == 0)
        return j + 1;
    }
    return t.size();
  }
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != ' ' && t[j] != '\t' &&
         t[j] != '\n' && t[j] != '\r')
    ++j;
  return j;
}

// The raw text of a top-level member of a valid JSON object (the last one of that name, as a
// decoder keeps it).
std::optional<std::string_view> rawMember(std::string_view t, std::string_view key) {
  size_t i = skipBlank(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipBlank(t, i + 1);
  std::optional<std::string_view> found;
  while (i < t.size() && t[i] == '"') {
    size_t kEnd = valueEnd(t, i);
    auto k = nlohmann::json::parse(t.substr(i, kEnd - i), nullptr, false);
    i = skipBlank(t, kEnd);
    if (i >= t.size() || t[i] != ':') break;
    i = skipBlank(t, i + 1);
    size_t vEnd = valueEnd(t, i);
    if (k.is_string() && k.get<std::string>() == key) found = t.substr(i, vEnd - i);
    i = skipBlank(t, vEnd);
    if (i < t.size() && t[i] == ',') i = skipBlank(t, i + 1);
  }
  return found;
}

}  // namespace

std::string stripTagSentinels(std::string_view text) {
  if (!Contains(text, "\xEF\xBD\x9C") && !Contains(text, "<|") && !Contains(text, "</|"))
    return std::string(text);
  std::string out;
  size_t pos = 0;
  for (const auto& m : findAll(P().sentinel, text)) {
    out.append(text.substr(pos, m.start - pos));
    out.append(grp(m, 1));
    out += text[m.end - 1];
    pos = m.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<wireToolCall> parsePseudoToolCalls(std::string_view textIn, const ToolRegistry* reg) {
  std::string text = stripTagSentinels(TrimSpace(textIn));
  if (TrimSpace(text).empty()) return {};
  std::vector<std::string> items;
  auto tags = findAll(P().toolCallTag, text);
  if (!tags.empty()) {
    for (const auto& m : tags) items.emplace_back(grp(m, 1));
  } else {
    auto [calls, handled] = parseChatMLToolCalls(text, reg);
    if (handled) return calls;
    auto bare = findAll(P().bareJSONCall, text);
    if (bare.empty()) return parseNamedCallSyntax(text, reg);
    items.emplace_back(std::string_view(text).substr(bare[0].start, bare[0].end - bare[0].start));
  }
  std::vector<wireToolCall> out;
  int n = 0;
  for (const auto& item : items) {
    ++n;
    std::string name, args;
    std::string_view t = TrimSpace(item);
    auto j = nlohmann::json::parse(t.begin(), t.end(), nullptr, false);
    bool decoded = false;
    if (!j.is_discarded() && j.is_object()) {
      auto nm = j.find("name");
      if ((nm == j.end() || nm->is_string() || nm->is_null())) {
        decoded = true;
        name = nm != j.end() && nm->is_string() ? nm->get<std::string>() : "";
        // The arguments value exactly as the model wrote it.
        if (auto raw = rawMember(t, "arguments")) args = std::string(*raw);
      }
    }
    if (!decoded) {
      auto ms = findAll(P().bareJSONCall, t);
      if (ms.empty()) continue;
      name = std::string(grp(ms[0], 1));
      args = std::string(grp(ms[0], 2));
    }
    if (name.empty()) continue;
    out.push_back(makeCall(n, name, args));
  }
  return out;
}

std::pair<std::vector<wireToolCall>, bool> parseChatMLToolCalls(std::string_view text,
                                                                const ToolRegistry* reg) {
  auto blocks = findAll(P().toolCallsBlock, text);
  if (blocks.empty()) {
    bool opener = !findAll(P().blockOpener, text).empty();
    return {{}, opener};
  }
  if (!reg) return {{}, true};
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& b : blocks) {
    std::string_view inner = grp(b, 1);
    auto invokes = findAll(P().invoke, inner);
    if (invokes.empty() || !onlyBlankOutside(inner, invokes)) continue;
    std::vector<std::pair<std::string, std::string>> calls;
    bool ok = true;
    for (const auto& iv : invokes) {
      std::string name(TrimSpace(grp(iv, 1)));
      if (name.empty()) name = std::string(TrimSpace(grp(iv, 2)));
      const Tool* t = nullptr;
      if (auto tool = reg->Get(name); tool && tool->Name == name) t = reg->Find(name);
      if (!t) {
        ok = false;
        break;
      }
      auto args = chatMLInvokeArguments(grp(iv, 3));
      if (!args) {
        ok = false;
        break;
      }
      calls.emplace_back(t->Name, *args);
    }
    if (!ok) continue;
    found.insert(found.end(), calls.begin(), calls.end());
  }
  std::vector<wireToolCall> out;
  int n = 0;
  for (auto& [name, args] : found) out.push_back(makeCall(++n, name, args));
  return {out, true};
}

std::optional<std::string> chatMLInvokeArguments(std::string_view bodyIn) {
  std::string_view body = TrimSpace(bodyIn);
  if (body.empty()) return std::string("{}");
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!j.is_discarded() && j.is_object()) return std::string(body);
  return chatMLParameterArguments(body);
}

std::optional<std::string> chatMLParameterArguments(std::string_view body) {
  auto params = findAll(P().parameter, body);
  if (params.empty() || !onlyBlankOutside(body, params)) return std::nullopt;
  std::map<std::string, std::string> values;  // key -> JSON text; sorted
  for (const auto& pm : params) {
    std::string name;
    bool asString = false;
    for (const auto& a : findAll(P().attribute, grp(pm, 1))) {
      std::string an = ToLower(grp(a, 1));
      if (an == "name")
        name = std::string(TrimSpace(grp(a, 2)));
      else if (an == "string")
        asString = ToLower(TrimSpace(grp(a, 2))) == "true";
    }
    if (name.empty()) return std::nullopt;
    std::string_view v = TrimSpace(grp(pm, 2));
    if (asString)
      values[name] = jsonString(v);
    else if (!v.empty() && ValidJSON(v)) {
      auto c = CompactRawJSON(v);
      values[name] = c ? *c : jsonString(v);
    } else
      values[name] = jsonString(v);
  }
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : values) {
    if (!first) out += ',';
    first = false;
    out += jsonString(k) + ":" + v;
  }
  return out + "}";
}

std::string jsonValueForKwarg(std::string_view valueIn) {
  std::string_view v = TrimSpace(valueIn);
  if (v == "true" || v == "false" || v == "null") return std::string(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    if (ValidJSON(v)) return std::string(v);
    return jsonString(replaceAll(std::string(v.substr(1, v.size() - 2)), "\\\"", "\""));
  }
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'')
    return jsonString(replaceAll(std::string(v.substr(1, v.size() - 2)), "\\'", "'"));
  if (!v.empty() && ValidJSON(v)) return std::string(v);
  return jsonString(v);
}

std::optional<std::string> kwargsToJSON(std::string_view text) {
  if (text.empty()) return std::string("{}");
  auto ms = findAll(P().kwarg, text);
  if (ms.empty()) return std::nullopt;
  std::string out = "{";
  for (size_t i = 0; i < ms.size(); ++i) {
    if (i) out += ',';
    out += jsonString(grp(ms[i], 1)) + ":" + jsonValueForKwarg(grp(ms[i], 2));
  }
  return out + "}";
}

std::vector<wireToolCall> parseNamedCallSyntax(std::string_view text, const ToolRegistry* reg) {
  if (!reg) return {};
  std::vector<wireToolCall> out;
  int n = 0;
  for (const auto& m : findAll(P().namedCall, text)) {
    std::string name(grp(m, 1));
    if (!reg->Find(name)) continue;
    auto args = kwargsToJSON(TrimSpace(grp(m, 2)));
    if (!args) continue;
    out.push_back(makeCall(++n, name, *args));
  }
  return out;
}

}  // namespace tessivane::llm::detail
