// The node kinds the agent-loop service adds to the engine's table (scripts, memory, decisions,
// tool servers, git rebase, barrier and mux), the kind check of loops and the flows they call,
// and the runtime placeholder filling the service's executors apply to their texts.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/flow_spec.h"
#include "services/agentloop/loop_helpers.h"

namespace tessivane::guardian {
class Guardian;
}
namespace tessivane::mcp {
class Store;
}

namespace tessivane::services {

// Joins branches: reaching it is the join.
class barrierExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
};

// Joins the answers of the nodes with edges into it, one "## <source>" section each.
class muxExecutor : public agentloop::Executor {
 public:
  base::Status Execute(const base::Context& ctx, agentloop::ExecContext& ec) override;
};

// The engine's table plus the service kinds.
std::shared_ptr<agentloop::ExecutorRegistry> newLoopExecutorsWithOptions(
    std::shared_ptr<guardian::Guardian> g, commandPolicy policy, const std::string& project_id,
    std::shared_ptr<mcp::Store> tool_servers, bool memory_writes_disabled);
// The same, with the allowlist as a list (trimmed, blanks dropped), the first tool-server store
// of the list and memory writes enabled. `policy` supplies the decision-point checks.
std::shared_ptr<agentloop::ExecutorRegistry> newLoopExecutors(
    std::shared_ptr<guardian::Guardian> g, commandPolicy policy,
    const std::vector<std::string>& allowlist, const std::string& project_id,
    const std::vector<std::shared_ptr<mcp::Store>>& tool_servers = {});

// The kinds of such a registry plus "task", "gate" and "subflow", in ascending byte order.
std::vector<std::string> registeredLoopNodeKinds(std::shared_ptr<guardian::Guardian> g,
                                                 commandPolicy policy,
                                                 const std::vector<std::string>& allowlist,
                                                 std::shared_ptr<mcp::Store> tool_servers);

// Maps a flow identifier to its spec; a null result with no error means "no such flow".
using FlowResolver =
    std::function<base::Result<std::shared_ptr<agentloop::FlowSpec>>(const std::string& id)>;

// Every node (and every node of every flow reached through sub-flow nodes, each flow once) must
// use one of `kinds`.
base::Status validateRegisteredNodeKinds(const std::vector<std::string>& kinds,
                                         const std::vector<agentloop::NodeYAML>& nodes,
                                         const FlowResolver& resolver);

// The text with its "{{token}}" placeholders filled: "goal", "run.goal", template tokens with
// "#", and blackboard keys; what does not resolve is left as it was.
std::string interpolateRuntime(std::string_view text, agentloop::Engine& e,
                               const agentloop::Node* node);

// The first entry that is not blank, untrimmed; "" when none.
std::string firstNonEmptyStr(const std::vector<std::string>& values);

// The first `limit` bytes (never cut inside a character) plus "…(truncated)" when longer.
std::string truncateStoredOutput(std::string_view text, size_t limit);

// Whether a node may capture its answer under `key`: keys the host writes (protected run state,
// flow state, other nodes' answers, certification and recall records) are refused.
bool captureKeyReserved(std::string_view key, std::string_view node_id);

// The stored-output cap of a node's answer: 512 KiB when its output contract is "json", else
// 16000 bytes.
size_t storedAnswerLimit(const agentloop::Node& node);

}  // namespace tessivane::services
