// Lenient reads of the run's JSON documents: members the record does not declare are ignored,
// and a member whose name differs from a declared key only in letter case is taken for that key
// when no member matches it exactly.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/strings.h"

namespace tessivane::services::lenient {

inline const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::EqualFold(it.key(), key)) return &*it;
  return nullptr;
}

inline base::Error typeError(const nlohmann::json& v, std::string_view key) {
  return base::Error("json: cannot unmarshal " + std::string(v.type_name()) + " into field " +
                     base::Quote(key));
}

inline base::Status text(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(typeError(*v, key));
  *out = v->get<std::string>();
  return base::Ok();
}

inline base::Status integer(const nlohmann::json& obj, std::string_view key, int64_t* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_number_integer()) return base::Fail(typeError(*v, key));
  *out = v->get<int64_t>();
  return base::Ok();
}

inline base::Status boolean(const nlohmann::json& obj, std::string_view key, bool* out) {
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_boolean()) return base::Fail(typeError(*v, key));
  *out = v->get<bool>();
  return base::Ok();
}

template <typename T, typename F>
base::Status list(const nlohmann::json& obj, std::string_view key, std::vector<T>* out, F read) {
  out->clear();
  const auto* v = member(obj, key);
  if (!v || v->is_null()) return base::Ok();
  if (!v->is_array()) return base::Fail(typeError(*v, key));
  for (const auto& e : *v) {
    auto r = read(e);
    if (!r) return std::unexpected(r.error());
    out->push_back(std::move(*r));
  }
  return base::Ok();
}

inline base::Status texts(const nlohmann::json& obj, std::string_view key,
                          std::vector<std::string>* out) {
  return list(obj, key, out, [&](const nlohmann::json& e) -> base::Result<std::string> {
    if (!e.is_string()) return base::Fail(typeError(e, key));
    return e.get<std::string>();
  });
}

}  // namespace tessivane::services::lenient
