// Trace spans of the broker: one span of the swarm trace per audit event and per transport
// observation of the model client.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_fwd.h"
#include "internal/llm/llm.h"
#include "internal/swarmtrace/swarmtrace.h"

namespace tessivane::guardian::detail {

// The span of one audit event: layer "guardian", the type as operation, level "error" for error
// events, the swarm and task ids of the payload's "context", the payload as fields.
void emitAuditTrace(const swarmtrace::TraceContext& ctx, std::string_view type,
                    const base::OrderedJson& payload);
// The span's message: "type tool", "type: error", "type", or "type kind [model]".
std::string auditTraceMessage(std::string_view type, const base::OrderedJson& payload);
// The model client's transport-event handler, installed when the program starts.
void emitLLMTransportTrace(const llm::TransportEvent& ev);

}  // namespace tessivane::guardian::detail
