// The progress of a run projected onto the authored loop it was built from: nodes shared by both
// graphs share their status, composite cards ("for_each", "subflow") aggregate the runtime nodes
// that came from them, and the terminal and branch cards follow simple graph rules. The
// functions change the authored view in place and do nothing for an absent view; callers hold
// the service lock.
#pragma once

#include <string>
#include <vector>

#include "internal/agentloop/event.h"
#include "internal/agentloop/loop_compiler.h"
#include "services/agentloop/dto.h"

namespace tessivane::services {

void setAuthoredCompositionStatusForRuntime(LoopGraphDTO* authored,
                                            const agentloop::RuntimeNodeProvenance& prov,
                                            const std::string& loop_id,
                                            const std::string& runtime_id,
                                            const std::string& status);
void projectAuthoredCompositionStatuses(LoopGraphDTO* authored,
                                        const agentloop::RuntimeNodeProvenance& prov,
                                        const std::string& loop_id,
                                        const std::vector<LoopNodeDTO>& runtime_nodes,
                                        bool run_finished);
void markAuthoredLoopBranchComplete(LoopGraphDTO* authored, const std::string& node_id);
void applyEventToAuthoredGraph(LoopGraphDTO* authored, const agentloop::RuntimeNodeProvenance& prov,
                               const std::string& loop_id, const LoopNodeDTO* runtime_node,
                               const agentloop::Event& ev);
void projectRuntimeGraphOntoAuthoredGraph(LoopGraphDTO* authored,
                                          const agentloop::RuntimeNodeProvenance& prov,
                                          const std::string& loop_id,
                                          const std::vector<LoopNodeDTO>& runtime_nodes,
                                          const std::string& run_state);
std::vector<std::string> appendRuntimeArtifactRefs(std::vector<std::string> list,
                                                   const std::vector<std::string>& more);

}  // namespace tessivane::services
