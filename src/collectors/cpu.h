// CPU percentages from the two latest /proc/stat samples.
//
// The CPU-and-disk sampler calls UpdateCpuStat about once per second; the CPU collection group
// calls CpuMetrics; the "/api/cache" handler calls GetProcStats. All three run on the event loop.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "base/event_loop.h"
#include "base/result.h"
#include "metrics/metric.h"
#include "metrics/registry.h"
#include "sys/proc_stat.h"

namespace agent::collectors {

// The ten percentages of one CPU line between two samples.
struct CpuPercents {
  double usage = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, user = 0, nice = 0, system = 0,
         steal = 0, guest = 0;
  bool HasNaN() const;
};

// Percentages for the latest entry `L` against the previous entry `P` of one CPU: 100 x delta /
// delta Total, with unsigned differences; iowait going backwards gives 0 (and a warning). A d_t of
// 0 gives NaN values.
CpuPercents ComputeCpuPercents(const sys::CpuUsage& L, const sys::CpuUsage& P);

// The CPU gauges, label cpu.
struct CpuGauges {
  explicit CpuGauges(metrics::Registry& registry);
  std::shared_ptr<metrics::GaugeVec> CpuUsage, CpuIowait, CpuIrq, CpuSoftIrq, CpuIdle, CpuUser,
      CpuNice, CpuSystem, CpuSteal, CpuGuest;
};

class CpuCollector {
 public:
  // Checks every later call against `loop`'s thread (debug builds): the sampler, the
  // collection and the HTTP handlers all run on the loop.
  void BindLoop(const EventLoop& loop) { bound_.Bind(loop); }
  // Registers the CPU gauges with `registry`.
  CpuCollector(metrics::Registry& registry, std::string proc_root = "/proc");

  CpuGauges gauges;

  // Takes a new sample and shifts the history (slot 0 latest, slot 1 the one before). A CPU whose
  // counters did not move keeps its last two differing samples as its pair. A failed reading
  // leaves the history as it was.
  Status UpdateCpuStat();
  // Two samples exist.
  bool CpuPrepared() const;
  // Copies of both slots (slot 0 first; empty slots are nullopt).
  std::array<std::optional<sys::ProcStat>, 2> GetProcStats() const;

  // One percentage of one CPU line from the current pair (0 deltas when slot 1 is empty).
  double CpuUsagePercent(const std::string& cpu) const { return Percents(cpu).usage; }
  double CpuIdleUsagePercent(const std::string& cpu) const { return Percents(cpu).idle; }
  double CpuIowaitPercent(const std::string& cpu) const { return Percents(cpu).iowait; }
  double CpuIrqPercent(const std::string& cpu) const { return Percents(cpu).irq; }
  double CpuSoftIrqPercent(const std::string& cpu) const { return Percents(cpu).softirq; }
  double CpuUserPercent(const std::string& cpu) const { return Percents(cpu).user; }
  double CpuNicePercent(const std::string& cpu) const { return Percents(cpu).nice; }
  double CpuSystemPercent(const std::string& cpu) const { return Percents(cpu).system; }
  double CpuStealPercent(const std::string& cpu) const { return Percents(cpu).steal; }
  double CpuGuestPercent(const std::string& cpu) const { return Percents(cpu).guest; }

  // Ten values per CPU line present in both slots (tag "cpu=<name>") and the four softirq
  // counts; an empty list until two samples exist. Sets the ten CPU gauges.
  CollectorResult CpuMetrics();

 private:
  CpuPercents Percents(const std::string& cpu) const;

  std::string proc_root_;
  sys::KeptFile stat_file_{proc_root_ + "/stat"};  // read every second
  LoopBound bound_;
  std::array<std::optional<sys::ProcStat>, 2> procStatHistory_;
};

}  // namespace agent::collectors
