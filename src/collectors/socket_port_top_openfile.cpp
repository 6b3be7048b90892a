/*
 * Turns the output of socket, port and process listings, and the system's open-file limits, into
 * metric values. The command-based collectors share one path: run the command, let Checked log a
 * failure and turn it into an error, parse the text, then build the values. OpenFileNum runs no
 * command and reads its files directly. Where a source fails as a whole, the collectors return
 * nullopt, except PortMetrics, which returns an empty list; in Top a bad row costs just that row.
 */
#include "collectors/socket_port_top_openfile.h"

#include <algorithm>

#include "base/file.h"
#include "log/log.h"
#include "sys/process.h"
#include "sys/text.h"

namespace agent::collectors {

namespace {

// The text is interpreted by the shell, so it should stay a constant, as both callers here pass,
// and not be put together from outside data.
std::vector<std::string> ShellArgv(std::string_view text) {
  return {"sh", "-c", std::string(text)};
}

// The output of a run (moved out of it), or the logged error. A time-out is an error too unless
// `keep_partial` (then the output so far is used).
Result<std::string> Checked(Result<CmdResult>& r, std::string_view origin, std::string_view cmd,
                            bool keep_partial) {
  if (!r.ok()) {
    ERRORF("[sys][%s] exec cmd:%s failed, error:%s", origin, cmd, r.error());
    return Error{r.error()};
  }
  // Tested before the exit status, because the status of a killed command says nothing useful. The
  // time-out is logged even when the partial output is kept.
  if (r->timed_out) {
    ERRORF("[sys][%s] exec cmd:%s timeout, killed", origin, cmd);
    if (!keep_partial) return Error{"exec cmd timeout, killed"};
    return std::move(r->out);
  }
  if (r->exit_status != 0) {
    std::string e = "exit status " + std::to_string(r->exit_status);
    ERRORF("[sys][%s] exec cmd:%s failed, error:%s", origin, cmd, e);
    return Error{e};
  }
  return std::move(r->out);
}

std::string NumText(std::string_view s) { return sys::NumError(s, sys::DigitsOnly(s)); }

}  // namespace

SocketSummary ParseSocketSummary(std::string_view out) {
  // The three states start at 0, so one that is absent from the output still gets a value. Other
  // names are ignored: "ESTAB 12" sets 12, "LISTEN 5" changes nothing.
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  sys::ForEachLine(out, [&](std::string_view line) {
    auto f = sys::Fields(line);
    if (f.empty()) return;
    auto it = s.find(std::string(f[0]));
    if (it == s.end()) return;
    // A known state with a missing or unreadable count is set to 0; if a state appears twice, the
    // later line wins.
    std::optional<double> v = f.size() > 1 ? sys::ParseDouble(f[1]) : std::nullopt;
    it->second = v ? *v : 0;
  });
  return s;
}

Result<std::vector<bool>> ParsePortListing(std::string_view out) {
  // One flag per possible port number, 0 to 65535, so that the caller can look up each assigned
  // port directly.
  std::vector<bool> used(65536, false);
  bool header = false;
  std::vector<std::string_view> f;
  sys::ForEachLine(out, [&](std::string_view line) {
    // Lines up to and including the header are skipped. Seeing the header is also the proof that
    // the listing ran, which separates "no port in use" from useless output.
    if (!header) {
      f.clear();
      sys::FieldsInto(line, f);
      header = !f.empty() && f[0] == "Netid";
      return;
    }
    sys::FieldsInto(line, f);
    if (f.size() < 2) return;
    std::string_view local = f[f.size() - 2];
    // The last colon is the one before the port, also in an IPv6 address: "[::]:443" gives 443.
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) return;
    std::optional<uint64_t> port = sys::ParseUint64(local.substr(colon + 1));
    // Text that is not a number and numbers above 65535 set no flag, which also keeps the index
    // within the vector.
    if (port && *port < used.size()) used[*port] = true;
  });
  if (!header) return Error{"no socket listing in the output"};
  return used;
}

