#include "services/phase_memory.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/base/log.h"

namespace tessivane::services {
namespace {

TEST(PhaseMemory, ReleasesOnlyAtTheThresholds) {
  struct Case {
    heapStats s;
    bool release;
  };
  const Case cases[] = {
      {{kReleaseHeapInUse - 1, kReleaseHeapIdle - 1}, false},
      {{kReleaseHeapInUse, 0}, true},
      {{0, kReleaseHeapIdle}, true},
      {{0, 0}, false},
  };
  for (const auto& c : cases) {
    int trims = 0;
    std::vector<heapStats> reads = {c.s, {c.s.inUse / 2, 0}};
    size_t next = 0;
    bool released = releaseLargePhaseMemoryWith(
        "contract-verification", [&] { return reads[std::min(next++, reads.size() - 1)]; },
        [&] { ++trims; });
    EXPECT_EQ(released, c.release) << c.s.inUse << " " << c.s.idle;
    EXPECT_EQ(trims, c.release ? 1 : 0);
  }
}

TEST(PhaseMemory, LogsTheFiguresOfARelease) {
  std::mutex mu;
  std::vector<std::string> lines;
  uint64_t id = base::AddLogSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  std::vector<heapStats> reads = {{600u << 20, 300u << 20}, {500u << 20, 100u << 20}};
  size_t next = 0;
  EXPECT_TRUE(releaseLargePhaseMemoryWith("contract-verification", [&] { return reads[next++]; },
                                          [] {}));
  base::RemoveLogSink(id);
  std::lock_guard lk(mu);
  std::string found;
  for (const auto& l : lines)
    if (l.find("memory: released after background phase") != std::string::npos) found = l;
  EXPECT_NE(found.find("phase=contract-verification"), std::string::npos) << found;
  EXPECT_NE(found.find("heap_alloc_before=" + std::to_string(600u << 20)), std::string::npos)
      << found;
  EXPECT_NE(found.find("heap_alloc_after=" + std::to_string(500u << 20)), std::string::npos)
      << found;
  EXPECT_NE(found.find("heap_released_after=" + std::to_string(200u << 20)), std::string::npos)
      << found;
}

// The real reading and trim run without harm on this process's heap.
TEST(PhaseMemory, RealHeapReleaseRuns) { releaseLargePhaseMemory("test"); }

}  // namespace
}  // namespace tessivane::services
