// Same-task failure evidence: whether a node's task last failed for a non-code reason or a broken
// review verdict, the trusted deterministic test or rule failure text of the task, and whether
// that text names a workspace path. A failure counts only when the failed node's evidence, the
// newest failure event and the blackboard's last failure agree.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/graph.h"

namespace tessivane::agentloop {

class Engine;

// The newest "node_failed" event of the engine's log.
std::optional<Event> latestNodeFailure(Engine& e);

bool sameTaskNonCodeFailure(Engine* e, const std::string& node_id, const nlohmann::json& bb);
bool sameTaskReviewProtocolFailure(Engine* e, const std::string& node_id, const nlohmann::json& bb);
bool reviewActionRequiresStructuredVerdict(Engine* e, const NodePtr& node);
std::string sameTaskDeterministicFailureEvidence(Engine* e, const std::string& node_id,
                                                 const nlohmann::json& bb);
bool deterministicEvidenceNamesWorkspacePath(std::string_view workdir, std::string_view evidence,
                                             std::string_view path);
std::vector<std::string> deterministicEvidencePathAliases(std::string_view workdir,
                                                          std::string_view path);

// ASCII letters, digits and - . / _ [ ] and the backslash.
bool isPlanPathTokenByte(char c);
// Whether a path that ends at `offset` of `text` ends at a path boundary.
bool planPathEndsAtBoundary(std::string_view text, size_t offset);
// The first occurrence of `path` at or after `start` that is not preceded by a path-token byte
// and ends at a boundary, as [begin, end).
std::optional<std::pair<size_t, size_t>> planLineExactPathSpanFrom(std::string_view line,
                                                                   std::string_view path,
                                                                   size_t start);

}  // namespace tessivane::agentloop
