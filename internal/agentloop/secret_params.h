// Credentials in node parameters: a parameter named like a credential holds a reference to a
// secret ("env:NAME"), never the secret; a literal value is masked wherever a node is written.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace tessivane::agentloop {

inline constexpr std::string_view kRedacted = "[REDACTED]";

// Whether a parameter name names a credential ("token", "api_key", "password", "x_secret"...).
bool isSecretParamKey(std::string_view key);
// Whether a value is a reference to a secret rather than the secret itself.
bool isSecretReference(std::string_view value);
// A copy of `params` with the literal values of credential parameters masked, at any depth (up
// to 64 levels; deeper structures are masked whole).
nlohmann::json redactSecretParams(const nlohmann::json& params);

}  // namespace tessivane::agentloop
