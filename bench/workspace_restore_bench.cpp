// An attempt snapshot of a workspace and the restore of a few denied edits, by workspace size.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/agentloop/attempt_snapshot.h"
#include "internal/base/temp_dir.h"

namespace {

using namespace tessivane;

void BM_AttemptSnapshotAndRestore(benchmark::State& state) {
  base::TempDir ws("bench-ws-");
  base::TempDir run("bench-run-");
  const int files = static_cast<int>(state.range(0));
  for (int i = 0; i < files; ++i)
    ws.Write("src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".js",
             std::string(2048, static_cast<char>('a' + i % 26)));
  for (int i = 0; i < 2000; ++i)
    ws.Write("node_modules/p" + std::to_string(i % 100) + "/m" + std::to_string(i) + ".js", "m");
  auto lease = *agentloop::acquireWorkspaceMutation(base::Context::Background(), ws.path());
  for (auto _ : state) {
    auto snap = *agentloop::beginAttemptWorkspaceSnapshotOwned(
        run.path(), ws.path(), agentloop::defaultShadowExcludes(), lease);
    for (int i = 0; i < 5; ++i)
      ws.Write("src/d" + std::to_string(i) + "/f" + std::to_string(i) + ".js", "edited");
    ws.Write("src/new/file.js", "new");
    auto restored = agentloop::restoreAllSideEffects(snap.get(), ws.path());
    if (!restored || restored->size() != 7) state.SkipWithError("restore failed");
    agentloop::closeAttemptSnapshot(snap.get());
  }
  state.SetItemsProcessed(state.iterations() * files);
}
BENCHMARK(BM_AttemptSnapshotAndRestore)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
