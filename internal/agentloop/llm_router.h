// How the engine reaches models: one model per call site, chosen per agent role by a router.
#pragma once

#include <memory>
#include <string>

#include "internal/agentloop/completion.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tessivane::agentloop {

class LLM {
 public:
  virtual ~LLM() = default;
  // One model call: the reply, or the error that ended the call.
  virtual base::Result<CompletionResponse> Complete(const base::Context& ctx,
                                                    const CompletionRequest& req) = 0;
  // The model's display name.
  virtual std::string Name() const = 0;
};

class LLMRouter {
 public:
  virtual ~LLMRouter() = default;
  // The model for an agent role.
  virtual std::shared_ptr<LLM> For(const std::string& role) = 0;
};

}  // namespace tessivane::agentloop
