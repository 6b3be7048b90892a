/*
 * Turns each reading of the memory and load files under proc_root_ into a list of untagged values
 * and sets gauges from it on the way; swap goes into the list alone. A failed reading returns
 * before any gauge is touched, so the gauges keep their last values.
 */
#include "collectors/memory_load.h"

#include "log/log.h"
#include "metrics/catalog.h"
#include "sys/loadavg.h"

namespace agent::collectors {

// Older kernels have no MemAvailable figure. Then 100 free, 50 buffers and 200 cached make 350.
uint64_t FreeMemory(const sys::Mem& m) {
  if (m.MemAvailable != 0) return m.MemAvailable;
  return m.MemFree + m.Buffers + m.Cached;
}

// The memory gauges start unregistered so that a scrape before the first reading finds no false
// zeros for them.
MemLoadGauges::MemLoadGauges(metrics::Registry& r)
    : LoadAvg1Min(metrics::HostGauge(r, "loadavg1min", "node load avg 1 min")),
      LoadAvg5Min(metrics::HostGauge(r, "loadavg5min", "node load avg 5 min")),
      LoadAvg15Min(metrics::HostGauge(r, "loadavg15min", "node load avg 15 min")),
      MemUsed(metrics::UnregisteredHostGauge("memory_used", "node memory used")),
      MemFree(metrics::UnregisteredHostGauge("memory_free", "node memory free")),
      MemUsedPercent(
          metrics::UnregisteredHostGauge("memory_used_percent", "node memory used percent")),
      MemFreePercent(
          metrics::UnregisteredHostGauge("memory_free_percent", "node memory free percent")) {}

// Keeps the registry by reference for the later registration of the memory gauges, so the registry
// must outlive the collector.
MemLoadCollector::MemLoadCollector(metrics::Registry& registry, std::string proc_root)
    : gauges(registry), registry_(registry), proc_root_(std::move(proc_root)) {}

CollectorResult MemLoadCollector::MemMetrics() {
  auto r = sys::MemInfo(proc_root_);
  if (!r.ok()) {
    ERROR("[funcs][MemMetrics] get memory info failed:", r.error());
    return std::nullopt;
  }
  const sys::Mem& m = *r;
  uint64_t free = FreeMemory(m);
  // A broken file can claim more free than total memory; used is then 0, not a wrapped number.
  double used = free > m.MemTotal ? 0 : static_cast<double>(m.MemTotal - free);
  // Both percentages stay 0 when the total is 0, which avoids the division. They are rounded
  // separately: 1 free of 3 total gives 33.3 and 66.7.
  double free_pct = 0, used_pct = 0;
  if (m.MemTotal != 0) {
    free_pct = RoundOneDecimal(100.0 * static_cast<double>(free) / static_cast<double>(m.MemTotal));
    used_pct = RoundOneDecimal(100.0 * used / static_cast<double>(m.MemTotal));
  }
  // A host without swap reports 0 for free and used alike, so the two do not always add up to 100.
  double swap_free_pct = 0, swap_used_pct = 0;
  if (m.SwapTotal != 0) {
    swap_free_pct =
        RoundOneDecimal(100.0 * static_cast<double>(m.SwapFree) / static_cast<double>(m.SwapTotal));
    swap_used_pct =
        RoundOneDecimal(100.0 * static_cast<double>(m.SwapUsed) / static_cast<double>(m.SwapTotal));
  }
  gauges.MemUsed->Set(used);
  gauges.MemFree->Set(static_cast<double>(free));
  gauges.MemUsedPercent->Set(used_pct);
  gauges.MemFreePercent->Set(free_pct);
  // Runs after the gauges are set, so they already hold real values when they become visible. The
  // flag goes up before the attempt, so registration is tried once, even if it fails.
  if (!mem_registered_) {
    mem_registered_ = true;
    for (auto& g : {gauges.MemUsed, gauges.MemFree, gauges.MemUsedPercent, gauges.MemFreePercent})
      metrics::RegisterOrLog(registry_, g);
  }

  const std::string g(kGauge);
  MetricValues out;
  out.reserve(8);
  out.push_back(NewTaggedValue("sys.host.memory.used", g, "", used));
  out.push_back(NewTaggedValue("sys.host.memory.free", g, "", static_cast<double>(free)));
  out.push_back(
      NewTaggedValue("sys.host.memory.swap.used", g, "", static_cast<double>(m.SwapUsed)));
  out.push_back(
      NewTaggedValue("sys.host.memory.swap.free", g, "", static_cast<double>(m.SwapFree)));
  out.push_back(NewTaggedValue("sys.host.memory.free.percent", g, "", free_pct));
  out.push_back(NewTaggedValue("sys.host.memory.used.percent", g, "", used_pct));
  out.push_back(NewTaggedValue("sys.host.memory.swap.free.percent", g, "", swap_free_pct));
  out.push_back(NewTaggedValue("sys.host.memory.swap.used.percent", g, "", swap_used_pct));
  return out;
}

CollectorResult MemLoadCollector::LoadAvgMetrics() {
  auto r = sys::LoadAvg(proc_root_);
  if (!r.ok()) {
    ERROR("[funcs][LoadAvgMetrics] get loadavg failed:", r.error());
    return std::nullopt;
  }
  // Gauges and list take the parsed averages as they are, without rounding or scaling by the
  // number of CPUs.
  gauges.LoadAvg1Min->Set(r->Avg1min);
  gauges.LoadAvg5Min->Set(r->Avg5min);
  gauges.LoadAvg15Min->Set(r->Avg15min);
  const std::string g(kGauge);
  MetricValues out;
  out.reserve(3);
  out.push_back(NewTaggedValue(catalog::LoadAvg1Min.Name, g, "", r->Avg1min));
  out.push_back(NewTaggedValue(catalog::LoadAvg5Min.Name, g, "", r->Avg5min));
  out.push_back(NewTaggedValue(catalog::LoadAvg15Min.Name, g, "", r->Avg15min));
  return out;
}

}  // namespace agent::collectors