Task<Result<SocketSummary>> SocketStatSummary(CommandRunner& runner) {
  Result<CmdResult> r = co_await runner.Execute(ShellArgv(kSocketSummaryCmd), kSocketSummaryLimit);
  // Partial output is refused here, since a cut-off summary would report missing states as 0.
  Result<std::string> out = Checked(r, "SocketStatSummary", kSocketSummaryCmd, false);
  if (!out.ok()) co_return Error{out.error()};
  co_return ParseSocketSummary(*out);
}

const std::string_view kLimitUnable = "/etc/security/limits.conf is commented, limit unable";

// The case is recognised by its message, so getSysOpenFileStat must keep building that error from
// kLimitUnable itself.
bool IsLimitUnable(const Error& e) { return e.message == kLimitUnable; }

// Mode 0 returns the fields of the first line. Mode 1 returns the first "* hard nofile" entry, or
// the kLimitUnable error when there is none, which OpenFileNum treats as "no local limit".
Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return Error{"bad mode"};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Error{text.error()};
  std::optional<std::vector<std::string>> found;
  bool first = true;
  sys::ForEachLine(*text, [&](std::string_view line) {
    // Once a line has been taken the remaining ones are passed over, so the first match wins.
    if (found) return;
    auto f = sys::Fields(line);
    if (mode == 0) {
      if (first) found.emplace(f.begin(), f.end());
      first = false;
      return;
    }
    // Exactly four fields are required: "* hard nofile 65535" matches, while "# * hard nofile
    // 65535" has five and is left out. Callers rely on this when they read index 3.
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile")
      found.emplace(f.begin(), f.end());
  });
  if (found) return std::move(*found);
  if (mode == 0) return Error{"bad mode"};
  return Error{std::string(kLimitUnable)};
}

// Reads rows only after the column header, since the summary lines above it could look like data.
// The limit counts rows kept, not lines read.
std::vector<TopRow> ParseTopRows(std::string_view out, size_t max) {
  std::vector<TopRow> rows;
  bool header = false;
  sys::ForEachLine(out, [&](std::string_view line) {
    if (rows.size() >= max) return;
    if (!header) {
      header = line.find("PID USER") != std::string_view::npos;
      return;
    }
    // The fields must be views into line: the start of the command is found below by subtracting
    // line's address from that of the twelfth field.
    auto f = sys::Fields(line);
    if (f.size() < 12) return;
    // The command runs from the twelfth field to the end of the line (names may hold blanks).
    std::string_view command =
        sys::Trim(line.substr(static_cast<size_t>(f[11].data() - line.data())));
    // Leaves out top itself, and does so before the push, so that it does not use up one of the
    // max rows.
    if (command == "top") return;
    rows.push_back(TopRow{std::string(f[0]), std::string(f[1]), std::string(f[8]),
                          std::string(f[9]), std::string(command)});
  });
  return rows;
}

// A trailing '+' marks a name that top has cut short. The name is then taken from the process's
// status file; if that cannot be read, for example because the process has ended, the short form
// is kept.
std::string postProcessName(uint32_t pid, std::string process, const std::string& proc_root) {
  if (process.empty() || process.back() != '+') return process;
  sys::ProcResult<sys::ProcessStatus> st = sys::ReadProcessStatus(static_cast<int>(pid), proc_root);
  if (!st.ok()) {
    ERRORF("[sys][postProcessName] read status of pid %d failed, error:%s", pid, st.error());
    return process;
  }
  std::string name = st->Name;
  name.erase(std::remove(name.begin(), name.end(), '\n'), name.end());
  return name.empty() ? process : name;
}

// Tags are written as "key=value,key=value", so these two characters in a value would be read as
// separators: "a=b,c" becomes "a_b_c".
std::string TagSafe(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), ',', '_');
  std::replace(out.begin(), out.end(), '=', '_');
  return out;
}

