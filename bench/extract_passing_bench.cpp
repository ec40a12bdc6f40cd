// Passing analysis of a method whose body takes a lock and then writes thousands of fields
// inside that one locked block: the lock state of each write comes from the block's memo, so the
// time per write should stay flat as the body grows (Complexity reports O(N)).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "internal/treesitter/treesitter.h"
#include "internal/verify/astmirror/astmirror.h"
#include "internal/verify/extract/extract.h"
#include "internal/verify/extract/passing.h"

namespace {

using tessivane::astmirror::Node;

struct Fixture {
  std::string src;
  std::unique_ptr<Node> root;
  const Node* fn = nullptr;
};

// Go: s.mu.Lock(); then `writes` field writes; then s.mu.Unlock().
Fixture Build(int writes) {
  Fixture f;
  f.src = "package p\ntype S struct{}\nfunc (s *S) Fill(v int) {\n\ts.mu.Lock()\n";
  for (int i = 0; i < writes; ++i) f.src += "\ts.f" + std::to_string(i) + " = v\n";
  f.src += "\ts.mu.Unlock()\n}\n";
  auto tree = tessivane::treesitter::Tree::Parse(tessivane::treesitter::Grammar::kGo, f.src);
  f.root = tessivane::astmirror::Build(tree->Root());
  f.root->Walk([&](const Node& n) {
    if (f.fn == nullptr && n.Type == "method_declaration") f.fn = &n;
    return f.fn == nullptr;
  });
  return f;
}

void BM_PassingLockedWrites(benchmark::State& state) {
  Fixture f = Build(static_cast<int>(state.range(0)));
  tessivane::verify::Param s, v;
  s.Name = "s";
  s.By = "pointer";
  v.Name = "v";
  v.By = "value";
  for (auto _ : state) {
    auto r = tessivane::extract::detail::analyzePassing("go", f.src, f.fn, {s, v}, "s");
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PassingLockedWrites)->RangeMultiplier(2)->Range(1 << 10, 1 << 16)->Complexity();

// The whole extraction of the same method.
void BM_AnalyzeLockedWrites(benchmark::State& state) {
  Fixture f = Build(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto x = tessivane::extract::Analyze("go", f.src, f.fn, "Fill", {"v"}, "");
    benchmark::DoNotOptimize(x);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AnalyzeLockedWrites)->RangeMultiplier(2)->Range(1 << 10, 1 << 14)->Complexity();

}  // namespace

BENCHMARK_MAIN();
