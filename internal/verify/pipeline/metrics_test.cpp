#include "internal/verify/pipeline/metrics.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace tessivane::verify::pipeline {
namespace {

TEST(RunTelemetry, FortyKeysAndDerivedValues) {
  Metrics m;
  m.LLMCalls = 3;
  m.LLMTokensIn = 10;
  m.LLMTokensOut = 7;
  m.PersistMs = 9;
  m.PersistCalls = 2;
  m.noteServingModel("b");
  m.noteServingModel(" b ");
  m.noteServingModel("a");
  m.noteServingModel("   ");
  auto t = RunTelemetry(4, "model-x", "save", m);
  EXPECT_EQ(t.size(), 40u);
  EXPECT_EQ(std::get<std::string>(t["oracle_serving_models"]), "a=1,b=2");
  EXPECT_TRUE(std::get<bool>(t["oracle_model_drift"]));
  EXPECT_EQ(std::get<int64_t>(t["avg_tokens_in_per_call"]), 3);
  EXPECT_EQ(std::get<int64_t>(t["avg_tokens_out_per_call"]), 2);
  EXPECT_EQ(std::get<int64_t>(t["avg_persist_ms_per_call"]), 4);
  EXPECT_EQ(std::get<int64_t>(t["llm_tokens_total"]), 17);
  EXPECT_EQ(std::get<int64_t>(t["concurrency"]), 4);
  EXPECT_EQ(std::get<std::string>(t["model_id"]), "model-x");
  EXPECT_EQ(std::get<std::string>(t["trigger"]), "save");

  Metrics one;
  one.noteServingModel("a");
  EXPECT_FALSE(std::get<bool>(RunTelemetry(1, "", "", one)["oracle_model_drift"]));
  auto none = RunTelemetry(1, "", "", Metrics{});
  EXPECT_EQ(std::get<std::string>(none["oracle_serving_models"]), "");
  EXPECT_FALSE(std::get<bool>(none["oracle_model_drift"]));
  EXPECT_EQ(std::get<int64_t>(none["avg_tokens_in_per_call"]), 0);
  EXPECT_EQ(std::get<int64_t>(none["avg_persist_ms_per_call"]), 0);
}

TEST(MetricsJson, OptionalKeysAndOrder) {
  Metrics m;
  std::string text = *base::Marshal(ToJson(m));
  EXPECT_EQ(text.find("force_compute"), std::string::npos);
  EXPECT_EQ(text.find("oracle_serving_models"), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"corpus":"","lang_mix":{},"symbols_total":0,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("oracle_errors":0,"functions_per_sec":0})")) << text;
  m.ForceCompute = true;
  m.noteServingModel("a");
  text = *base::Marshal(ToJson(m));
  EXPECT_NE(text.find(R"("rules_created":0,"force_compute":true,"oracle_ms":0)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("oracle_serving_models":{"a":1},"functions_per_sec")"), std::string::npos);
}

TEST(StageClock, InactiveWithoutObserverAndSamplesMetrics) {
  Metrics m;
  m.FilesParsed = 3;
  stageClock idle(std::chrono::steady_clock::now(), nullptr, &m);
  idle.mark("parse", 1);  // nothing to call
  std::vector<StageSample> got;
  stageClock clock(
      std::chrono::steady_clock::now(), [&](const StageSample& s) { got.push_back(s); }, &m);
  clock.mark("parse", 5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stage, "parse");
  EXPECT_EQ(got[0].StageMs, 5);
  EXPECT_EQ(got[0].FilesParsed, 3);
  peakTracker p;
  p.sample();
  EXPECT_GE(p.peakMB(), 0);
}

}  // namespace
}  // namespace tessivane::verify::pipeline
