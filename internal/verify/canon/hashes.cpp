#include <algorithm>
#include <cstdio>
#include <map>

#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/unicode.h"
#include "internal/verify/canon/canon.h"

namespace tessivane::verify::canon {

namespace {

constexpr char kZero = '\0';

Hash ToHash(const base::Sha256Digest& d) {
  Hash h;
  std::copy(d.begin(), d.end(), h.bytes.begin());
  return h;
}

void PutU32(base::Sha256Hasher& h, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  h.Update(std::span<const uint8_t>(b, 4));
}

void WriteCanonicalString(std::string& out, std::string_view s) {
  std::string nfc = base::NormalizeNFC(s);
  out += '"';
  char buf[8];
  for (char c : nfc) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

base::Status WriteCanonical(std::string& out, const base::OrderedJson& v) {
  using T = base::OrderedJson::value_t;
  switch (v.type()) {
    case T::null: out += "null"; return {};
    case T::boolean: out += v.get<bool>() ? "true" : "false"; return {};
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float: {
      auto text = base::Marshal(v);
      if (!text) return std::unexpected(text.error());
      out += *text;
      return {};
    }
    case T::string: WriteCanonicalString(out, v.get_ref<const std::string&>()); return {};
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (auto st = WriteCanonical(out, e); !st) return st;
      }
      out += ']';
      return {};
    }
    case T::object: {
      // std::map orders std::string keys by their bytes as unsigned values.
      std::map<std::string, std::pair<std::string, const base::OrderedJson*>> keys;
      for (auto it = v.begin(); it != v.end(); ++it) {
        std::string nfc = base::NormalizeNFC(it.key());
        auto [pos, fresh] = keys.emplace(nfc, std::make_pair(it.key(), &it.value()));
        if (!fresh)
          return base::Fail("canon: NFC key collision: " + base::Quote(pos->second.first) +
                            " vs " + base::Quote(it.key()));
      }
      out += '{';
      bool first = true;
      for (const auto& [key, entry] : keys) {
        if (!first) out += ',';
        first = false;
        WriteCanonicalString(out, key);
        out += ':';
        if (auto st = WriteCanonical(out, *entry.second); !st) return st;
      }
      out += '}';
      return {};
    }
    default:
      return base::Fail(std::string("canon: unsupported JSON value ") + v.type_name());
  }
}

template <typename J>
base::Result<std::string> CanonicalOf(const J& value) {
  auto encoded = base::Marshal(value, {.escape_html = false});
  if (!encoded) return std::unexpected(base::Wrap(encoded.error(), "canon: marshal"));
  auto tree = base::DecodeLenient(*encoded);
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "canon: decode"));
  std::string out;
  if (auto st = WriteCanonical(out, *tree); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

Hash CodeHash(std::string_view lang, std::string_view canonical_text) {
  std::string_view norm = lang;
  if (lang == "ts" || lang == "tsx") norm = "js";
  base::Sha256Hasher h;
  h.Update("tessivane/code/v1").Update(std::string_view(&kZero, 1));
  h.Update(norm).Update(std::string_view(&kZero, 1)).Update(canonical_text);
  return ToHash(h.Final());
}

base::Result<Hash> SpecHash(Spec spec) {
  spec.Confidence = 0;
  if (!spec.Inputs) spec.Inputs.emplace();
  for (auto& p : *spec.Inputs)
    if (!p.Constraints) p.Constraints.emplace();
  if (!spec.Contracts) spec.Contracts.emplace();
  if (!spec.Types) spec.Types.emplace();
  if (!spec.Perf.Loops) spec.Perf.Loops.emplace();
  auto text = CanonicalJSON(ToJson(spec));
  if (!text) return std::unexpected(text.error());
  base::Sha256Hasher h;
  h.Update("tessivane/spec/v5").Update(std::string_view(&kZero, 1)).Update(*text);
  return ToHash(h.Final());
}

Hash NodeHash(const Hash& code, const Hash& spec, const std::vector<Hash>& callees) {
  std::vector<Hash> sorted = callees;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  base::Sha256Hasher h;
  h.Update("tessivane/node/v1").Update(std::string_view(&kZero, 1));
  h.Update(std::span<const uint8_t>(code.bytes)).Update(std::span<const uint8_t>(spec.bytes));
  PutU32(h, static_cast<uint32_t>(sorted.size()));
  for (const Hash& c : sorted) h.Update(std::span<const uint8_t>(c.bytes));
  return ToHash(h.Final());
}

base::Result<std::string> CanonicalJSON(const base::OrderedJson& value) {
  return CanonicalOf(value);
}

base::Result<std::string> CanonicalJSON(const base::Json& value) {
  return CanonicalOf(value);
}

}  // namespace tessivane::verify::canon
