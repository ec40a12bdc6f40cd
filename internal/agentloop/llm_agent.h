// The model-backed role agent: a role with its system prompt, model, sampling settings and the
// model client it calls. Loop specifications and loop files declare these agents.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agentloop/executor.h"
#include "internal/agentloop/graph.h"
#include "internal/agentloop/llm_router.h"

namespace tessivane::agentloop {

class LLMAgent : public Agent {
 public:
  LLMAgent(std::string role, std::string system, std::string model, double temperature,
           int max_tokens, std::shared_ptr<LLM> client)
      : role_(std::move(role)),
        system_(std::move(system)),
        model_(std::move(model)),
        temperature_(temperature),
        maxTokens_(max_tokens),
        client_(std::move(client)) {}

  std::string Role() const override { return role_; }
  // One model call: the role's system prompt and the step's instructions.
  base::Result<AgentOutput> Run(const base::Context& ctx, const AgentInput& in) override;

  // The chat messages of one call: BuildPrompt's when set, else the default prompt.
  std::vector<ChatMessage> BuildPromptOrDefault(const AgentInput& in) const;

  // Builds the prompt instead of the default when set.
  std::function<std::vector<ChatMessage>(const AgentInput&)> BuildPrompt;

  AgentDef Def() const { return {role_, system_, model_, temperature_, maxTokens_}; }
  const std::shared_ptr<LLM>& Client() const { return client_; }

 private:
  std::string role_, system_, model_;
  double temperature_ = 0;
  int maxTokens_ = 0;
  std::shared_ptr<LLM> client_;
};

// The definitions of the registry's model-backed agents, sorted by role; other agents are left
// out.
std::vector<AgentDef> AgentDefs(const AgentRegistry& reg);

// The output-token budget of a role when the agent sets none.
int DefaultOutputForAgentRole(std::string_view role);
// A registry of the built-in roles, each asking the router's model for its role.
std::shared_ptr<AgentRegistry> DefaultAgents(LLMRouter& router);
// The built-in system prompt of a role; empty for a role that has none.
std::string DefaultSystemPrompt(std::string_view role);

}  // namespace tessivane::agentloop
