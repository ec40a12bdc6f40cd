// YAML reading and writing of loop documents (loop specifications, loop files and flows). The
// reader is yaml-cpp, kept inside loop_yaml.cpp; the writer is our own and produces one fixed
// layout: keys in the order of the tree it is given, four spaces of indentation aligned to
// multiples of four, sequences indented under their key, items' mappings two columns after the
// "- ", literal blocks for multi-line text, and quoting of every text that would read back as
// something else (a boolean, including the old y/yes/on words, a null, a number or a date).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/loop_file.h"
#include "internal/base/error.h"

namespace tessivane::agentloop::detail {

// Decoders; the error is the reader's own text (callers add their prefix). Unknown keys are
// ignored; an empty document decodes to empty records.
base::Result<LoopSpec> DecodeLoopSpecYAML(std::string_view text);
base::Result<LoopFile> DecodeLoopFileYAML(std::string_view text);
base::Result<FlowSpec> DecodeFlowSpecYAML(std::string_view text);

// Writes a document tree (an object) in the layout above. Objects are written in their own key
// order, so callers build records with ordered_json and tables from sorted json.
std::string EmitYAML(const nlohmann::ordered_json& doc);

// The document trees of the records, keys in member order, empty optional keys left out.
nlohmann::ordered_json NodeYAMLTree(const NodeYAML& n);
nlohmann::ordered_json EdgeTree(const Edge& e);
nlohmann::ordered_json AgentDefTree(const AgentDef& a);
nlohmann::ordered_json RecoveryTree(const RecoveryYAML& r);

// The value written for a node's setting table: nested tables sorted, and every secret setting
// (a key such as an api_key) replaced by a reference to the environment, resolved at run time.
nlohmann::ordered_json SettingsTree(const nlohmann::json& table);

}  // namespace tessivane::agentloop::detail
