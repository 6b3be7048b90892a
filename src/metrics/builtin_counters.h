// Counters of the built-in collection, written by every collection group and read by the
// statistics document and the metrics route: the "builtin" scope of the statistics store
// (http/stats.h). Loop thread only, like the collection groups.
#pragma once

#include <cstdint>

namespace agent {

struct BuiltInCounters {
  // Values produced by all groups since start.
  int64_t BuiltInProcessNum = 0;
  // Milliseconds the last pass of any group took to call its collectors.
  int64_t BuiltInCurrentLatency = 0;
  // Largest value ever stored in BuiltInCurrentLatency.
  int64_t BuiltInMaxLatency = 0;
  // Unix seconds at which the last pass that produced values finished queueing them; 0 before.
  int64_t LastUploadTime = 0;

  // Stores the latency of one pass and raises the maximum if it is larger, so the maximum always
  // holds the largest latency stored so far.
  void StoreLatency(int64_t ms) {
    BuiltInCurrentLatency = ms;
    if (ms > BuiltInMaxLatency) BuiltInMaxLatency = ms;
  }
};

}  // namespace agent
