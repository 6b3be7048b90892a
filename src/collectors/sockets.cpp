#include "collectors/sockets.h"

#include <netinet/in.h>

#include <algorithm>

#include "base/file.h"
#include "log/log.h"
#include "sys/process.h"
#include "sys/text.h"

namespace agent::collectors {

namespace {

// The output of a run (moved out of it), or the logged error. A time-out is an error too unless
// `keep_partial` (then the output so far is used).
Result<std::string> Checked(Result<CmdResult>& r, std::string_view origin, std::string_view cmd,
                            bool keep_partial) {
  if (!r.ok()) {
    ERRORF("[sys][%s] exec cmd:%s failed, error:%s", origin, cmd, r.error());
    return Error{r.error()};
  }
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

SocketSummary SummaryOfSockets(const std::vector<sys::InetSocket>& sockets) {
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (const sys::InetSocket& k : sockets) {
    if (k.protocol != IPPROTO_TCP) continue;
    s[std::string(sys::SocketStateName(k.state))] += 1;
  }
  return s;
}

std::vector<bool> PortsOfSockets(const std::vector<sys::InetSocket>& sockets) {
  std::vector<bool> used(65536, false);
  for (const sys::InetSocket& k : sockets) {
    if (k.local_port != 0) used[k.local_port] = true;
  }
  return used;
}

Result<SocketSummary> ParseSocketListing(std::string_view out) {
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  bool header = false;
  std::vector<std::string_view> f;
  sys::ForEachLine(out, [&](std::string_view line) {
    f.clear();
    sys::FieldsInto(line, f);
    if (f.empty()) return;
    if (!header) {
      header = f[0] == "State";
      return;
    }
    s[std::string(f[0])] += 1;
  });
  if (!header) return Error{"no socket listing in the output"};
  return s;
}

Result<std::vector<bool>> ParsePortListing(std::string_view out) {
  std::vector<bool> used(65536, false);
  bool header = false;
  std::vector<std::string_view> f;
  sys::ForEachLine(out, [&](std::string_view line) {
    if (!header) {
      f.clear();
      sys::FieldsInto(line, f);
      header = !f.empty() && f[0] == "Netid";
      return;
    }
    sys::FieldsInto(line, f);
    if (f.size() < 2) return;
    std::string_view local = f[f.size() - 2];
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) return;
    std::optional<uint64_t> port = sys::ParseUint64(local.substr(colon + 1));
    if (port && *port < used.size()) used[*port] = true;
  });
  if (!header) return Error{"no socket listing in the output"};
  return used;
}

const std::string_view kLimitUnable = "/etc/security/limits.conf is commented, limit unable";

bool IsLimitUnable(const Error& e) { return e.message == kLimitUnable; }

Result<std::vector<std::string>> getSysOpenFileStat(const std::string& path, int mode) {
  if (mode != 0 && mode != 1) return Error{"bad mode"};
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Error{text.error()};
  std::optional<std::vector<std::string>> found;
  bool first = true;
  sys::ForEachLine(*text, [&](std::string_view line) {
    if (found) return;
    auto f = sys::Fields(line);
    if (mode == 0) {
      if (first) found.emplace(f.begin(), f.end());
      first = false;
      return;
    }
    if (f.size() == 4 && f[0] == "*" && f[1] == "hard" && f[2] == "nofile")
      found.emplace(f.begin(), f.end());
  });
  if (found) return std::move(*found);
  if (mode == 0) return Error{"bad mode"};
  return Error{std::string(kLimitUnable)};
}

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

std::string TagSafe(std::string_view v) {
  std::string out(v);
  std::replace(out.begin(), out.end(), ',', '_');
  std::replace(out.begin(), out.end(), '=', '_');
  return out;
}

SocketPortTopCollector::SocketPortTopCollector(EventLoop& loop, CommandRunner& runner,
                                               const Assignments& assignments,
                                               SocketPortTopOptions opts)
    : loop_(loop),
      runner_(runner),
      assignments_(assignments),
      opts_(std::move(opts)),
      dump_(loop.env(), opts_.pool, kSocketShareWindow,
            opts_.dump ? opts_.dump
                       : SocketDumpFn([] {
                           return sys::DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
                         }),
            sys::DumpResult(Error{"the socket dump did not run"})),
      scope_(loop) {}

Task<Result<std::optional<std::vector<sys::InetSocket>>>> SocketPortTopCollector::Sockets(
    std::string_view origin) {
  using Found = std::optional<std::vector<sys::InetSocket>>;
  sys::DumpResult r = co_await dump_.Get();
  if (r.ok()) co_return Found(r->sockets);
  if (r.missing()) {
    DEBUGF("[sys][%s] %s unavailable (%s): running ss", origin, kSockDiagReader, r.error());
    co_return Found();
  }
  ERRORF("[sys][%s] exec cmd:%s failed, error:%s", origin, kSockDiagReader, r.error());
  co_return Error{r.error()};
}

Task<Result<SocketSummary>> SocketPortTopCollector::SocketStatSummary() {
  auto sockets = co_await Sockets("SocketStatSummary");
  if (!sockets.ok()) co_return Error{sockets.error()};
  if (*sockets) co_return SummaryOfSockets(**sockets);
  // No sock_diag: ss itself, its listing counted here.
  Result<CmdResult> r = co_await runner_.Execute(kSocketSummaryArgv, kSocketSummaryLimit);
  const std::string cmd = CommandText(kSocketSummaryArgv);
  Result<std::string> out = Checked(r, "SocketStatSummary", cmd, false);
  if (!out.ok()) co_return Error{out.error()};
  Result<SocketSummary> s = ParseSocketListing(*out);
  if (!s.ok()) ERRORF("[sys][SocketStatSummary] exec cmd:%s failed, error:%s", cmd, s.error());
  co_return s;
}

namespace {

// Runs `job` on the pool (inline without one); `lost` when the pool drops it. Callers pass named
// objects only: a temporary in the full expression of a co_await is destroyed twice by g++ 12.
template <class R>
Task<R> OnPool(WorkPool* pool, std::function<R()> job, const R& lost) {
  if (pool == nullptr) co_return job();
  std::optional<R> r = co_await pool->Await<R>(std::move(job));
  if (!r) co_return lost;
  co_return std::move(*r);
}

}  // namespace

Task<Result<std::vector<TopUsage>>> SocketPortTopCollector::TopList() {
  using Sample = Result<sys::CpuTicksSample>;
  std::function<Sample()> read = [root = opts_.proc_root] { return sys::SampleCpuTicks(root); };
  const Sample lost = Error{"the process walk did not run"};
  Sample first = co_await OnPool<Sample>(opts_.pool, read, lost);
  if (!first.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, first.error());
    co_return Error{first.error()};
  }
  first->at = loop_.env().Mono();
  const bool elapsed = co_await scope_.Sleep(sys::kTopSampleGap);
  if (!elapsed) co_return Error{"stopped"};
  Sample second = co_await OnPool<Sample>(opts_.pool, read, lost);
  if (!second.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, second.error());
    co_return Error{second.error()};
  }
  second->at = loop_.env().Mono();
  sys::TopOptions topts;
  topts.proc_root = opts_.proc_root;
  topts.passwd = opts_.passwd;
  topts.clk_tck = opts_.clk_tck;
  topts.page_size = opts_.page_size;
  topts.cpus = opts_.cpus;
  using Table = Result<sys::TopTable>;
  std::function<Table()> figure = [f = std::move(*first), s = std::move(*second), topts] {
    return sys::BusiestProcesses(f, s, topts);
  };
  const Table no_table = Error{"the process walk did not run"};
  Table table = co_await OnPool<Table>(opts_.pool, std::move(figure), no_table);
  if (!table.ok()) {
    ERRORF("[sys][Top] exec cmd:%s failed, error:%s", kTopReader, table.error());
    co_return Error{table.error()};
  }
  for (const sys::TopSkip& k : table->skipped)
    ERRORF("[sys][Top] read figures of pid %d failed, error:%s", k.pid, k.error);
  std::vector<TopUsage> list;
  list.reserve(table->rows.size());
  for (sys::TopRow& row : table->rows) {
    TopUsage u;
    u.Pid = static_cast<uint32_t>(row.pid);
    u.Process = std::move(row.command);
    u.User = std::move(row.user);
    u.Cpu = row.cpu;
    u.Mem = row.mem;
    u.File = row.fds;
    list.push_back(std::move(u));
  }
  co_return list;
}

