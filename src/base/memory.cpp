/*
 * Sets the allocator's mapping threshold and trims free heap memory, either at once or through a
 * one-second timer on the event loop.
 */
#include "base/memory.h"

#include <malloc.h>

#include <chrono>

namespace agent {

void TuneAllocator() { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

void ReleaseFreeMemory() { malloc_trim(0); }

void ReleaseFreeMemorySoon(EventLoop& loop, WorkPool* pool) {
  loop.After(std::chrono::seconds(1), [pool] {
    if (!pool) {
      ReleaseFreeMemory();
      return;
    }
    pool->Run<bool>(
        [] {
          ReleaseFreeMemory();
          return true;
        },
        [](std::optional<bool>) {});
  });
}

}  // namespace agent
