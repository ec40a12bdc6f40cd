#include "services/agentloop/run_budget.h"

#include <cstdio>

#include "internal/agentloop/codec.h"
#include "internal/base/json.h"
#include "internal/swarmstats/pricing.h"

namespace tessivane::services {

nlohmann::ordered_json ToJSON(const LoopBudgetConfig& c) {
  base::Obj o;
  if (c.MaxWallClockS != 0) o.Field("maxWallClockS", c.MaxWallClockS);
  if (c.MaxLLMCalls != 0) o.Field("maxLlmCalls", c.MaxLLMCalls);
  if (c.MaxCycles != 0) o.Field("maxCycles", c.MaxCycles);
  if (c.MaxUSD != 0) o.Field("maxUsd", c.MaxUSD);
  o.FieldOmitEmpty("costAction", c.CostAction);
  return std::move(o).Build();
}

LoopBudgetConfig loopBudgetConfigFromJSON(const nlohmann::json& j) {
  LoopBudgetConfig c;
  if (!j.is_object()) return c;
  agentloop::detail::FieldReader r(j);
  r.Int("maxWallClockS", c.MaxWallClockS);
  r.Int("maxLlmCalls", c.MaxLLMCalls);
  r.Int("maxCycles", c.MaxCycles);
  r.Float("maxUsd", c.MaxUSD);
  r.Str("costAction", c.CostAction);
  return c;
}

LoopBudgetConfig withBudgetDefaults(LoopBudgetConfig c) {
  if (c.MaxWallClockS <= 0) c.MaxWallClockS = 5400;
  if (c.MaxLLMCalls <= 0) c.MaxLLMCalls = 200;
  if (c.MaxCycles <= 0) c.MaxCycles = 30;
  if (c.CostAction.empty()) c.CostAction = "alert";
  return c;
}

nlohmann::ordered_json ToJSON(const LoopBudgetDTO& b) {
  base::Obj o;
  o.Field("maxWallClockS", b.MaxWallClockS)
      .Field("maxLlmCalls", b.MaxLLMCalls)
      .Field("maxCycles", b.MaxCycles);
  if (b.MaxUSD != 0) o.Field("maxUsd", b.MaxUSD);
  o.FieldOmitEmpty("costAction", b.CostAction);
  o.Field("llmCalls", b.LLMCalls).Field("cycles", b.Cycles).Field("costUsd", b.CostUSD);
  o.Field("exceeded", b.Exceeded).FieldOmitEmpty("reason", b.Reason);
  return std::move(o).Build();
}

void loopBudget::trip(const std::string& reason) {
  bool expected = false;
  if (!tripped_.compare_exchange_strong(expected, true)) return;
  {
    std::lock_guard lk(reasonMu_);
    reason_ = reason;
  }
  if (onTrip_) onTrip_(reason);
}

std::string loopBudget::reason() const {
  std::lock_guard lk(reasonMu_);
  return reason_;
}

std::optional<std::string> loopBudget::beforeCall() {
  auto refused = [this] { return "agentloop: run budget exhausted (" + reason() + ")"; };
  if (tripped_.load()) return refused();
  if (llmCalls_.fetch_add(1) + 1 <= cfg_.MaxLLMCalls) return std::nullopt;
  trip("LLM call budget reached (" + std::to_string(cfg_.MaxLLMCalls) + ")");
  return refused();
}

void loopBudget::noteCycle() {
  if (cycles_.fetch_add(1) + 1 > cfg_.MaxCycles)
    trip("recovery cycle budget reached (" + std::to_string(cfg_.MaxCycles) + ")");
}

void loopBudget::noteCost(double usd) {
  if (!(usd > 0)) return;
  const auto micro = static_cast<int64_t>(usd * 1e6);
  const double total = static_cast<double>(costMicro_.fetch_add(micro) + micro) / 1e6;
  if (cfg_.MaxUSD <= 0 || total <= cfg_.MaxUSD) return;
  char text[128];
  std::snprintf(text, sizeof text, "estimated cost budget reached ($%.2f of $%.2f)", total,
                cfg_.MaxUSD);
  if (cfg_.CostAction == "block") {
    trip(text);
    return;
  }
  bool expected = false;
  if (costAlerted_.compare_exchange_strong(expected, true) && onAlert_) onAlert_(text);
}

void loopBudget::reset() {
  llmCalls_.store(0);
  cycles_.store(0);
  {
    std::lock_guard lk(reasonMu_);
    reason_.clear();
  }
  tripped_.store(false);
  costMicro_.store(0);
  costAlerted_.store(false);
}

LoopBudgetDTO loopBudget::view() const {
  LoopBudgetDTO d;
  d.MaxWallClockS = cfg_.MaxWallClockS;
  d.MaxLLMCalls = cfg_.MaxLLMCalls;
  d.MaxCycles = cfg_.MaxCycles;
  d.MaxUSD = cfg_.MaxUSD;
  d.CostAction = cfg_.CostAction;
  d.LLMCalls = llmCalls();
  d.Cycles = cycles();
  d.CostUSD = costUSD();
  d.Exceeded = tripped();
  d.Reason = reason();
  return d;
}

namespace {

class budgetLLM : public agentloop::LLM {
 public:
  budgetLLM(std::shared_ptr<agentloop::LLM> inner, std::shared_ptr<loopBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  base::Result<agentloop::CompletionResponse> Complete(
      const base::Context& ctx, const agentloop::CompletionRequest& req) override {
    if (auto refused = budget_->beforeCall()) return base::Fail(*refused);
    if (!inner_) return base::Fail("agentloop: no model for this role");
    auto resp = inner_->Complete(ctx, req);
    // Calls of a priced model count against the run's cost limit.
    if (resp && resp->Meta.is_object()) {
      auto it = resp->Meta.find("model");
      if (it != resp->Meta.end() && it->is_string() && !it->get<std::string>().empty())
        if (auto usd = swarmstats::EstimateCostUSD(it->get<std::string>(), resp->Usage.Input,
                                                   resp->Usage.Output))
          budget_->noteCost(*usd);
    }
    return resp;
  }
  std::string Name() const override { return inner_ ? inner_->Name() : ""; }

 private:
  std::shared_ptr<agentloop::LLM> inner_;
  std::shared_ptr<loopBudget> budget_;
};

class budgetRouter : public agentloop::LLMRouter {
 public:
  budgetRouter(std::shared_ptr<agentloop::LLMRouter> inner, std::shared_ptr<loopBudget> budget)
      : inner_(std::move(inner)), budget_(std::move(budget)) {}
  std::shared_ptr<agentloop::LLM> For(const std::string& role) override {
    return std::make_shared<budgetLLM>(inner_ ? inner_->For(role) : nullptr, budget_);
  }

 private:
  std::shared_ptr<agentloop::LLMRouter> inner_;
  std::shared_ptr<loopBudget> budget_;
};

}  // namespace

std::shared_ptr<agentloop::LLMRouter> newBudgetRouter(std::shared_ptr<agentloop::LLMRouter> inner,
                                                      std::shared_ptr<loopBudget> budget) {
  return std::make_shared<budgetRouter>(std::move(inner), std::move(budget));
}

}  // namespace tessivane::services
