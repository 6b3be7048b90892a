// Counters of the built-in collection, written by every collection group and read by the
// statistics document and the metrics route. One object per process, owned by the agent.
#pragma once

#include <atomic>
#include <cstdint>

namespace agent {

struct BuiltInCounters {
  // Values produced by all groups since start.
  std::atomic<int64_t> BuiltInProcessNum{0};
  // Milliseconds the last pass of any group took to call its collectors.
  std::atomic<int64_t> BuiltInCurrentLatency{0};
  // Largest value ever stored in BuiltInCurrentLatency.
  std::atomic<int64_t> BuiltInMaxLatency{0};
  // Unix seconds at which the last pass that produced values finished queueing them; 0 before.
  std::atomic<int64_t> LastUploadTime{0};

  // Stores the latency of one pass and raises the maximum if it is larger (compare-and-exchange,
  // so the maximum always holds the largest latency stored so far).
  void StoreLatency(int64_t ms) {
    BuiltInCurrentLatency.store(ms);
    int64_t cur = BuiltInMaxLatency.load();
    while (ms > cur && !BuiltInMaxLatency.compare_exchange_weak(cur, ms)) {
    }
  }
};

}  // namespace agent
