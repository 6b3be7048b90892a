// Reader of /proc/stat: the cumulative CPU time counters and a few process counters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/kept_file.h"

namespace agent::sys {

// Counters of one "cpu..." line, in clock ticks. Total is the sum of every column that parses,
// guest_nice and later columns included (so guest time counts twice, as in the kernel's figures).
struct CpuUsage {
  uint64_t User = 0;
  uint64_t Nice = 0;
  uint64_t System = 0;
  uint64_t Idle = 0;
  uint64_t Iowait = 0;
  uint64_t Irq = 0;
  uint64_t SoftIrq = 0;
  uint64_t Steal = 0;
  uint64_t Guest = 0;
  uint64_t Total = 0;
  template <class V>
  void Fields(V& v) {
    v("User", User);
    v("Nice", Nice);
    v("System", System);
    v("Idle", Idle);
    v("Iowait", Iowait);
    v("Irq", Irq);
    v("SoftIrq", SoftIrq);
    v("Steal", Steal);
    v("Guest", Guest);
    v("Total", Total);
  }
  bool operator==(const CpuUsage&) const = default;
};

// One whole sample of /proc/stat. Cpus is keyed by line name: "cpu" (all CPUs), cpu0, cpu1, ...
struct ProcStat {
  std::map<std::string, CpuUsage> Cpus;
  uint64_t Ctxt = 0;
  uint64_t Processes = 0;
  uint64_t ProcsRunning = 0;
  uint64_t ProcsBlocked = 0;
  template <class V>
  void Fields(V& v) {
    v("Cpus", Cpus);
    v("Ctxt", Ctxt);
    v("Processes", Processes);
    v("ProcsRunning", ProcsRunning);
    v("ProcsBlocked", ProcsBlocked);
  }
  bool operator==(const ProcStat&) const = default;
};

// The columns after the name of one CPU line. A column that does not parse is logged as a
// warning and skipped (its counter stays 0 and it is not added to Total).
CpuUsage ParseCpuFields(const std::vector<std::string_view>& fields);
// One line of /proc/stat into `ps`; lines other than cpu*, ctxt, processes, procs_running and
// procs_blocked are ignored.
void ParseLine(std::string_view line, ProcStat& ps);
// A whole /proc/stat text.
ProcStat ParseProcStat(std::string_view text);
// Reads and parses <proc_root>/stat; a read failure is logged and returned.
Result<ProcStat> CurrentProcStat(const std::string& proc_root = "/proc");
// The same through a kept-open <proc_root>/stat (read every second by the CPU sampler).
Result<ProcStat> CurrentProcStat(KeptFile& file);

}  // namespace agent::sys
