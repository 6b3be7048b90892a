// Memory and load-average collectors (no history).
#pragma once

#include <string>

#include "metrics/agent_gauges.h"
#include "metrics/metric.h"
#include "sys/meminfo.h"

namespace agent::collectors {

// Free memory: MemAvailable when the kernel gives it (not 0), else MemFree + Buffers + Cached.
uint64_t FreeMemory(const sys::Mem& m);

class MemLoadCollector {
 public:
  MemLoadCollector(metrics::AgentGauges& gauges, std::string proc_root = "/proc");

  // Eight values (used, free, swap used, swap free in KiB; free, used, swap free, swap used
  // percent); no list when /proc/meminfo cannot be read. Sets the memory gauges and registers
  // them after the first successful reading.
  CollectorResult MemMetrics();
  // The three load averages; no list on a read or parse error. Sets the load gauges.
  CollectorResult LoadAvgMetrics();

 private:
  metrics::AgentGauges& gauges_;
  std::string proc_root_;
};

}  // namespace agent::collectors
