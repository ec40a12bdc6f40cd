// JSON text as the model client sends and records it (the shared Go-compatible encoder), and the
// compaction of raw JSON texts that are spliced into request bodies as they are.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tessivane::llm::detail {

using ojson = nlohmann::ordered_json;

// Compact encoding.
std::string EncodeJSON(const ojson& v);
std::string EncodeJSON(const nlohmann::json& v);
// Two-space indented encoding (no trailing line feed).
std::string EncodeJSONIndent(const ojson& v);

// Appends `s` as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view s);

// Validates `raw` as one JSON value and returns it compacted (insignificant blanks removed,
// string contents escaped as above, numbers kept as written).
base::Result<std::string> CompactRawJSON(std::string_view raw);

// Whether `text` is one complete JSON value.
bool ValidJSON(std::string_view text);

// Nesting depth at which a reply is refused before it is decoded (Go's decoder refuses the same):
// every level costs a node, and a hostile body of brackets would otherwise take gigabytes.
inline constexpr int kMaxJSONDepth = 10000;
// Whether arrays and objects in `text` nest deeper than `maxDepth` (strings are skipped).
bool ExceedsJSONDepth(std::string_view text, int maxDepth = kMaxJSONDepth);

}  // namespace tessivane::llm::detail
