// The agent's own gauges: the mirrors of host metrics that the collectors set, the plugin gauges
// and the connection-creation gauges. One object per process, owned by the agent and handed to
// the components that set gauges.
//
//   metrics::Registry registry;
//   metrics::AgentGauges gauges(registry);   // registers the start-up gauges, in their order
//   gauges.CpuUsage->Set({"cpu0"}, 12.5);
//
// The four memory gauges exist from the start but join the registry only when the memory
// collector calls RegisterMemGauges() after its first successful reading.
#pragma once

#include <atomic>
#include <memory>

#include "metrics/registry.h"

namespace agent::metrics {

class AgentGauges {
 public:
  // Creates every gauge and registers the start-up gauges with `registry` (which must outlive
  // this object). Registration failures are logged.
  explicit AgentGauges(Registry& registry);
  AgentGauges(const AgentGauges&) = delete;
  AgentGauges& operator=(const AgentGauges&) = delete;

  // CPU, label cpu.
  std::shared_ptr<GaugeVec> CpuUsage, CpuIowait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser, CpuNice,
      CpuSystem, CpuSteal, CpuGuest;
  // Disk I/O, label device.
  std::shared_ptr<GaugeVec> IoReadRequests, IoWriteRequests, IoUtil, IoReadBytes, IoWriteBytes;
  // File systems, labels device and mount.
  std::shared_ptr<GaugeVec> DfFree, DfUsed, DfFreePercent, DfUsedPercent, InodesFree, InodesUsed,
      InodesFreePercent, InodesUsedPercent;
  // Network, label iface.
  std::shared_ptr<GaugeVec> NetInBytes, NetOutBytes, NetInPercent, NetOutPercent;
  // Load averages.
  std::shared_ptr<Gauge> LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
  // Plugins, label plugin.
  std::shared_ptr<GaugeVec> PluginCurrentLatency, PluginMaxLatency, PluginFailNum;
  // Monitored processes, labels process and pid.
  std::shared_ptr<GaugeVec> ProcessAlive;
  // Connection creation, label connections.
  std::shared_ptr<GaugeVec> TransferConnectionsCreate, HeartbeatConnectionsCreate;
  // Memory: registered by RegisterMemGauges.
  std::shared_ptr<Gauge> MemUsed, MemFree, MemUsedPercent, MemFreePercent;

  // Registers the four memory gauges once; later calls do nothing. Thread-safe.
  void RegisterMemGauges();
  bool MemGaugesRegistered() const { return mem_registered_.load(); }

 private:
  Registry& registry_;
  std::atomic<bool> mem_registered_{false};
};

}  // namespace agent::metrics
