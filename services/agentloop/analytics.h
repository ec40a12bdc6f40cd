// Product analytics of loop runs: a per-run collector that counts the engine's events and the
// recorder's model-call notices, sends one product event per notable node event and model call,
// and one summary when the run ends. It stores nothing and never influences the run.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "internal/agentloop/event.h"
#include "internal/agentloop/recorder.h"
#include "internal/swarmbench/swarmbench.h"

namespace tessivane::services {

using TrackFunc = std::function<void(const std::string& event, const nlohmann::json& props)>;

class loopAnalytics {
 public:
  loopAnalytics(std::string run_id, std::string loop_id, bool new_project);

  void SetTaskCount(int n);
  void Observe(const agentloop::Event& e);
  void ObserveLLM(const agentloop::LLMCallTelemetry& call);
  void Finish(const std::string& outcome);
  swarmbench::RunBehavior Counts() const;

  // Replaces the product-analytics Track (it must not call back into the collector).
  TrackFunc track;

 private:
  void emit(const std::string& name, nlohmann::json props);

  mutable std::mutex mu;
  std::string runID, loopID;
  bool newProj = false;
  std::chrono::steady_clock::time_point started;
  bool finished = false;
  int taskCount = 0;
  std::set<std::string> nodesSeen;
  int nodeVisits = 0, nodePassed = 0, nodeFailed = 0;
  std::map<std::string, int> failureKinds, failureClasses, failureHashes, retryKinds;
  int retries = 0, recoveryCycles = 0, repeatFailures = 0, modelSwaps = 0, replans = 0,
      compactions = 0, guidanceAsks = 0, checkpoints = 0, rollbacks = 0, engineErrors = 0,
      recoveryExhaust = 0, llmCalls = 0, llmErrors = 0, toolCalls = 0;
  int64_t promptChars = 0, tokensInput = 0, tokensOutput = 0;
  std::map<std::string, int> perRoleCalls, perNodeTools;
};

std::shared_ptr<loopAnalytics> newLoopAnalytics(const std::string& run_id,
                                                const std::string& loop_id, bool new_project);

// The operations on a collector that may be absent: nothing happens, counts are zero.
void analyticsObserve(loopAnalytics* a, const agentloop::Event& e);
void analyticsObserveLLM(loopAnalytics* a, const agentloop::LLMCallTelemetry& call);
void analyticsFinish(loopAnalytics* a, const std::string& outcome);
swarmbench::RunBehavior analyticsCounts(const loopAnalytics* a);

std::string failureKind(std::string_view text);
std::string retryKind(std::string_view text);
std::map<std::string, int> topCounts(const std::map<std::string, int>& table, int n);
std::string nodeSnapshotField(const std::string& member, const agentloop::Event& e);

}  // namespace tessivane::services