Task<CollectorResult> SocketPortTopCollector::SocketStatSummaryMetrics() {
  Result<SocketSummary> s = co_await SocketStatSummary();
  if (!s.ok()) {
    ERROR("[funcs][SocketStatSummaryMetrics] get ss info failed:", s.error());
    co_return std::nullopt;
  }
  const std::string g(kGauge);
  MetricValues out;
  out.push_back(NewTaggedValue("sys.host.tcp.establish.count", g, "", (*s)["ESTAB"]));
  out.push_back(NewTaggedValue("sys.host.tcp.timewait.count", g, "", (*s)["TIME-WAIT"]));
  out.push_back(NewTaggedValue("sys.host.tcp.closewait.count", g, "", (*s)["CLOSE-WAIT"]));
  co_return out;
}

Task<CollectorResult> SocketPortTopCollector::PortMetrics() {
  std::shared_ptr<const PortList> ports = assignments_.Ports();
  MetricValues out;
  if (ports->empty()) co_return out;
  auto sockets = co_await Sockets("PortMetrics");
  if (!sockets.ok()) co_return out;
  Result<std::vector<bool>> used = Error{""};
  if (*sockets) {
    used = PortsOfSockets(**sockets);
  } else {
    // No sock_diag: the listing of ss itself. One that did not complete says nothing about any
    // port: no value rather than a false 0.
    Result<CmdResult> r = co_await runner_.Execute(kPortListingArgv, kPortListingLimit);
    const std::string cmd = CommandText(kPortListingArgv);
    Result<std::string> listing = Checked(r, "PortMetrics", cmd, false);
    if (!listing.ok()) co_return out;
    used = ParsePortListing(*listing);
    if (!used.ok()) {
      ERRORF("[sys][PortMetrics] exec cmd:%s failed, error:%s", cmd, used.error());
      co_return out;
    }
  }
  const std::string g(kGauge);
  out.reserve(ports->size());
  for (uint32_t p : *ports) {
    const bool alive = p < used->size() && (*used)[p];
    out.push_back(
        NewTaggedValue("sys.host.port.alive", g, "port=" + std::to_string(p), alive ? 1 : 0));
  }
  co_return out;
}

