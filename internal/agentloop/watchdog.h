// A time limit on every call of a model client: a stalled call is cancelled through its context
// (the transfer stops) and reported as a stream-idle error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/agentloop/llm_router.h"

namespace tessivane::agentloop {

class WatchdogLLM : public LLM {
 public:
  std::shared_ptr<LLM> Inner;
  std::chrono::nanoseconds Timeout{0};
  std::chrono::nanoseconds ReasoningFloor{0};
  std::function<bool(const CompletionRequest&)> IsReasoning;

  base::Result<CompletionResponse> Complete(const base::Context& ctx,
                                            const CompletionRequest& req) override;
  std::string Name() const override { return Inner ? Inner->Name() : ""; }

  bool isReasoning(const CompletionRequest& req) const;
};

// Whether a model name looks like a reasoning model's.
bool looksLikeReasoningModel(std::string_view model);

}  // namespace tessivane::agentloop
