// Accounting of model calls that another component forwards to the provider itself, and the
// usage tracker's place in the broker.
#include <mutex>

#include "internal/base/json.h"
#include "internal/guardian/guardian.h"

namespace tessivane::guardian {

base::Result<std::unique_ptr<GatewayAccounting>> Guardian::BeginGatewayAccounting(
    const base::Context& ctx, std::string_view model_id, std::string_view source) {
  auto resolved = ResolveModel(model_id);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  std::unique_ptr<GatewayAccounting> a(new GatewayAccounting());
  a->g_ = this;
  a->source_ = std::string(source);
  a->modelID_ = resolved->first.ID;
  a->model_ = resolved->first.ModelName;
  a->started_ = std::chrono::steady_clock::now();
  auditEvent(ctx, "llm.request",
             base::Obj()
                 .Field("kind", "gateway")
                 .Field("source", a->source_)
                 .Field("modelId", a->modelID_)
                 .Field("model", a->model_)
                 .Build());
  return a;
}

std::map<std::string, std::string> GatewayAccounting::Headers() const {
  return headers_;
}

void GatewayAccounting::Finish(const base::Context& ctx, int64_t input_tokens,
                               int64_t output_tokens, const std::optional<base::Error>& err) {
  std::call_once(once_, [&] {
    const int64_t in = std::max<int64_t>(input_tokens, 0);
    const int64_t out = std::max<int64_t>(output_tokens, 0);
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
    base::Obj payload;
    payload.Field("kind", "gateway")
        .Field("source", source_)
        .Field("modelId", modelID_)
        .Field("model", model_)
        .Field("inputTokens", in)
        .Field("outputTokens", out)
        .Field("elapsedMs", elapsed);
    if (err) payload.Field("error", g_->auditError(err->message()));
    // The caller's request may have ended by now; its event is written all the same.
    g_->auditEvent(base::Context::WithoutCancel(ctx), err ? "llm.error" : "llm.response",
                   std::move(payload).Build());
    LLMCall call;
    call.Source = source_;
    call.Kind = "gateway";
    call.ModelID = modelID_;
    call.Model = model_;
    call.InputTokens = in;
    call.OutputTokens = out;
    call.ElapsedMs = elapsed;
    if (err) {
      call.Err = err->message();
      call.TimedOut = detail::looksTimedOut(call.Err);
    }
    g_->emitLLMCall(std::move(call));
  });
}

void Guardian::SetUsageTracker(std::shared_ptr<UsageTracker> tracker) {
  if (!tracker) return;
  std::unique_lock lk(mu_);
  usage_ = std::move(tracker);
}

core::TokenUsage Guardian::SwarmUsage(std::string_view key) const {
  std::shared_ptr<UsageTracker> tracker;
  {
    std::shared_lock lk(mu_);
    tracker = usage_;
  }
  return tracker ? tracker->Usage(key) : core::TokenUsage{};
}

void Guardian::ResetSwarmUsage(std::string_view key) {
  std::shared_ptr<UsageTracker> tracker;
  {
    std::shared_lock lk(mu_);
    tracker = usage_;
  }
  if (tracker) tracker->Reset(key);
}

}  // namespace tessivane::guardian
