// For Each lowering: a card that runs a body once per planned task becomes one chain of per-task
// copies of that body (prefixed t1., t2., ...), wired to the card's input and exits.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/agentloop/compile_options.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/subflows.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

// Lowers every For Each card of a flow's lists (copies; the arguments are not changed).
base::Result<FlatFlow> lowerForEachesForRun(const std::string& flow_id,
                                            const std::string& flow_name,
                                            const std::vector<NodeYAML>& nodes,
                                            const std::vector<Edge>& edges,
                                            const std::vector<std::string>& stack,
                                            const CompileOptions& opts);
base::Status expandStructuredForEachWithStack(Graph& g, const LoopSpec& flow,
                                              const std::vector<std::string>& stack,
                                              const NodeYAML& card, const CompileOptions& opts);
base::Status expandForEach(Graph& g, const LoopSpec& flow, const NodeYAML& card,
                           const CompileOptions& opts);
std::function<std::string(size_t)> forEachTaskPrefix(const Graph& g, const std::string& card_id);
RenameFunc prefixedRename(const std::string& prefix, const std::set<std::string>& body);

}  // namespace tessivane::agentloop
