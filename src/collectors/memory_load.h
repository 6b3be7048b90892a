// Memory and load-average collectors (no history).
#pragma once

#include <memory>
#include <string>

#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/meminfo.h"

namespace agent::collectors {

// Free memory: MemAvailable when the kernel gives it (not 0), else MemFree + Buffers + Cached.
uint64_t FreeMemory(const sys::Mem& m);

// The load gauges (registered at start) and the memory gauges (registered by the memory
// collector after its first successful reading).
struct MemLoadGauges {
  explicit MemLoadGauges(metrics::Registry& registry);
  std::shared_ptr<metrics::Gauge> LoadAvg1Min, LoadAvg5Min, LoadAvg15Min;
  std::shared_ptr<metrics::Gauge> MemUsed, MemFree, MemUsedPercent, MemFreePercent;
};

class MemLoadCollector {
 public:
  MemLoadCollector(metrics::Registry& registry, std::string proc_root = "/proc");

  MemLoadGauges gauges;

  // Eight values (used, free, swap used, swap free in KiB; free, used, swap free, swap used
  // percent); no list when /proc/meminfo cannot be read. Sets the memory gauges and registers
  // them after the first successful reading.
  CollectorResult MemMetrics();
  // The three load averages; no list on a read or parse error. Sets the load gauges.
  CollectorResult LoadAvgMetrics();

 private:
  metrics::Registry& registry_;
  bool mem_registered_ = false;
  std::string proc_root_;
};

}  // namespace agent::collectors
