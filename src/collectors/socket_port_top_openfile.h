// Sockets, ports, open files and the busiest processes: the collectors that run ss and top or read
// the system-wide file-handle limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "collectors/assignments.h"
#include "collectors/commands.h"
#include "metrics/metric.h"

namespace agent::collectors {

// Counts of TCP connections by state; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

// The commands and their limits. The state summary is reduced by awk in the child, so the agent
// reads three lines however many connections the host has; an awk that saw no input at all (ss
// missing or failing before its header) exits 3, so a broken listing is an error and never a row
// of zeros.
inline constexpr std::string_view kSocketSummaryCmd =
    "ss -tan | awk 'NR>1{++S[$1]} END{if (NR==0) exit 3; for (a in S) print a, S[a]}'";
// The TCP and UDP sockets in every state (the later -a widens -l), run directly.
inline const std::vector<std::string> kPortListingArgv = {"ss", "-tlnua"};
inline constexpr std::string_view kTopCmd = "top -bn1 | head -20";
inline constexpr auto kSocketSummaryLimit = std::chrono::seconds(3);
inline constexpr auto kPortListingLimit = std::chrono::seconds(5);
inline constexpr auto kTopLimit = std::chrono::seconds(5);

// The summary of a reduced listing ("STATE count" lines): the three states, 0 when absent, a
// count that does not parse as 0. Other states are ignored.
SocketSummary ParseSocketSummary(std::string_view out);
// The local ports of an `ss -tlnua` listing: the number after the last ':' of the next-to-last
// column of every line after the header; lines without one are ignored. An output without the
// header ("Netid State ...") is an error: no listing says nothing about any port.
Result<std::vector<bool>> ParsePortListing(std::string_view out);

// Runs the summary listing. A time-out, a failure or a non-zero exit is an error (logged).
Task<Result<SocketSummary>> SocketStatSummary(CommandRunner& runner);

// The error of getSysOpenFileStat mode 1 when no active "* hard nofile <n>" line exists.
extern const std::string_view kLimitUnable;
bool IsLimitUnable(const Error& e);
// The white-space fields of one line of the file at `path`. mode 0: the first line ("bad mode"
// for a file without one). mode 1: the first line of exactly four fields "*", "hard", "nofile",
// <n>; none gives kLimitUnable. Other modes: "bad mode". A read error is returned.
Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode);

// One process of the top list.
struct TopUsage {
  uint32_t Pid = 0;
  std::string Process;
  std::string User;
  double Cpu = 0;   // %CPU
  double Mem = 0;   // %MEM
  double File = 0;  // open descriptors
  bool operator==(const TopUsage&) const = default;
};

// One process row of top's table, as top prints it.
struct TopRow {
  std::string pid, user, cpu, mem;
  std::string command;  // from the twelfth field to the end of the line, inner blanks kept
};
// The process rows after the "PID USER" header, skipping rows of fewer than twelve fields and
// top's own row, at most `max` rows.
std::vector<TopRow> ParseTopRows(std::string_view out, size_t max = 5);

// A name top cut short (ending in "+") replaced by the one in <proc_root>/<pid>/status; any other
// name, or one whose status cannot be read, unchanged.
std::string postProcessName(uint32_t pid, std::string process,
                            const std::string& proc_root = "/proc");
// A tag value with "," and "=" replaced by "_", so it cannot add or split tag pairs.
std::string TagSafe(std::string_view v);

// The five busiest processes: top's table (what it printed before a time-out is still used), each
// with its descriptor count from <proc_root>/<pid>/fd. Rows whose pid is not a positive number,
// whose figures do not parse or whose descriptors cannot be counted are logged and left out.
Task<Result<std::vector<TopUsage>>> Top(CommandRunner& runner, std::string proc_root = "/proc");

// The files behind the open-file figures.
struct OpenFilePaths {
  std::string file_nr = "/proc/sys/fs/file-nr";
  std::string file_max = "/proc/sys/fs/file-max";
  std::string limits_conf = "/etc/security/limits.conf";
};

class SocketPortTopCollector {
 public:
  SocketPortTopCollector(CommandRunner& runner, const Assignments& assignments,
                         std::string proc_root = "/proc", OpenFilePaths files = {});

  // "sys.host.tcp.establish.count", "...timewait.count", "...closewait.count"; no list when the
  // listing failed.
  Task<CollectorResult> SocketStatSummaryMetrics();
  // "sys.host.port.alive" (tag "port=<p>") for each assigned port, from one listing per pass;
  // an empty list when the listing failed (logged) or no port is assigned.
  Task<CollectorResult> PortMetrics();
  // "sys.host.open.file.used", "...used.percent" (a fraction; left out when the limit is 0) and
  // "...max" (the smaller of file-max and the hard nofile of limits.conf, which counts as
  // unlimited when it is absent or commented out); no list on a read or parse failure.
  CollectorResult OpenFileNum();
  // Three values per top process, tag "pid=<pid>,process=<name>,user=<user>"; no list when top
  // failed or listed nobody.
  Task<CollectorResult> Top();

 private:
  CommandRunner& runner_;
  const Assignments& assignments_;
  std::string proc_root_;
  OpenFilePaths files_;
};

}  // namespace agent::collectors
