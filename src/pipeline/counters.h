// Process-wide counters of the send pipeline that the self statistics and the self metrics read.
// Owned by whoever builds the pipeline (one instance per process) and shared by reference with
// the batch sender and every spool replayer. All fields are changed with atomic additions only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace agent {

struct PipelineCounters {
  // Second and third attempts to the transfer cluster since start, by the batch sender and by
  // spool replay. Never reset.
  std::atomic<int64_t> TransferRetryNum{0};
  // The same for the gray transfer cluster.
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Spool lines that failed to decode during replay.
  std::atomic<int64_t> UnmarshalFailedNum{0};
};

// Source of the random pauses: a whole number from 0 to n-1 (0 when n <= 0). RandInt by default;
// tests inject a fixed draw.
using RandFn = std::function<int64_t(int64_t)>;

}  // namespace agent
