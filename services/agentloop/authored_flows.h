// What a run started from an authored loop records about its sources: the runtime provenance
// of its nodes and a SHA-256-pinned snapshot of every flow it calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/loop_compiler.h"

namespace tessivane::services {

inline constexpr std::string_view kAuthoredFlowsDir = "authored-flows";
inline constexpr std::string_view kRuntimeProvenanceFile = "authored-runtime-provenance.json";

base::Status writeAuthoredRuntimeProvenance(const std::string& run_dir,
                                            const agentloop::RuntimeNodeProvenance* prov);
std::optional<agentloop::RuntimeNodeProvenance> loadAuthoredRuntimeProvenance(
    const std::string& run_dir);

// Every flow the nodes call as sub-flows, directly or through other flows, by identifier.
base::Result<std::vector<agentloop::FlowSpec>> collectReferencedFlows(
    const std::vector<agentloop::NodeYAML>& nodes, const agentloop::FlowResolver& resolve);

// Writes the referenced flows and their manifest into the run folder (the manifest last).
base::Status snapshotReferencedFlows(const std::string& run_dir,
                                     const std::vector<agentloop::NodeYAML>* loop_nodes,
                                     const agentloop::FlowResolver& resolve);

// A recorded flow: (flow, found). Found once the manifest names it; an error when the record
// cannot be trusted.
base::Result<std::pair<std::optional<agentloop::FlowSpec>, bool>> loadRunFlowSnapshot(
    const std::string& run_dir, const std::string& flow_id);

}  // namespace tessivane::services
