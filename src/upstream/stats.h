// Statistics of the upstream calls, read by the self statistics and the metrics registry. One
// instance per process, shared by reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/clusters.h"
#include "metrics/registry.h"

namespace agent {

// Pushed requests passed on to one transfer cluster.
struct ThirdPartStats {
  std::atomic<int64_t> SuccessNum{0};
  std::atomic<int64_t> CurrentLatency{0};
  std::atomic<int64_t> MaxLatency{0};
  std::atomic<int64_t> InvalidPoints{0};
};

struct UpstreamStats {
  // Update (the agent's own batches, main cluster).
  std::atomic<int64_t> TransferSuccessNum{0};
  std::atomic<int64_t> TransferCurrentLatency{0};
  std::atomic<int64_t> TransferMaxLatency{0};
  std::atomic<int64_t> TransferCreateGrpcConnections{0};
  // ThirdPartUpload / ThirdPartGaryUpload.
  ThirdPartStats ThirdPart;
  ThirdPartStats ThirdPartGray;
  // Heartbeat calls.
  std::atomic<int64_t> HbsCreateGrpcConnections{0};

  ThirdPartStats& ThirdPartOf(Cluster c) { return c == Cluster::kGray ? ThirdPartGray : ThirdPart; }
};

// Raises `target` to `v` when `v` is larger.
inline void AtomicMax(std::atomic<int64_t>& target, int64_t v) {
  int64_t cur = target.load(std::memory_order_relaxed);
  while (v > cur && !target.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The connection-creation gauges ("transfer_connections_create" with label value
// "TransferCreate", "heartbeat_connections_create" with "HbsCreate"), registered at creation.
struct ConnectionGauges {
  explicit ConnectionGauges(metrics::Registry& registry)
      : TransferCreate(Make(registry, "transfer")), HeartbeatCreate(Make(registry, "heartbeat")) {}
  std::shared_ptr<metrics::GaugeVec> TransferCreate, HeartbeatCreate;

 private:
  static std::shared_ptr<metrics::GaugeVec> Make(metrics::Registry& r, const char* ns) {
    auto g = std::make_shared<metrics::GaugeVec>(
        metrics::Opts{ns, "connections", "create", "connections create nums"},
        std::vector<std::string>{"connections"});
    metrics::RegisterOrLog(r, g);
    return g;
  }
};

// Sets one sample of a gauge vector: the label value and the new value (the connection-creation
// gauges). May be empty.
using GaugeSetFn = std::function<void(const std::string& label_value, double value)>;

}  // namespace agent
