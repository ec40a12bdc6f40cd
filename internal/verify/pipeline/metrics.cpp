#include "internal/verify/pipeline/metrics.h"

#include <malloc.h>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace tessivane::verify::pipeline {

void Metrics::noteServingModel(std::string_view model) {
  std::string_view name = base::TrimSpace(model);
  if (name.empty()) return;
  OracleServingModels[std::string(name)] += 1;
}

base::OrderedJson ToJson(const Metrics& m) {
  base::OrderedJson mix = base::OrderedJson::object();
  for (const auto& [k, v] : m.LangMix) mix[k] = v;
  base::Obj o;
  o.Field("corpus", m.Corpus)
      .Field("lang_mix", std::move(mix))
      .Field("symbols_total", m.SymbolsTotal)
      .Field("symbols_parsed", m.SymbolsParsed)
      .Field("cache_hits", m.CacheHits)
      .Field("cache_misses", m.CacheMisses)
      .Field("cache_hit_rate", m.CacheHitRate)
      .Field("llm_calls", m.LLMCalls)
      .Field("llm_tokens_in", m.LLMTokensIn)
      .Field("llm_tokens_out", m.LLMTokensOut)
      .Field("llm_cost_usd", m.LLMCostUSD)
      .Field("parse_ms", m.ParseMs)
      .Field("extract_ms", m.ExtractMs)
      .Field("verify_ms", m.VerifyMs)
      .Field("lookup_ms", m.LookupMs)
      .Field("total_ms", m.TotalMs)
      .Field("peak_mem_mb", m.PeakMemMB)
      .Field("symbols_per_sec", m.SymbolsPerSec)
      .Field("hash_ms", m.HashMs)
      .Field("graph_ms", m.GraphMs)
      .Field("persist_ms", m.PersistMs)
      .Field("persist_calls", m.PersistCalls)
      .Field("extract_runs", m.ExtractRuns)
      .Field("verify_runs", m.VerifyRuns)
      .Field("extract_cache_hits", m.ExtractCacheHits)
      .Field("stale_served", m.StaleServed)
      .Field("cache_errors", m.CacheErrors)
      .Field("files_parsed", m.FilesParsed)
      .Field("parse_errors", m.ParseErrors)
      .Field("symbols_reverified_frac", m.ReverifiedFrac)
      .Field("code_bytes", m.CodeBytes)
      .Field("spec_bytes", m.SpecBytes)
      .Field("rules_created", m.RulesCreated);
  if (m.ForceCompute) o.Field("force_compute", true);
  o.Field("oracle_ms", m.OracleMs)
      .Field("oracle_calls", m.OracleCalls)
      .Field("oracle_cache_hits", m.OracleCacheHits)
      .Field("oracle_skipped", m.OracleSkipped)
      .Field("oracle_errors", m.OracleErrors);
  if (!m.OracleServingModels.empty()) {
    base::OrderedJson models = base::OrderedJson::object();
    for (const auto& [k, v] : m.OracleServingModels) models[k] = v;
    o.Field("oracle_serving_models", std::move(models));
  }
  o.Field("functions_per_sec", m.FunctionsPerSec);
  return std::move(o).Build();
}

void stageClock::mark(std::string_view stage, int64_t stageMs) const {
  if (inactive_ || !observer_) return;
  StageSample s;
  s.Stage = std::string(stage);
  s.StageMs = stageMs;
  s.ElapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start_)
                    .count();
  if (metrics_ != nullptr) {
    s.FilesParsed = metrics_->FilesParsed;
    s.SymbolsTotal = metrics_->SymbolsTotal;
    s.ParseMs = metrics_->ParseMs;
    s.PersistMs = metrics_->PersistMs;
    s.GraphMs = metrics_->GraphMs;
    s.LookupMs = metrics_->LookupMs;
    s.ExtractMs = metrics_->ExtractMs;
    s.VerifyMs = metrics_->VerifyMs;
    s.OracleMs = metrics_->OracleMs;
  }
  observer_(s);
}

uint64_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.uordblks) + static_cast<uint64_t>(mi.hblkhd);
}

uint64_t heapFromSystem() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<uint64_t>(mi.arena) + static_cast<uint64_t>(mi.hblkhd);
}

void peakTracker::sample() {
  uint64_t now = heapInUse();
  std::lock_guard lock(mu_);
  if (now > peak_) peak_ = now;
}

int64_t peakTracker::peakMB() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(peak_ / 1048576);
}

std::string flattenServingModels(const std::map<std::string, int64_t>& models) {
  std::string out;
  for (const auto& [name, count] : models) {
    if (!out.empty()) out += ",";
    out += name + "=" + std::to_string(count);
  }
  return out;
}

std::map<std::string, TelemetryValue> RunTelemetry(int concurrency, std::string_view modelID,
                                                   std::string_view trigger, const Metrics& m) {
  std::map<std::string, TelemetryValue> t;
  t["llm_calls"] = m.LLMCalls;
  t["llm_tokens_in"] = m.LLMTokensIn;
  t["llm_tokens_out"] = m.LLMTokensOut;
  t["llm_tokens_total"] = m.LLMTokensIn + m.LLMTokensOut;
  t["llm_cost_usd"] = m.LLMCostUSD;
  t["code_bytes"] = m.CodeBytes;
  t["spec_bytes"] = m.SpecBytes;
  t["rules_created"] = m.RulesCreated;
  t["symbols_total"] = m.SymbolsTotal;
  t["symbols_parsed"] = m.SymbolsParsed;
  t["files_parsed"] = m.FilesParsed;
  t["cache_hits"] = m.CacheHits;
  t["cache_misses"] = m.CacheMisses;
  t["cache_hit_rate"] = m.CacheHitRate;
  t["oracle_cache_hits"] = m.OracleCacheHits;
  t["total_ms"] = m.TotalMs;
  t["parse_ms"] = m.ParseMs;
  t["hash_ms"] = m.HashMs;
  t["persist_ms"] = m.PersistMs;
  t["persist_calls"] = m.PersistCalls;
  t["graph_ms"] = m.GraphMs;
  t["lookup_ms"] = m.LookupMs;
  t["extract_ms"] = m.ExtractMs;
  t["verify_ms"] = m.VerifyMs;
  t["oracle_ms"] = m.OracleMs;
  t["functions_per_sec"] = m.FunctionsPerSec;
  t["symbols_per_sec"] = m.SymbolsPerSec;
  t["peak_mem_mb"] = m.PeakMemMB;
  t["oracle_calls"] = m.OracleCalls;
  t["oracle_errors"] = m.OracleErrors;
  t["oracle_skipped"] = m.OracleSkipped;
  t["parse_errors"] = m.ParseErrors;
  t["concurrency"] = static_cast<int64_t>(concurrency);
  t["model_id"] = std::string(modelID);
  t["trigger"] = std::string(trigger);
  t["oracle_serving_models"] = flattenServingModels(m.OracleServingModels);
  t["oracle_model_drift"] = m.OracleServingModels.size() >= 2;
  t["avg_tokens_in_per_call"] = m.LLMCalls < 1 ? int64_t{0} : m.LLMTokensIn / m.LLMCalls;
  t["avg_tokens_out_per_call"] = m.LLMCalls < 1 ? int64_t{0} : m.LLMTokensOut / m.LLMCalls;
  t["avg_persist_ms_per_call"] = m.PersistCalls < 1 ? int64_t{0} : m.PersistMs / m.PersistCalls;
  return t;
}

}  // namespace tessivane::verify::pipeline
