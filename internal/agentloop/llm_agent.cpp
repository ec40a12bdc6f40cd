#include "internal/agentloop/llm_agent.h"

#include "internal/base/strings.h"

namespace tessivane::agentloop {

base::Result<AgentOutput> LLMAgent::Run(const base::Context& ctx, const AgentInput& in) {
  if (!client_) return base::Fail("agentloop: agent " + base::Quote(role_) + " has no model");
  CompletionRequest req;
  req.System = system_;
  req.Messages.push_back(ChatMessage{.Role = "user", .Content = in.Instructions});
  req.Model = model_;
  req.Temperature = temperature_;
  req.MaxTokens = maxTokens_;
  req.Meta = nlohmann::json{{"run", in.RunID}, {"role", role_}};
  if (in.Node) {
    req.Meta["node"] = in.Node->ID;
    req.Meta["kind"] = in.Node->Kind;
  }
  ASSIGN_OR_RETURN(auto resp, client_->Complete(ctx, req));
  AgentOutput out;
  out.Text = resp.Text;
  return out;
}

std::vector<AgentDef> AgentDefs(const AgentRegistry& reg) {
  std::vector<AgentDef> out;
  for (const auto& [role, agent] : reg.Agents)  // a std::map: sorted by role
    if (auto* a = dynamic_cast<const LLMAgent*>(agent.get())) out.push_back(a->Def());
  return out;
}

}  // namespace tessivane::agentloop
