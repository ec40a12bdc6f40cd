// Scrubbing model-bound texts of growing size: the time per byte should stay flat.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/guardian/pii/pii.h"

namespace {

std::string BuildText(size_t bytes) {
  static const std::string line =
      "token sk-abcdefghijklmnopqrstuvwx near 123-45-678 card 4111 1111 1111 1111 "
      "digits 1234567890123456789012 plain words ghp_short AKIA0123\n";
  std::string s;
  s.reserve(bytes + line.size());
  while (s.size() < bytes) s += line;
  return s;
}

void BM_Scrub(benchmark::State& state) {
  const std::string text = BuildText(static_cast<size_t>(state.range(0)));
  tessivane::guardian::pii::Scrubber scrubber;
  for (auto _ : state) {
    auto result = scrubber.Scrub(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Scrub)->RangeMultiplier(8)->Range(1 << 12, 1 << 24);

// One long run of digits: the worst case for the card expression.
void BM_ScrubDigits(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), '7');
  tessivane::guardian::pii::Scrubber scrubber;
  for (auto _ : state) {
    auto result = scrubber.Scrub(text);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ScrubDigits)->RangeMultiplier(8)->Range(1 << 12, 1 << 22);

}  // namespace

BENCHMARK_MAIN();
