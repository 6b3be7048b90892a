// The busiest processes, figured the way top's first frame does: two readings of every
// <proc_root>/<pid>/stat a short interval apart, CPU use over that interval (100 = one busy CPU),
// sorted by it (ties in pid order), memory from statm against MemTotal, the user from the
// status file's effective uid and the passwd file.
//
//   auto first = SampleCpuTicks(root);            // on the pool
//   ... pause kTopSampleGap on the loop ...
//   auto second = SampleCpuTicks(root);
//   auto rows = BusiestProcesses(*first, *second, {.proc_root = root}, 5);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "sys/process.h"

namespace agent::sys {

// The pause between the two readings (top's first frame waits as long after its first one).
inline constexpr std::chrono::milliseconds kTopSampleGap{150};

// One process's CPU time at one moment.
struct CpuTicks {
  int pid = 0;
  uint64_t ticks = 0;  // utime + stime
  uint64_t start = 0;  // start time since boot, in ticks: tells a reused pid apart
  std::string comm;
};

// A reading of every process, with the monotonic time it was taken.
struct CpuTicksSample {
  std::vector<CpuTicks> procs;  // ascending pids
  std::chrono::steady_clock::time_point at;
};

// Reads every process's stat file; processes that exit meanwhile are skipped. An unreadable root
// is an error.
Result<CpuTicksSample> SampleCpuTicks(const std::string& proc_root = "/proc");

// One row of the table.
struct TopRow {
  int pid = 0;
  std::string user;     // as top shows it: the name (longer than 8: 7 characters and "+"), or uid
  std::string command;  // the process name from its status file
  double cpu = 0;       // percent of one CPU over the interval, one decimal
  double mem = 0;       // resident percent of MemTotal, one decimal
  int fds = 0;          // open descriptors
};

struct TopOptions {
  std::string proc_root = "/proc";
  std::string passwd = "/etc/passwd";
  int64_t clk_tck = 0;    // 0: the system's
  int64_t page_size = 0;  // 0: the system's
  int cpus = 0;           // the cap of a figure is cpus * 100; 0: the online CPUs
};

// A row that could not be completed, with why.
struct TopSkip {
  int pid = 0;
  std::string error;
};

// The `max` busiest processes of the second reading (a process named "top" is passed over),
// each with its name, user, memory and descriptors read now. A process that exited before its
// details were read, or whose details cannot be read, takes its place as a skip.
struct TopTable {
  std::vector<TopRow> rows;
  std::vector<TopSkip> skipped;
};
Result<TopTable> BusiestProcesses(const CpuTicksSample& first, const CpuTicksSample& second,
                                  const TopOptions& opts, size_t max = 5);

// The user column of top for `uid`: the passwd name (cut to 7 characters and "+" when longer
// than 8), or the number when the passwd text has no such uid.
std::string TopUserName(uint32_t uid, std::string_view passwd_text);

// The effective uid (second field of "Uid:") of a status text, or an error.
Result<uint32_t> ParseEffectiveUid(std::string_view status_text);

}  // namespace agent::sys
