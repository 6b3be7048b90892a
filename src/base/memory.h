// Giving memory back to the system. glibc's allocator keeps freed heap pages for reuse; after a
// large body, output, line or reply the agent hands them back so that its resident size returns
// to the idle figure.
#pragma once

#include <cstddef>

#include "base/event_loop.h"
#include "base/pool.h"

namespace agent {

// Bodies, outputs, lines and replies at least this large are large jobs.
inline constexpr size_t kLargeJobBytes = size_t{1} << 20;

// Keeps every block of 128 KiB or more in a mapping of its own, so that a large buffer goes back
// to the system as soon as it is freed (glibc would otherwise raise that threshold each time such
// a block is freed, up to 32 MiB, and serve later large blocks from the heap). Once, at start.
void TuneAllocator();

// Returns the free pages of every heap arena to the system (malloc_trim). May take a few
// milliseconds on a large heap. Thread-safe.
void ReleaseFreeMemory();

// After a large job: ReleaseFreeMemory one second later (when the job's buffers are gone too), on
// `pool` when given, else on the loop. Loop thread only.
void ReleaseFreeMemorySoon(EventLoop& loop, WorkPool* pool = nullptr);

}  // namespace agent
