// Sockets, ports, open files and the busiest processes: the collectors that read the kernel's
// socket tables and process figures (as ss and top show them) and the system-wide file-handle
// limits. One collector object serves the four (they share the socket dump and the options); the
// TCP state counts and the port figures are here, the top table in top.cpp and the open-file
// figures in open_files.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "collectors/assignments.h"
#include "collectors/commands.h"
#include "collectors/open_files.h"
#include "collectors/shared_run.h"
#include "collectors/top.h"
#include "metrics/metric.h"
#include "sys/sock_diag.h"
#include "sys/top.h"

namespace agent::collectors {

// Counts of TCP connections by state; always holds "ESTAB", "TIME-WAIT" and "CLOSE-WAIT".
using SocketSummary = std::map<std::string, double>;

// The sockets are read from the kernel's sock_diag interface (one dump of TCP and UDP, IPv4 and
// IPv6, shared by the summary and the ports of a pass). Where the kernel lacks it, ss is run
// directly (no shell) and its listing counted here. These names stand for the readers in log
// lines where a command used to be quoted.
inline constexpr std::string_view kSockDiagReader = "netlink sock_diag dump (tcp, udp)";
inline const std::vector<std::string> kSocketSummaryArgv = {"ss", "-tan"};
// The TCP and UDP sockets in every state (the later -a widens -l).
inline const std::vector<std::string> kPortListingArgv = {"ss", "-tlnua"};
inline constexpr auto kSocketSummaryLimit = std::chrono::seconds(3);
inline constexpr auto kPortListingLimit = std::chrono::seconds(5);
// How long a socket dump serves later callers.
inline constexpr auto kSocketShareWindow = std::chrono::seconds(1);

// The state counts of sockets (TCP ones only, by ss's state names).
SocketSummary SummaryOfSockets(const std::vector<sys::InetSocket>& sockets);
// The local ports in use by any TCP or UDP socket (port 0, an unbound socket, never counts).
std::vector<bool> PortsOfSockets(const std::vector<sys::InetSocket>& sockets);
// The state counts of an `ss -tan` listing: the first column of every line after the header,
// the three states 0 when absent. An output without the header ("State ...") is an error.
Result<SocketSummary> ParseSocketListing(std::string_view out);
// The local ports of an `ss -tlnua` listing: the number after the last ':' of the next-to-last
// column of every line after the header; lines without one are ignored. An output without the
// header ("Netid State ...") is an error: no listing says nothing about any port.
Result<std::vector<bool>> ParsePortListing(std::string_view out);

// Reads the host's TCP and UDP sockets (the sock_diag dump; replaceable in tests).
using SocketDumpFn = std::function<sys::DumpResult()>;

struct SocketPortTopOptions {
  std::string proc_root = "/proc";
  OpenFilePaths files = {};
  std::string passwd = "/etc/passwd";  // top's user names
  WorkPool* pool = nullptr;            // where /proc walks and socket dumps run; null: inline
  SocketDumpFn dump = nullptr;         // null: the kernel's sock_diag
  int64_t clk_tck = 0;                 // 0: the system's
  int64_t page_size = 0;               // 0: the system's
  int cpus = 0;                        // 0: the online CPUs
};

class SocketPortTopCollector {
 public:
  SocketPortTopCollector(EventLoop& loop, CommandRunner& runner, const Assignments& assignments,
                         SocketPortTopOptions opts = {});
  SocketPortTopCollector(const SocketPortTopCollector&) = delete;
  SocketPortTopCollector& operator=(const SocketPortTopCollector&) = delete;

  // The state counts of the TCP sockets; an error (logged) when neither the dump nor ss worked.
  Task<Result<SocketSummary>> SocketStatSummary();
  // The five busiest processes, as top's first frame shows them: two readings of /proc
  // kTopSampleGap apart. Processes whose details cannot be read are logged and left out.
  Task<Result<std::vector<TopUsage>>> TopList();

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
  // Three values per top process, tag "pid=<pid>,process=<name>,user=<user>"; no list when the
  // process table could not be read or listed nobody.
  Task<CollectorResult> Top();
  // Socket dumps started so far.
  int Dumps() const { return dump_.Runs(); }
  // Ends a pause of Top (it then gives an error).
  void Stop() { scope_.Stop(); }

 private:
  // The sockets of this pass: the shared dump, or nothing when the kernel lacks the interface
  // (the caller then runs ss). A failing dump is an error.
  Task<Result<std::optional<std::vector<sys::InetSocket>>>> Sockets(std::string_view origin);

  EventLoop& loop_;
  CommandRunner& runner_;
  const Assignments& assignments_;
  SocketPortTopOptions opts_;
  SharedRun<sys::DumpResult> dump_;
  Scope scope_;
};

}  // namespace agent::collectors
