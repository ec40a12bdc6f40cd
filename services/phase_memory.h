// Returning the heap's free memory to the system after a large background phase.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tessivane::services {

// The heap figures the release decision reads.
struct heapStats {
  uint64_t inUse = 0;  // allocated and not freed
  uint64_t idle = 0;   // free but still held by the allocator
};

// Releases at 512 MiB in use or 256 MiB idle.
inline constexpr uint64_t kReleaseHeapInUse = uint64_t{512} << 20;
inline constexpr uint64_t kReleaseHeapIdle = uint64_t{256} << 20;

// Whether the figures call for a release.
bool shouldReleasePhaseMemory(const heapStats& s);

// Reads the allocator's figures (glibc mallinfo2); when they call for it, trims the heap
// (malloc_trim) and logs "memory: released after background phase" with the phase and the
// figures before and after.
void releaseLargePhaseMemory(std::string_view phase);

// The same with the reading and the trim replaced (for tests); true when a release happened.
bool releaseLargePhaseMemoryWith(std::string_view phase, const std::function<heapStats()>& read,
                                 const std::function<void()>& trim);

}  // namespace tessivane::services
