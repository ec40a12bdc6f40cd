#include "internal/agentloop/watchdog.h"

#include "internal/base/strings.h"
#include "internal/base/time.h"

namespace tessivane::agentloop {

bool looksLikeReasoningModel(std::string_view model) {
  if (model.empty()) return false;
  const std::string lower = base::ToLower(model);
  for (std::string_view m : {"o1", "o3", "o4", "reason", "thinking", "think", "deepseek-r", "qwq",
                             "-r1", "r1-", "gpt-5", "sonnet-4", "opus-4"})
    if (lower.find(m) != std::string::npos) return true;
  return false;
}

bool WatchdogLLM::isReasoning(const CompletionRequest& req) const {
  return IsReasoning ? IsReasoning(req) : looksLikeReasoningModel(req.Model);
}

base::Result<CompletionResponse> WatchdogLLM::Complete(const base::Context& ctx,
                                                       const CompletionRequest& req) {
  if (!Inner) return base::Fail("agentloop: watchdog has no model client");
  auto limit = Timeout;
  if (isReasoning(req)) limit = std::max(limit, ReasoningFloor);
  if (limit <= std::chrono::nanoseconds::zero()) return Inner->Complete(ctx, req);
  // The call runs on the caller's thread under a child deadline: when the limit passes the
  // child context ends and the client's transfer stops, so nothing keeps running afterwards.
  auto [child, cancel] = base::Context::WithTimeout(ctx, limit);
  auto res = Inner->Complete(child, req);
  const bool expired = child.Done();
  cancel();
  if (res) return res;
  if (!expired) return res;
  if (auto err = ctx.Err()) return std::unexpected(*err);
  return base::Fail("llm: stream idle: no response within " + base::FormatDuration(limit) +
                    " (watchdog)");
}

}  // namespace tessivane::agentloop
