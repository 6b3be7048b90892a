// Counters of the send pipeline that the self statistics and the self metrics read. Owned by
// whoever builds the pipeline (one instance per process) and shared by reference with the batch
// sender and every spool replayer.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/clusters.h"

namespace agent {

struct PipelineCounters {
  // Second and third attempts to the main transfer cluster since start, by the batch sender and
  // by spool replay. Never reset.
  std::atomic<int64_t> TransferRetryNum{0};
  // The same for the gray transfer cluster.
  std::atomic<int64_t> TransferGrayRetryNum{0};
  // Spool lines that failed to decode during replay.
  std::atomic<int64_t> UnmarshalFailedNum{0};
  // Values dropped by the receive queue's overload valve.
  std::atomic<int64_t> DroppedNum{0};
  // Values that were neither delivered nor stored (spooling switched off or failing).
  std::atomic<int64_t> LostNum{0};

  std::atomic<int64_t>& RetryNumOf(Cluster c) {
    return c == Cluster::kGray ? TransferGrayRetryNum : TransferRetryNum;
  }
};

}  // namespace agent
