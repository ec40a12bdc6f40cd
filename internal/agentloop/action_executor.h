// The executor of "action" nodes: a role agent's attempts, the file blocks of its replies
// written under the write policy, and the node's outcome.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/file_blocks.h"

namespace tessivane::agentloop {

base::Status execAction(const base::Context& ctx, ExecContext& ec);

// Whether the node is expected to answer with file blocks.
bool actionWritesFiles(const Node& node);

// The violating paths of a read-only node's file blocks and the message that refuses them.
std::pair<std::vector<std::string>, std::string> readOnlyFileProtocolViolation(
    const std::vector<FileBlock>& blocks);

// The pause before transient retry `retry` of an agent error (0 when it is not transient).
std::chrono::milliseconds actionTransientRetryDelay(const base::Error& err, int retry);

// Emits an attempt event with its telemetry.
void emitActionAttempt(ExecContext& ec, const std::string& type, int attempt, int max,
                       const std::string& result, const std::string& error,
                       const std::string& retry_reason);

}  // namespace tessivane::agentloop