Task<Result<std::vector<TopUsage>>> Top(CommandRunner& runner, std::string proc_root) {
  Result<CmdResult> r = co_await runner.Execute(ShellArgv(kTopCmd), kTopLimit);
  // A top that ran into its limit may already have printed its table, so the output so far is
  // used.
  Result<std::string> out = Checked(r, "Top", kTopCmd, true);
  if (!out.ok()) co_return Error{out.error()};
  // Checked has moved the text out of r, but the timed_out flag is still valid. A missing header
  // is an error only for a run that completed; after a time-out it just leads to an empty list.
  if (!r->timed_out && out->find("PID USER") == std::string::npos) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopCmd, "no process table in the output");
    co_return Error{"no process table in the output of top"};
  }
  std::vector<TopUsage> list;
  for (const TopRow& row : ParseTopRows(*out)) {
    std::optional<uint64_t> pid = sys::ParseUint64(row.pid);
    // The pid is cast to int for the lookups below, so anything above INT32_MAX must be dropped
    // first.
    if (!pid || *pid == 0 || *pid > INT32_MAX) {
      ERROR("[sys][top] strconv.ParseFloat failed:", "bad pid " + NumText(row.pid));
      continue;
    }
    std::optional<double> cpu = sys::ParseDouble(row.cpu);
    std::optional<double> mem = sys::ParseDouble(row.mem);
    if (!cpu || !mem) {
      ERROR("[sys][top] strconv.ParseFloat failed:", NumText(!cpu ? row.cpu : row.mem));
      continue;
    }
    sys::ProcResult<int> fds = sys::CountOpenFds(static_cast<int>(*pid), proc_root);
    // The process may have ended since top listed it. Its row is then skipped rather than reported
    // with a false count.
    if (!fds.ok()) {
      ERRORF("[sys][Top] count open files of pid %d failed, error:%s", *pid, fds.error());
      continue;
    }
    TopUsage u;
    u.Pid = static_cast<uint32_t>(*pid);
    u.User = row.user;
    u.Cpu = *cpu;
    u.Mem = *mem;
    u.File = *fds;
    // Done last, so the extra read of a status file is spent only on rows that are kept.
    u.Process = postProcessName(u.Pid, row.command, proc_root);
    list.push_back(std::move(u));
  }
  co_return list;
}

SocketPortTopCollector::SocketPortTopCollector(CommandRunner& runner,
                                               const Assignments& assignments,
                                               std::string proc_root, OpenFilePaths files)
    : runner_(runner),
      assignments_(assignments),
      proc_root_(std::move(proc_root)),
      files_(std::move(files)) {}

Task<CollectorResult> SocketPortTopCollector::SocketStatSummaryMetrics() {
  Result<SocketSummary> s = co_await SocketStatSummary(runner_);
  if (!s.ok()) {
    ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.error());
    co_return std::nullopt;
  }
  const std::string g(kGauge);
  MetricValues out;
  // ParseSocketSummary always fills in these three keys, so the lookups with [] find existing
  // entries.
  out.push_back(NewTaggedValue("sys.host.tcp.establish.count", g, "", (*s)["ESTAB"]));
  out.push_back(NewTaggedValue("sys.host.tcp.timewait.count", g, "", (*s)["TIME-WAIT"]));
  out.push_back(NewTaggedValue("sys.host.tcp.closewait.count", g, "", (*s)["CLOSE-WAIT"]));
  co_return out;
}

Task<CollectorResult> SocketPortTopCollector::PortMetrics() {
  // The shared pointer is held across the wait below, which keeps this list alive until its values
  // are built.
  std::shared_ptr<const PortList> ports = assignments_.Ports();
  MetricValues out;
  // With no ports assigned the command is not run at all.
  if (ports->empty()) co_return out;
  Result<CmdResult> r = co_await runner_.Execute(kPortListingArgv, kPortListingLimit);
  // A listing that did not complete says nothing about any port: no value rather than a false 0.
  const std::string cmd = CommandText(kPortListingArgv);
  Result<std::string> listing = Checked(r, "PortMetrics", cmd, false);
  if (!listing.ok()) co_return out;
  Result<std::vector<bool>> used = ParsePortListing(*listing);
  if (!used.ok()) {
    ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, used.error());
    co_return out;
  }
  const std::string g(kGauge);
  out.reserve(ports->size());
  for (uint32_t p : *ports) {
    // Assigned ports are 32-bit numbers, so the bound is checked before the lookup: 70000 is
    // reported as 0.
    const bool alive = p < used->size() && (*used)[p];
    out.push_back(
        NewTaggedValue("sys.host.port.alive", g, "port=" + std::to_string(p), alive ? 1 : 0));
  }
  co_return out;
}