CollectorResult SocketPortTopCollector::OpenFileNum() {
  auto nr = getSysOpenFileStat(opts_.files.file_nr, 0);
  if (!nr.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.file_nr, nr.error());
    return std::nullopt;
  }
  std::optional<double> used = nr->empty() ? std::nullopt : sys::ParseDouble((*nr)[0]);
  if (!used) {
    ERRORF("[funcs][OpenFileNum] open file used ParseFloat error: %s",
           NumText(nr->empty() ? "" : (*nr)[0]));
    return std::nullopt;
  }
  auto fmax = getSysOpenFileStat(opts_.files.file_max, 0);
  if (!fmax.ok()) {
    ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.file_max, fmax.error());
    return std::nullopt;
  }
  std::optional<double> global = fmax->empty() ? std::nullopt : sys::ParseDouble((*fmax)[0]);
  if (!global) {
    ERRORF("[funcs][OpenFileNum] open file max global ParseFloat error: %s",
           NumText(fmax->empty() ? "" : (*fmax)[0]));
    return std::nullopt;
  }
  double local = *global;
  if (Exists(opts_.files.limits_conf)) {
    auto limit = getSysOpenFileStat(opts_.files.limits_conf, 1);
    if (!limit.ok() && !IsLimitUnable(Error{limit.error()})) {
      ERRORF("[funcs][OpenFileNum] read %s failed, err: %s", opts_.files.limits_conf, limit.error());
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
  Result<std::vector<TopUsage>> list = co_await TopList();
  if (!list.ok()) {
    ERROR("[funcs][Top] get top5 info failed:", list.error());
    co_return std::nullopt;
  }
  if (list->empty()) co_return std::nullopt;
  const std::string g(kGauge);
  MetricValues out;
  for (const TopUsage& u : *list) {
    std::string tag = "pid=" + std::to_string(u.Pid) + ",process=" + TagSafe(u.Process) +
                      ",user=" + TagSafe(u.User);
    out.push_back(NewTaggedValue("sys.host.topprocess.cpu.usage", g, tag, u.Cpu));
    out.push_back(NewTaggedValue("sys.host.topprocess.memory.usage", g, tag, u.Mem));
    out.push_back(NewTaggedValue("sys.host.topprocess.open.file", g, std::move(tag), u.File));
  }
  co_return out;
}

}  // namespace agent::collectors
