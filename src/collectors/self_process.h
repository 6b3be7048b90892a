// The agent's own process figures, read from <proc_root>/<pid>/stat and statm (resident size),
// for the statistics document and the process metrics of the exposition.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace agent::collectors {

struct SelfStat {
  double cpu_seconds = 0;    // user + system
  double blkio_seconds = 0;  // block-I/O waits (delay accounting; 0 when the kernel has none)
  uint64_t rss_bytes = 0;
  uint64_t vsize_bytes = 0;
  double start_time_s = 0;  // Unix seconds, with the tick fraction
};

// Reads and parses the stat file of `pid` (boot time from <proc_root>/stat).
Result<SelfStat> ReadSelfStat(int pid, const std::string& proc_root = "/proc");
// The same with the boot time (Unix seconds) already known.
Result<SelfStat> ReadSelfStat(int pid, const std::string& proc_root, int64_t boot_time_s);

// Open descriptors of `pid` and the soft limit of this process's descriptor count.
Result<int> OpenFds(int pid, const std::string& proc_root = "/proc");
Result<int64_t> MaxFds();

}  // namespace agent::collectors
