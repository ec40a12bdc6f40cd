// Loop specifications: the authored loop document (LoopSpec, graph.h) read from and written to
// YAML, its JSON form, and the vocabulary shared by the compiler and the validators (built-in
// roles, control kinds, effective permissions, identifier rule).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// Parses one YAML document: a version of 0 reads as 1; an empty mode reads as "flow" when a node
// has kind "start", else "single". Nothing else is checked.
base::Result<LoopSpec> ParseLoopSpec(std::string_view data);
// Reads a file and parses it; a read error is returned unchanged.
base::Result<LoopSpec> LoadLoopSpec(const std::string& path);
// Writes the YAML form with permission bits 0644, creating or truncating the file.
base::Status SaveLoopSpec(const LoopSpec& spec, const std::string& path);
// The YAML form SaveLoopSpec writes.
std::string MarshalLoopSpecYAML(const LoopSpec& spec);
// The loop spec of one embedded development graph.
base::Result<LoopSpec> DevelopmentGraphSpec(const std::string& id);
// The JSON form of a spec (hashed to tie a plan to the loop it was made for).
nlohmann::ordered_json LoopSpecJSON(const LoopSpec& spec);

// "^[a-z0-9][a-z0-9_-]{0,63}$": loop and flow identifiers.
bool validLoopSpecID(std::string_view id);

// The roles every loop knows.
const std::vector<std::string>& BuiltinAgentRoles();
// The kinds that are structure or control rather than executable work.
bool IsControlKind(std::string_view kind);
// An authored node's permission, or the default of its kind and agent.
std::string effectivePermission(std::string_view kind, std::string_view agent,
                                std::string_view permission);

// A secret setting stored as a reference ("env:NAME"): the environment variable's value; any
// other value is returned unchanged.
std::string ResolveSettingSecret(const std::string& value);

}  // namespace tessivane::agentloop
