// The budget of one run: wall-clock time, model calls, recovery cycles and estimated cost. The
// counters are atomic; a limit that is crossed trips the budget once, after which every model
// call of the run is refused until the budget is reset.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "internal/agentloop/llm_router.h"

namespace tessivane::services {

struct LoopBudgetConfig {
  int64_t MaxWallClockS = 0;
  int64_t MaxLLMCalls = 0;
  int64_t MaxCycles = 0;
  double MaxUSD = 0;
  std::string CostAction;
};
nlohmann::ordered_json ToJSON(const LoopBudgetConfig& c);
// Reads the request's "budget" object (keys "maxWallClockS", "maxLlmCalls", "maxCycles",
// "maxUsd", "costAction").
LoopBudgetConfig loopBudgetConfigFromJSON(const nlohmann::json& j);

// Zero or negative limits replaced by their defaults; an empty cost action becomes "alert".
LoopBudgetConfig withBudgetDefaults(LoopBudgetConfig c);

struct LoopBudgetDTO {
  int64_t MaxWallClockS = 0;
  int64_t MaxLLMCalls = 0;
  int64_t MaxCycles = 0;
  double MaxUSD = 0;
  std::string CostAction;
  int64_t LLMCalls = 0;
  int64_t Cycles = 0;
  double CostUSD = 0;
  bool Exceeded = false;
  std::string Reason;
};
nlohmann::ordered_json ToJSON(const LoopBudgetDTO& b);

class loopBudget {
 public:
  loopBudget(LoopBudgetConfig cfg, std::function<void(const std::string&)> on_trip,
             std::function<void(const std::string&)> on_alert)
      : cfg_(std::move(cfg)), onTrip_(std::move(on_trip)), onAlert_(std::move(on_alert)) {}

  const LoopBudgetConfig& cfg() const { return cfg_; }
  // Counts one model call; the refusal text when the call may not be made.
  std::optional<std::string> beforeCall();
  void noteCycle();
  // Adds an estimated cost in dollars; zero or negative amounts change nothing.
  void noteCost(double usd);
  // Trips the budget with `reason` unless it already tripped.
  void trip(const std::string& reason);
  void reset();
  bool tripped() const { return tripped_.load(); }
  std::string reason() const;
  int64_t llmCalls() const { return llmCalls_.load(); }
  int64_t cycles() const { return cycles_.load(); }
  double costUSD() const { return static_cast<double>(costMicro_.load()) / 1e6; }
  LoopBudgetDTO view() const;

 private:
  LoopBudgetConfig cfg_;
  std::atomic<int64_t> llmCalls_{0};
  std::atomic<int64_t> cycles_{0};
  std::atomic<int64_t> costMicro_{0};
  std::atomic<bool> costAlerted_{false};
  std::atomic<bool> tripped_{false};
  // The first reason; written once per trip by the caller that won the compare-and-swap.
  mutable std::mutex reasonMu_;
  std::string reason_;
  std::function<void(const std::string&)> onTrip_;
  std::function<void(const std::string&)> onAlert_;
};

// A router whose models count every call against the budget and refuse calls once it tripped.
std::shared_ptr<agentloop::LLMRouter> newBudgetRouter(std::shared_ptr<agentloop::LLMRouter> inner,
                                                      std::shared_ptr<loopBudget> budget);

}  // namespace tessivane::services
