// JSON forms of the core records: keys in field order, members left out as Go's omitempty
// leaves them out (an all-zero nested record marked "omit" is left out too), maps with sorted
// keys, times as RFC 3339 texts with fractional seconds.
//
// Supported records: LLMProvider, LLMModel, ModelTokens, TokenUsage, FunctionFacts, TaskNode,
// Swarm (and every record nested in it), SemanticFile (and its parts), InventoryNode,
// IAEFamilyCounts, WorkspaceDeliverableManifest.
#pragma once

#include "internal/base/error.h"
#include "internal/base/json_fwd.h"

namespace tessivane::core {

template <typename T>
base::OrderedJson ToJson(const T& value);

// Reads a record from a decoded document. Unknown keys are ignored and null or missing keys
// leave the field at its zero value; a value of the wrong type fails with
// "json: cannot unmarshal <type> into field \"<key>\"".
template <typename T>
base::Status FromJson(const base::Json& doc, T* out);

}  // namespace tessivane::core
