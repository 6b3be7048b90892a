/*
 * Turns the host's sockets into TCP state counts and an alive value for each assigned port. Both
 * metric paths ask Sockets first, which waits on the shared dump; if that reports the interface
 * missing, they run ss and parse its text instead. The dumped records and the ss text are reduced
 * to the same result types, so the code that builds metric values need not know the source. A dump
 * that fails for another reason ends the pass without trying ss.
 */
#include "collectors/sockets.h"

#include <netinet/in.h>

#include <algorithm>

#include "log/log.h"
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
  // Tested before the exit status, so a killed command is reported as a time-out whatever status
  // it left. Successful returns move r->out, so the caller must not read it afterwards.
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

}  // namespace

SocketSummary SummaryOfSockets(const std::vector<sys::InetSocket>& sockets) {
  // The seeded keys make a state with no sockets read as 0 rather than missing. Other states add
  // their own keys: two established TCP sockets, one listening and one UDP socket give ESTAB 2,
  // LISTEN 1 and 0 for the other two.
  SocketSummary s{{"ESTAB", 0}, {"TIME-WAIT", 0}, {"CLOSE-WAIT", 0}};
  for (const sys::InetSocket& k : sockets) {
    if (k.protocol != IPPROTO_TCP) continue;
    s[std::string(sys::SocketStateName(k.state))] += 1;
  }
  return s;
}

std::vector<bool> PortsOfSockets(const std::vector<sys::InetSocket>& sockets) {
  // One slot per 16-bit port number, so a port is its own index; several sockets on one port just
  // set the same flag again.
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
    // Blank lines leave no fields and must return before f[0] is read. Lines ahead of the header
    // are dropped, and the header itself is not counted.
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
    // The last colon is the one wanted because an IPv6 address holds colons itself: "[::]:22"
    // leaves "22". A port shown as "*" does not parse and is passed over.
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) return;
    std::optional<uint64_t> port = sys::ParseUint64(local.substr(colon + 1));
    if (port && *port < used.size()) used[*port] = true;
  });
  if (!header) return Error{"no socket listing in the output"};
  return used;
}

// dump_ is built from opts_, not from the moved-from opts, so opts_ must stay declared before
// dump_ in the class: members are initialised in declaration order.
SocketPortTopCollector::SocketPortTopCollector(EventLoop& loop, CommandRunner& runner,
                                               const Assignments& assignments,
                                               SocketPortTopOptions opts)
    : loop_(loop),
      runner_(runner),
      assignments_(assignments),
      opts_(std::move(opts)),
      dump_(loop.env(), opts_.pool, kSocketShareWindow, opts_.dump ? opts_.dump : SocketDumpFn([] {
              return sys::DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
            }),
            sys::DumpResult(Error{"the socket dump did not run"})),
      scope_(loop) {}

Task<Result<std::optional<std::vector<sys::InetSocket>>>> SocketPortTopCollector::Sockets(
    std::string_view origin) {
  using Found = std::optional<std::vector<sys::InetSocket>>;
  sys::DumpResult r = co_await dump_.Get();
  // A filled optional, even around an empty vector, means the kernel answered; only an empty
  // optional sends the caller to ss.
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
  // Holding the shared pointer keeps this port list alive across the suspensions below, even if
  // the assignments change meanwhile.
  std::shared_ptr<const PortList> ports = assignments_.Ports();
  MetricValues out;
  if (ports->empty()) co_return out;
  auto sockets = co_await Sockets("PortMetrics");
  if (!sockets.ok()) co_return out;
  // A placeholder: the branches below either assign a real table or return before it is read.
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
    // The bound is tested first because an assigned port is a 32-bit number: 70000 lies past the
    // 65536 slots and gives 0 instead of an out-of-range read.
    const bool alive = p < used->size() && (*used)[p];
    out.push_back(
        NewTaggedValue("sys.host.port.alive", g, "port=" + std::to_string(p), alive ? 1 : 0));
  }
  co_return out;
}

}  // namespace agent::collectors
