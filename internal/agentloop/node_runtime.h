// A node's runtime view of the shared blackboard: the placeholders of its instructions filled
// from run and task state, its task prefix, the failure ledger, recalled memories and touched
// paths narrowed to its own task, and the clamps that keep long outputs out of prompts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/graph.h"
#include "internal/agentloop/memory.h"

namespace tessivane::agentloop {

class Engine;

// "t" + digits + "." prefix of a compiled task instance ("t12" of "t12.code"), else "".
std::string TaskInstancePrefix(std::string_view id);
// The engine's interpolation of a node's instructions (`interpolateRuntimeForNode`).
std::string interpolateRuntimeForNode(Engine& e, std::string_view tmpl, const NodePtr& node);
std::string clampDiagnosisInterpolation(std::string_view key, std::string_view value);
std::string failureLedgerForNode(std::string_view ledger, std::string_view node_id);
std::vector<MemoryRecord> scopedRecalledMemories(const std::vector<MemoryRecord>& records,
                                                 std::string_view run_id, std::string_view node_id);
std::vector<std::string> touchedPathsFromBlackboard(const nlohmann::json& bb);
std::string clampConciseNodeOutput(const Node& node, std::string_view text);
int64_t blackboardInt(const nlohmann::json& bb, const std::string& key);

// The blackboard key of a node's execution evidence: by parent, task prefix or "global".
std::string ExecutionEvidenceBlackboardKey(const Node& node);
// Replaces "{{name}}" and "{{ name }}" for every variable.
std::string interpolate(std::string_view tmpl,
                        const std::vector<std::pair<std::string, std::string>>& vars);
// The published value an "out:KEY#path" reference names (clamped to 16384 bytes), or "".
std::string ResolveTemplateToken(const nlohmann::json& bb, std::string_view token);
bool nodeWantsConciseAnswer(const Node& node);

}  // namespace tessivane::agentloop
