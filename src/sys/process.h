// Per-process information from <proc_root>/<pid>/...: the process list, command lines, the
// stat and status files, open descriptors, task ids, pid_max, the boot time and creation times.
// Parsers take text; the readers below them only open files under the given root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace agent::sys {

// The outcome of reading one process's file: a value, or an error whose gone() tells that the
// process (or task) exited meanwhile (ENOENT or ESRCH). The text of a gone error always contains
// "no such file or directory", so callers that only look at the text see the same thing.
template <class T>
class [[nodiscard]] ProcResult : public Result<T> {
 public:
  ProcResult(T value) : Result<T>(std::move(value)) {}  // NOLINT: implicit on purpose
  ProcResult(Error err, bool gone = false) : Result<T>(std::move(err)), gone_(gone) {}  // NOLINT
  // True when the failure is that the process or task no longer exists.
  bool gone() const { return gone_; }

 private:
  bool gone_ = false;
};

// The fields of /proc/<pid>/stat that the collectors use. Times are in clock ticks.
struct ProcessStat {
  int Pid = 0;
  std::string Comm;  // between the first '(' and the last ')': blanks and parentheses kept
  char State = 0;
  int Ppid = 0;
  uint64_t Utime = 0;
  uint64_t Stime = 0;
  int64_t NumThreads = 0;
  uint64_t StartTime = 0;  // since boot
  uint64_t RssPages = 0;
  bool operator==(const ProcessStat&) const = default;
};

// The fields of /proc/<pid>/status that the collectors use.
struct ProcessStatus {
  std::string Name;       // the value after "Name:" and its tab, inner and trailing blanks kept
  char State = 0;         // first character of the "State:" value
  bool HasVmRss = false;  // kernel threads have no VmRSS line
  uint64_t VmRssKiB = 0;
  bool operator==(const ProcessStatus&) const = default;
};

// One stat line. The name runs from the first '(' to the last ')', so names such as "a) (b c"
// survive; after it come at least 22 blank-separated fields. Errors name what is wrong.
Result<ProcessStat> ParseProcessStat(std::string_view text);
// A status text. Name and State are required; VmRSS is optional. A VmRSS that does not parse is
// an error.
Result<ProcessStatus> ParseProcessStatus(std::string_view text);
// A cmdline text split on NUL. Trailing NULs are dropped (programs that rewrite their title pad
// the old argument area with them); inner empty arguments are kept. Empty text gives no
// arguments (kernel threads, zombies).
std::vector<std::string> ParseCmdline(std::string_view text);
// The resident size in pages: the second field of a statm text ("size resident shared ...").
Result<uint64_t> ParseStatmResident(std::string_view text);
// The number in a pid_max text; 0, negative or not a number is an error.
Result<int64_t> ParsePidMax(std::string_view text);
// The "btime" line of a /proc/stat text, in Unix seconds; missing or bad is an error.
Result<int64_t> ParseBootTime(std::string_view text);
// Creation time in milliseconds since the epoch: boot_time_s * 1000 + start_ticks * 1000 /
// clk_tck. A tick rate of 0 or less is an error, so is a time beyond the int64 range.
Result<int64_t> CreateTimeMs(uint64_t start_ticks, int64_t boot_time_s, int64_t clk_tck);

// The system's clock-tick rate (sysconf(_SC_CLK_TCK)).
int64_t ClockTicks();

// Numeric entries of the root (the processes), in ascending order.
Result<std::vector<int>> ListPids(const std::string& proc_root = "/proc");
// The whole text of <proc_root>/<pid>/<name>.
ProcResult<std::string> ReadProcessFile(int pid, const char* name,
                                        const std::string& proc_root = "/proc");
// Arguments of a process's command line (see ParseCmdline).
ProcResult<std::vector<std::string>> ReadCmdline(int pid, const std::string& proc_root = "/proc");
// A process's parsed stat file.
ProcResult<ProcessStat> ReadProcessStat(int pid, const std::string& proc_root = "/proc");
// A process's parsed status file.
ProcResult<ProcessStatus> ReadProcessStatus(int pid, const std::string& proc_root = "/proc");
// A process's resident set size in bytes, from <pid>/statm: the kernel's exact count, which the
// rss field of the stat file trails by what the per-CPU counters have not yet folded in.
// `page_size` 0: the system's.
ProcResult<uint64_t> ReadResidentBytes(int pid, const std::string& proc_root = "/proc",
                                       int64_t page_size = 0);
// Number of entries of <pid>/fd (another user's process gives a permission error, not gone).
ProcResult<int> CountOpenFds(int pid, const std::string& proc_root = "/proc");
// Numeric entries of <pid>/task, in ascending order.
ProcResult<std::vector<int>> TaskIds(int pid, const std::string& proc_root = "/proc");
// <proc_root>/sys/kernel/pid_max; unreadable, 0 or bad is an error.
Result<int64_t> PidMax(const std::string& proc_root = "/proc");
// Boot time in Unix seconds from <proc_root>/stat.
Result<int64_t> BootTime(const std::string& proc_root = "/proc");
// The processes whose command line contains `pattern`, the way `pgrep -f` finds a pattern free of
// regular-expression characters: the arguments joined by blanks, or for a process without a
// command line (kernel threads, zombies) its name from the stat file. `exclude` (the caller) is
// left out; processes that exit during the walk are skipped. Ascending pids; an unreadable root
// is an error.
Result<std::vector<int>> FindProcessesByCmdline(std::string_view pattern,
                                                const std::string& proc_root = "/proc",
                                                int exclude = 0);

// The threads of the host and their share of the id space.
struct ThreadCount {
  double Count = 0;        // the threads of every process (num_threads of each stat file)
  double UsedPercent = 0;  // Count * 100 / pid_max
};
// Counts the threads of every process from its stat file (the same count as the entries of its
// task directory). A process that exits during the walk is skipped; a stat file that cannot be
// read or parsed, pid_max unreadable or not positive, or the root unreadable, is an error
// (logged).
Result<ThreadCount> ProcessPercentThread(const std::string& proc_root = "/proc");

// A process's creation time in milliseconds since the epoch, from its stat file and the boot
// time; a gone process is reported as gone.
ProcResult<int64_t> ProcessCreateTimeMs(int pid, const std::string& proc_root = "/proc",
                                        int64_t clk_tck = ClockTicks());

}  // namespace agent::sys
