// Process-wide statistics of the upstream calls, read by the self statistics and the metrics
// registry. One instance per process, shared by reference; every field changes atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace agent {

struct UpstreamStats {
  // Update (the agent's own batches).
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  // ThirdPartUpload (pushed requests).
  std::atomic<int64_t> ThirdPartSuccessNum{0};
  std::atomic<int64_t> ThirdPartCurrentLatency{0};
  std::atomic<int64_t> ThirdPartMaxLatency{0};
  std::atomic<int64_t> ThirdPartInvalidPoints{0};
  // ThirdPartGaryUpload (pushed requests, gray cluster).
  std::atomic<int64_t> ThirdPartGraySuccessNum{0};
  std::atomic<int64_t> ThirdPartGrayCurrentLatency{0};
  std::atomic<int64_t> ThirdPartGrayMaxLatency{0};
  std::atomic<int64_t> ThirdPartGrayInvalidPoints{0};
  // Heartbeat calls.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};
};

// Raises `target` to `v` when `v` is larger (atomic maximum).
inline void AtomicMax(std::atomic<int64_t>& target, int64_t v) {
  int64_t cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// Sets one sample of a gauge vector: the label value and the new value. The connection-creation
// gauges ("transfer_connections_create" with label value "TransferCreate",
// "heartbeat_connections_create" with "HbsCreate") are set through one of these; start-up binds it
// to the metrics registry. May be empty.
using GaugeSetFn = std::function<void(const std::string& label_value, double value)>;

}  // namespace agent