CollectorResult SocketPortTopCollector::OpenFileNum() {
  auto nr = getSysOpenFileStat(files_.file_nr, 0);
  if (!nr.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", files_.file_nr, nr.error());
    return std::nullopt;
  }
  // The first field is the number in use. An empty line has no such field, hence the test before
  // the index.
  std::optional<double> used = nr->empty() ? std::nullopt : sys::ParseDouble((*nr)[0]);
  if (!used) {
    ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s",
           NumText(nr->empty() ? "" : (*nr)[0]));
    return std::nullopt;
  }
  auto fmax = getSysOpenFileStat(files_.file_max, 0);
  if (!fmax.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", files_.file_max, fmax.error());
    return std::nullopt;
  }
  std::optional<double> global = fmax->empty() ? std::nullopt : sys::ParseDouble((*fmax)[0]);
  if (!global) {
    ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s",
           NumText(fmax->empty() ? "" : (*fmax)[0]));
    return std::nullopt;
  }
  // The global limit stands unless a local entry is found; a missing limits file or one without a
  // matching entry leaves it as it is.
  double local = *global;
  if (Exists(files_.limits_conf)) {
    auto limit = getSysOpenFileStat(files_.limits_conf, 1);
    // Having no matching entry is an ordinary configuration, so it is neither logged nor treated
    // as a failure.
    if (!limit.ok() && !IsLimitUnable(Error{limit.error()})) {
      ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", files_.limits_conf, limit.error());
      return std::nullopt;
    }
    if (limit.ok()) {
      std::optional<double> v = sys::ParseDouble((*limit)[3]);
      if (!v) {
        ERRORF("[funcs][OpenFileNum] open file max local ParseFloat error: %s",
               NumText((*limit)[3]));
        return std::nullopt;
      }
      local = *v;
    }
  }
  // The lower limit is the one that takes effect: 800000 global and 65535 local give 65535.
  const double max = std::min(*global, local);
  const std::string g(kGauge);
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.open.file.used", g, "", *used));
  // A limit of 0 has no meaningful share: the percentage is left out rather than sent as inf.
  if (max > 0) out.push_back(NewTaggedValue("sys.host.open.file.used.percent", g, "", *used / max));
  out.push_back(NewTaggedValue("sys.host.open.file.max", g, "", max));
  return out;
}

Task<CollectorResult> SocketPortTopCollector::Top() {
  // The namespace is spelled out because a plain Top would name this member function and not the
  // free one.
  Result<std::vector<TopUsage>> list = co_await collectors::Top(runner_, proc_root_);
  if (!list.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", list.error());
    co_return std::nullopt;
  }
  // When no row could be used there is nothing to report, and the result is the same as for a
  // failed run.
  if (list->empty()) co_return std::nullopt;
  const std::string g(kGauge);
  MetricValues out;
  for (const TopUsage& u : *list) {
    // Gives tags such as "pid=812,process=a_b,user=root". The pid is a plain number and needs no
    // cleaning.
    std::string tag = "pid=" + std::to_string(u.Pid) + ",process=" + TagSafe(u.Process) +
                      ",user=" + TagSafe(u.User);
    out.push_back(NewTaggedValue("sys.host.topprocess.cpu.usage", g, tag, u.Cpu));
    out.push_back(NewTaggedValue("sys.host.topprocess.memory.usage", g, tag, u.Mem));
    // The tag is moved here, so this has to remain the last use of it in the loop.
    out.push_back(NewTaggedValue("sys.host.topprocess.open.file", g, std::move(tag), u.File));
  }
  co_return out;
}

}  // namespace agent::collectors
