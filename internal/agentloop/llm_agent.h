// The model-backed role agent: a role with its system prompt, model, sampling settings and the
// model client it calls. Loop specifications and loop files declare these agents.
#pragma once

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

}  // namespace tessivane::agentloop
