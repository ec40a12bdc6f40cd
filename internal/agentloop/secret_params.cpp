#include "internal/agentloop/secret_params.h"

#include "internal/base/strings.h"

namespace tessivane::agentloop {
namespace {

constexpr int kMaxDepth = 64;

nlohmann::json redact(const nlohmann::json& v, int depth) {
  if (!v.is_object() && !v.is_array()) return v;
  if (depth >= kMaxDepth) return std::string(kRedacted);
  nlohmann::json out = v.is_object() ? nlohmann::json::object() : nlohmann::json::array();
  if (v.is_array()) {
    for (const auto& e : v) out.push_back(redact(e, depth + 1));
    return out;
  }
  for (const auto& [k, e] : v.items()) {
    if (isSecretParamKey(k) && !(e.is_string() && isSecretReference(e.get<std::string>())) &&
        !(e.is_string() && e.get<std::string>().empty()) && !e.is_null())
      out[k] = std::string(kRedacted);
    else
      out[k] = redact(e, depth + 1);
  }
  return out;
}

}  // namespace

bool isSecretParamKey(std::string_view key) {
  const std::string k = base::ToLower(key);
  for (std::string_view exact : {"token", "key", "secret", "password", "passwd", "authorization",
                                 "credential", "credentials", "bearer"})
    if (k == exact) return true;
  for (std::string_view suffix : {"_token", "-token", "_key", "-key", "apikey", "_secret",
                                  "-secret", "_password", "-password"})
    if (k.ends_with(suffix)) return true;
  return false;
}

bool isSecretReference(std::string_view value) {
  return value.starts_with("env:") && value.size() > 4;
}

nlohmann::json redactSecretParams(const nlohmann::json& params) {
  return redact(params, 0);
}

}  // namespace tessivane::agentloop
