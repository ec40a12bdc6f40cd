// Reading model replies whose size grows: JSON extraction from a reply of unclosed brackets,
// judge items that are never closed, and a streamed reply holding a long unfinished tag. Each
// reports its complexity over the sizes, which should come out linear.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/llm/internal.h"

namespace {

using namespace tessivane;

void BM_ExtractJSONUnclosedBrackets(benchmark::State& state) {
  const std::string reply(static_cast<size_t>(state.range(0)), '[');
  auto reject = llm::JSONDecodeFunc([](const nlohmann::json&) { return base::Fail("no"); });
  for (auto _ : state) benchmark::DoNotOptimize(llm::ExtractJSON(reply, reject));
  state.SetComplexityN(state.range(0));
}

void BM_ExtractJudgeUnclosedItems(benchmark::State& state) {
  std::string reply;
  for (int64_t i = 0; i < state.range(0); ++i)
    reply += "<item id=" + std::to_string(i) + " pass=yes><facts>f";
  for (auto _ : state) benchmark::DoNotOptimize(llm::ExtractJudgeResults(reply));
  state.SetComplexityN(state.range(0));
}

// "<think " and then text in 8-byte pieces with no ">": an opening tag still being written.
void BM_StreamerLongUnfinishedTag(benchmark::State& state) {
  const std::string piece(8, 'a');
  for (auto _ : state) {
    llm::detail::inlineThinkStreamer s(nullptr, nullptr);
    s.feed("<think ");
    for (int64_t i = 0; i < state.range(0); ++i) s.feed(piece);
    s.flush();
    benchmark::DoNotOptimize(s.thinking().size());
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_ExtractJSONUnclosedBrackets)
    ->RangeMultiplier(4)
    ->Range(4096, 262144)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractJudgeUnclosedItems)
    ->RangeMultiplier(4)
    ->Range(4096, 262144)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamerLongUnfinishedTag)
    ->RangeMultiplier(4)
    ->Range(4096, 262144)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
