// Verify nodes: gate nodes configured entirely by their "extra" settings. The table of settings,
// their check, the compiled validation spec, and the project-configuration path test of the
// executors' write policy.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// Setting path -> accepted values in order (empty: any value).
std::map<std::string, std::vector<std::string>> VerifyConfigSchema();

base::Status validateVerifyNodeConfig(const NodeYAML& node);
// {"validator":{"type":"verify","params":{...}}} built from the node's settings.
base::Result<std::string> verifyNodeValidationSpec(const NodeYAML& node);
std::vector<std::string> sortedExtraPaths(const nlohmann::json& extra);
std::optional<nlohmann::json> extraPathValue(const nlohmann::json& extra, std::string_view path);

// Whether a path names a top-level project configuration file (package.json, tsconfig*.json,
// *.config.{js,cjs,mjs,ts,json}).
bool IsProjectConfigArtifactPath(std::string_view path);

}  // namespace tessivane::agentloop
