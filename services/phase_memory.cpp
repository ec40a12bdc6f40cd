#include "services/phase_memory.h"

#include <malloc.h>

#include "internal/base/log.h"

namespace tessivane::services {

bool shouldReleasePhaseMemory(const heapStats& s) {
  return s.inUse >= kReleaseHeapInUse || s.idle >= kReleaseHeapIdle;
}

namespace {

heapStats readHeapStats() {
  const struct mallinfo2 mi = mallinfo2();
  // In use: ordinary and mmapped chunks; idle: free chunks the arenas still hold.
  return heapStats{.inUse = mi.uordblks + mi.hblkhd, .idle = mi.fordblks};
}

}  // namespace

bool releaseLargePhaseMemoryWith(std::string_view phase, const std::function<heapStats()>& read,
                                 const std::function<void()>& trim) {
  const heapStats before = read();
  if (!shouldReleasePhaseMemory(before)) return false;
  trim();
  const heapStats after = read();
  base::Log("services").Info("memory: released after background phase",
                             {{"phase", phase},
                              {"heap_alloc_before", before.inUse},
                              {"heap_alloc_after", after.inUse},
                              {"heap_released_after", before.idle > after.idle
                                                          ? before.idle - after.idle
                                                          : uint64_t{0}}});
  return true;
}

void releaseLargePhaseMemory(std::string_view phase) {
  releaseLargePhaseMemoryWith(phase, readHeapStats, [] { malloc_trim(0); });
}

}  // namespace tessivane::services
