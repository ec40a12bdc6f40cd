// Run metrics of the verification pipeline: counts, cache behaviour, stage durations, throughput
// and peak heap, the stage samples handed to an observer while a run goes on, and the flat
// telemetry map built from a finished run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/json_fwd.h"

namespace tessivane::verify::pipeline {

struct Metrics {
  std::string Corpus;
  std::map<std::string, double> LangMix;
  int64_t SymbolsTotal = 0;
  int64_t SymbolsParsed = 0;
  int64_t CacheHits = 0;
  int64_t CacheMisses = 0;
  double CacheHitRate = 0;
  int64_t LLMCalls = 0;
  int64_t LLMTokensIn = 0;
  int64_t LLMTokensOut = 0;
  double LLMCostUSD = 0;
  int64_t ParseMs = 0;
  int64_t ExtractMs = 0;
  int64_t VerifyMs = 0;
  int64_t LookupMs = 0;
  int64_t TotalMs = 0;
  int64_t PeakMemMB = 0;
  double SymbolsPerSec = 0;
  int64_t HashMs = 0;
  int64_t GraphMs = 0;
  int64_t PersistMs = 0;
  int64_t PersistCalls = 0;
  int64_t ExtractRuns = 0;
  int64_t VerifyRuns = 0;
  int64_t ExtractCacheHits = 0;
  int64_t StaleServed = 0;
  int64_t CacheErrors = 0;
  int64_t FilesParsed = 0;
  int64_t ParseErrors = 0;
  double ReverifiedFrac = 0;
  int64_t CodeBytes = 0;
  int64_t SpecBytes = 0;
  int64_t RulesCreated = 0;
  bool ForceCompute = false;
  int64_t OracleMs = 0;
  int64_t OracleCalls = 0;
  int64_t OracleCacheHits = 0;
  int64_t OracleSkipped = 0;
  int64_t OracleErrors = 0;
  std::map<std::string, int64_t> OracleServingModels;
  double FunctionsPerSec = 0;

  // Counts one judgment served by `model` (trimmed; blank names are ignored). Callers serialise.
  void noteServingModel(std::string_view model);
};

// The JSON form: fields in declaration order, "force_compute" and "oracle_serving_models" left
// out when false or empty.
base::OrderedJson ToJson(const Metrics& m);

struct StageSample {
  std::string Stage;
  int64_t StageMs = 0;
  int64_t ElapsedMs = 0;
  int64_t FilesParsed = 0;
  int64_t SymbolsTotal = 0;
  int64_t ParseMs = 0;
  int64_t PersistMs = 0;
  int64_t GraphMs = 0;
  int64_t LookupMs = 0;
  int64_t ExtractMs = 0;
  int64_t VerifyMs = 0;
  int64_t OracleMs = 0;
};

using StageObserver = std::function<void(const StageSample&)>;

// Hands a sample to the observer at each stage boundary; inactive without an observer.
class stageClock {
 public:
  stageClock(std::chrono::steady_clock::time_point start, StageObserver observer,
             const Metrics* metrics)
      : start_(start), observer_(std::move(observer)), metrics_(metrics), inactive_(!observer_) {}
  void mark(std::string_view stage, int64_t stageMs) const;

 private:
  std::chrono::steady_clock::time_point start_;
  StageObserver observer_;
  const Metrics* metrics_;
  bool inactive_;
};

// The highest heap-in-use size seen (arena and mmapped bytes in use).
class peakTracker {
 public:
  void sample();
  int64_t peakMB() const;

 private:
  mutable std::mutex mu_;
  uint64_t peak_ = 0;
};

// Bytes of heap in use and bytes obtained from the system, from the allocator's statistics.
uint64_t heapInUse();
uint64_t heapFromSystem();

using TelemetryValue = std::variant<int64_t, double, bool, std::string>;
// The 40-key telemetry map of a finished run.
std::map<std::string, TelemetryValue> RunTelemetry(int concurrency, std::string_view modelID,
                                                   std::string_view trigger, const Metrics& m);
// "a=1,b=2": names ascending, "" for no names.
std::string flattenServingModels(const std::map<std::string, int64_t>& models);

}  // namespace tessivane::verify::pipeline
