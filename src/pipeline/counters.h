// Counters of the send pipeline that the self statistics and the self metrics read: the
// "pipeline" scope of the statistics store (http/stats.h), shared by reference with the batch
// sender, the delivery engine and every spool replayer. Loop thread only, like its writers.
#pragma once

#include <cstdint>

#include "config/clusters.h"

namespace agent {

struct PipelineCounters {
  // Second and third attempts to the main transfer cluster since start, by the batch sender and
  // by spool replay. Never reset.
  int64_t TransferRetryNum = 0;
  // The same for the gray transfer cluster.
  int64_t TransferGrayRetryNum = 0;
  // Spool lines that failed to decode during replay.
  int64_t UnmarshalFailedNum = 0;
  // Values dropped by the receive queue's overload valve.
  int64_t DroppedNum = 0;
  // Values that were neither delivered nor stored (spooling switched off or failing).
  int64_t LostNum = 0;

  int64_t& RetryNumOf(Cluster c) {
    return c == Cluster::kGray ? TransferGrayRetryNum : TransferRetryNum;
  }
};

}  // namespace agent
