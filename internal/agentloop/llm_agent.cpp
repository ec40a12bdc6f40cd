#include "internal/agentloop/llm_agent.h"

namespace tessivane::agentloop {

std::vector<AgentDef> AgentDefs(const AgentRegistry& reg) {
  std::vector<AgentDef> out;
  for (const auto& [role, agent] : reg.Agents)  // a std::map: sorted by role
    if (auto* a = dynamic_cast<const LLMAgent*>(agent.get())) {
      out.push_back(a->Def());
      out.back().Role = role;
    }
  return out;
}

}  // namespace tessivane::agentloop
