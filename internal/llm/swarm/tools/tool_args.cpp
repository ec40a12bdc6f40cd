#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/llm/swarm/tools/hub.h"

namespace tessivane::llm::swarm::tools::detail {

base::Result<base::Json> decodeArgs(std::string_view args) {
  if (base::TrimSpace(args).empty()) return base::Json::object();
  auto parsed = base::DecodeStrict(args);
  if (!parsed) return std::unexpected(parsed.error());
  base::Json v = std::move(*parsed);
  if (v.is_null()) return base::Json::object();
  if (!v.is_object())
    return base::Fail("json: cannot unmarshal " + std::string(v.type_name()) +
                      " into tool arguments object");
  return v;
}

const base::Json* field(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

base::Json parseOrDiscard(std::string_view text) {
  auto v = base::DecodeStrict(text);
  return v ? std::move(*v) : base::Json(base::Json::value_t::discarded);
}

base::Result<std::string> str(const base::Json& obj, std::string_view key) {
  const base::Json* v = field(obj, key);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      base::Quote(key) + " of type string");
  return v->get<std::string>();
}

base::Result<int64_t> integer(const base::Json& obj, std::string_view key) {
  const base::Json* v = field(obj, key);
  if (!v || v->is_null()) return int64_t{0};
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                    base::Quote(key) + " of type int");
}

base::Result<bool> boolean(const base::Json& obj, std::string_view key) {
  const base::Json* v = field(obj, key);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean())
    return base::Fail("json: cannot unmarshal " + std::string(v->type_name()) + " into field " +
                      base::Quote(key) + " of type bool");
  return v->get<bool>();
}

std::string marshal(const base::Json& v) {
  auto r = base::Marshal(v);
  return r ? *r : std::string("{}");
}

std::string marshal(const base::OrderedJson& v) {
  auto r = base::Marshal(v);
  return r ? *r : std::string("{}");
}

std::string notFound(std::string_view tool, std::string_view path, std::string_view reason,
                     std::string_view suggestion) {
  base::Json o = {{"tool", tool},     {"path", base::TrimSpace(path)},
                  {"ok", false},      {"notFound", true},
                  {"reason", reason}, {"suggestion", suggestion}};
  return marshal(o);
}

}  // namespace tessivane::llm::swarm::tools::detail
