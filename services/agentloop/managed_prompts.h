// Shipped instruction texts never travel to the front end: records carry a short identifier of
// the text instead ("tessivane:" and 16 hex digits of its SHA-256), and a node saved with a blank
// text and such an identifier gets this build's text back.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/agentloop/flow_spec.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/loop_compiler.h"
#include "internal/base/error.h"
#include "services/agentloop/dto.h"

namespace tessivane::services {

std::string managedPromptID(std::string_view text);

// The catalog of shipped texts (built once, read-only after): the text of an identifier, and the
// identifier of an exact text ("" when it is not shipped).
const std::string* managedPromptText(const std::string& id);
std::string managedPromptIDForText(const std::string& text);

// (visible text, identifier): ("", id) for a shipped text, else (text, "").
std::pair<std::string, std::string> redactManagedInstructions(const std::string& text);
base::Result<std::string> restoreManagedInstructions(const std::string& step_id,
                                                     const std::string& instructions,
                                                     const std::string& managed_prompt);
void redactPiAgentPrompt(LoopNodeDTO& node);
base::Result<nlohmann::json> restorePiAgentPrompt(const std::string& kind,
                                                  const std::string& step_id,
                                                  const nlohmann::json& extra,
                                                  const std::string& managed_prompt);
// In a built-in loop every instruction text is hidden behind its identifier.
void hideShippedInstructions(bool builtin, std::vector<LoopNodeDTO>& nodes);

struct authoredRefLess {
  bool operator()(const agentloop::AuthoredNodeRef& a, const agentloop::AuthoredNodeRef& b) const {
    return std::tie(a.FlowID, a.NodeID) < std::tie(b.FlowID, b.NodeID);
  }
};

// The managed prompts of one run or preview.
struct runManagedPrompts {
  agentloop::RuntimeNodeProvenance provenance;
  std::map<agentloop::AuthoredNodeRef, std::string, authoredRefLess> steps;

  std::pair<std::vector<LoopNodeDTO>, std::vector<LoopEdgeDTO>> redactGraph(
      const std::vector<LoopNodeDTO>& nodes, const std::vector<LoopEdgeDTO>& edges) const;
  LoopNodeDTO redactNode(LoopNodeDTO node) const;
  std::string managedPromptFor(const std::string& step_id, const std::string& text) const;
  std::string managedPromptByStepID(const std::string& step_id) const;
};

// `spec` may be null; absent flows are skipped.
runManagedPrompts newRunManagedPrompts(const agentloop::LoopSpec* spec,
                                       const std::vector<agentloop::FlowSpec>& flows,
                                       const agentloop::RuntimeNodeProvenance& provenance);
// `redactNode` on a run without managed prompts: the catalog alone.
LoopNodeDTO redactNodeWith(const runManagedPrompts* mp, LoopNodeDTO node);

using FlowLoader =
    std::function<base::Result<std::optional<agentloop::FlowSpec>>(const std::string&)>;
// The flows reached through sub-flow nodes, each once, in first-reached order.
std::vector<agentloop::FlowSpec> referencedFlows(const std::vector<agentloop::NodeYAML>& nodes,
                                                 const FlowLoader& load);

}  // namespace tessivane::services
