#include "services/agentloop/audit_reply.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::services {

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first JSON value of the text read as an object, and the number of bytes it took; none when
// the text does not begin with an object.
std::optional<std::pair<nlohmann::ordered_json, size_t>> leadingObject(std::string_view text) {
  auto whole = base::DecodeLenient(text);
  if (whole) {
    if (!whole->is_object()) return std::nullopt;
    return std::pair{std::move(*whole), text.size()};
  }
  // The decoder checks the nesting depth of the whole text before it parses, so past that check
  // the first value can be read on its own.
  if (whole.error().message().find("nesting depth exceeds") != std::string::npos)
    return std::nullopt;
  std::istringstream in{std::string(text)};
  try {
    nlohmann::ordered_json v;
    in >> v;
    if (!v.is_object()) return std::nullopt;
    return std::pair{std::move(v), static_cast<size_t>(in.tellg())};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string contractRulesFoldDanglingObjectFields(std::string_view text) {
  static const RE2 re(
      R"re(\},(\s*"[^"]{1,64}"\s*:\s*(?:"(?:[^"\\]|\\.)*"|-?[0-9]+(?:\.[0-9]+)?|true|false|null))\s*\}\s*,?\s*([\{\]]))re");
  std::string s(text);
  for (int pass = 0; pass < 8; ++pass) {
    std::string out;
    re2::StringPiece sub[3];
    size_t pos = 0, last = 0;
    bool changed = false;
    while (pos <= s.size() && re.Match(s, pos, s.size(), RE2::UNANCHORED, sub, 3)) {
      const size_t start = static_cast<size_t>(sub[0].data() - s.data());
      out.append(s, last, start - last);
      out += "," + std::string(sub[1].data(), sub[1].size()) + (sub[2] == "{" ? "},{" : "}]");
      last = pos = start + sub[0].size();
      changed = true;
    }
    if (!changed) break;
    out.append(s, last, std::string::npos);
    s = std::move(out);
  }
  return s;
}

std::pair<std::string, bool> firstJSONValueIfObject(std::string_view text) {
  auto lead = leadingObject(text);
  if (!lead || lead->second >= text.size()) return {std::string(text), false};
  if (base::TrimSpace(text.substr(lead->second)).empty()) return {std::string(text), false};
  auto bytes = base::Marshal(lead->first);
  if (!bytes) return {std::string(text), false};
  return {*bytes, true};
}

std::string contractRulesEscapeInvalidJSONEscapes(std::string_view text) {
  std::string out;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      out += c;
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      out += c;
      inString = false;
    } else if (c == '\\') {
      if (i + 1 >= text.size()) {
        out += c;
      } else if (std::string_view("\\\"/bfnrt").find(text[i + 1]) != std::string_view::npos) {
        out += c;
        out += text[++i];
      } else if (text[i + 1] == 'u' && i + 5 < text.size() + 0 && isHex(text[i + 2]) &&
                 isHex(text[i + 3]) && isHex(text[i + 4]) && isHex(text[i + 5])) {
        out.append(text.substr(i, 6));
        i += 5;
      } else {
        out += "\\\\";
      }
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> normalizeContractRulesProofAuditModelAliases(std::string_view text) {
  auto doc = base::DecodeLenient(text);
  if (!doc) {
    if (doc.error().message().find("expected end of input") != std::string::npos) {
      std::istringstream in{std::string(text)};
      try {
        nlohmann::json a, b;
        in >> a;
        in >> b;
        return base::Fail("multiple JSON values");
      } catch (const std::exception&) {
      }
    }
    return base::Fail(doc.error());
  }
  if (!doc->is_object())
    return base::Fail("json: cannot unmarshal " + std::string(doc->type_name()) +
                      " into Go value of type map[string]json.RawMessage");
  auto it = doc->find("obligations");
  if (it == doc->end()) return std::string(text);
  if (!it->is_array())
    return base::Fail("json: cannot unmarshal " + std::string(it->type_name()) +
                      " into Go value of type []map[string]json.RawMessage");
  bool changed = false;
  for (auto& o : *it) {
    if (!o.is_object())
      return base::Fail("json: cannot unmarshal " + std::string(o.type_name()) +
                        " into Go value of type map[string]json.RawMessage");
    if (o.contains("gap?")) {
      if (o.contains("gap"))
        return base::Fail(
            "Guardian proof-audit model response contains both \"gap\" and legacy \"gap?\"");
      o["gap"] = o["gap?"];
      o.erase("gap?");
      changed = true;
    }
    if (auto c = o.find("coverage");
        c != o.end() && c->is_string() &&
        base::EqualFold(base::TrimSpace(c->get<std::string>()), "fully covered")) {
      *c = "covered";
      changed = true;
    }
  }
  if (!changed) return std::string(text);
  auto bytes = base::Marshal(*doc);
  if (!bytes)
    return base::Fail(
        base::Wrap(bytes.error(), "encode normalized Guardian proof-audit model response"));
  return *bytes;
}

std::string normalizeContractRulesProofAuditEnvelope(std::string_view text) {
  auto doc = base::DecodeLenient(text);
  if (!doc || !doc->is_object()) return std::string(text);
  auto it = doc->find("coverage");
  if (it == doc->end() || !it->is_string()) return std::string(text);
  doc->erase("coverage");
  auto bytes = base::Marshal(*doc);
  return bytes ? *bytes : std::string(text);
}

base::Result<std::string> normalizeContractRulesProofAuditModelResponse(std::string_view in) {
  std::string text(base::TrimSpace(in));
  if (text.empty()) return base::Fail("empty Guardian proof-audit response");
  if (text.size() > 2 && text.starts_with("```")) {
    const size_t nl = text.find('\n');
    if (nl == std::string::npos)
      return base::Fail("Guardian proof-audit fence must contain a JSON body");
    const std::string lang(base::TrimSpace(base::TrimSpace(text.substr(0, nl)).substr(3)));
    if (!lang.empty() && !base::EqualFold(lang, "json"))
      return base::Fail("Guardian proof-audit fence language " + base::Quote(lang) +
                        " is not JSON");
    if (!text.ends_with("```") || text.size() < nl + 4)
      return base::Fail(
          "Guardian proof-audit fenced response has trailing prose or no closing fence");
    text = std::string(base::TrimSpace(text.substr(nl + 1, text.size() - 3 - (nl + 1))));
    if (text.empty()) return base::Fail("Guardian proof-audit fence has an empty JSON body");
  }
  if (text.starts_with("[")) {
    auto list = base::DecodeStrict(text);
    if (list && list->is_array() && !list->empty() &&
        std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); }))
      text = "{\"obligations\":" + text + "}";
  }
  text = contractRulesFoldDanglingObjectFields(text);
  if (auto [first, ok] = firstJSONValueIfObject(text); ok) text = first;
  text = contractRulesEscapeInvalidJSONEscapes(text);
  auto aliases = normalizeContractRulesProofAuditModelAliases(text);
  if (!aliases) return std::unexpected(aliases.error());
  return normalizeContractRulesProofAuditEnvelope(*aliases);
}

base::Result<contractRulesProofAudit> decodeContractRulesProofAuditModelResponse(
    std::string_view text) {
  auto repaired = normalizeContractRulesProofAuditModelResponse(text);
  if (!repaired) return std::unexpected(repaired.error());
  return decodeContractRulesProofAudit(*repaired);
}

}  // namespace tessivane::services
