/*
 * Finds the host's own IP address and stores it in the live configuration. A private ListenAddress
 * in the SSH daemon's file wins; without one, Resolve dials the comma-separated ZooKeeper items in
 * order and takes the local address of the first connection that succeeds. A dial runs from
 * ParseZkItem through a numeric conversion or name lookup to a non-blocking connect, whose outcome
 * returns to the waiting coroutine through ConnectOp. InitLocalIp stores the result
 * unconditionally, while DelayedLocalIp stores it only if the address is still the one it saw
 * before its delay.
 */
#include "discovery/local_ip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "log/log.h"

namespace agent {

namespace {

// The four bytes of an IPv4 address given as dotted text or as ::ffff:a.b.c.d in any IPv6
// spelling; nullopt for every other text.
std::optional<std::array<uint8_t, 4>> IPv4Bytes(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    return v4;
  }
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) != 1) return std::nullopt;
  // A mapped address opens with ten zero bytes and two 0xff bytes. "::ffff:a00:1" passes and
  // leaves 0a 00 00 01, which is 10.0.0.1.
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMapped.data(), kMapped.size()) != 0) return std::nullopt;
  std::memcpy(v4.data(), v6.data() + 12, 4);
  return v4;
}

}  // namespace

// Works on the parsed bytes, so the spelling of an address does not matter. The refused ranges
// overlap none of the private ones, so the order of the tests does not affect the result.
bool IsPrivateIp(std::string_view addr) {
  auto v4 = IPv4Bytes(addr);
  if (!v4) return false;  // no address, or an IPv6 address without an IPv4 form
  const auto& b = *v4;
  if (b[0] == 127) return false;                            // loopback
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 169 && b[1] == 254) return false;             // link-local unicast
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

bool CheckAddr(std::string_view addr) {
  if (addr.empty() || addr == "0.0.0.0" || addr == "::") return false;
  return IsPrivateIp(addr);
}

Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Error{"open " + path + ": " + ErrnoText(errno)};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the type and size checked belong to the very
  // file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error{"read " + path + ": " + ErrnoText(errno)};
  if (S_ISDIR(st.st_mode)) return Error{"read " + path + ": " + ErrnoText(EISDIR)};
  if (!S_ISREG(st.st_mode)) return Error{"read " + path + ": not a regular file"};
  const std::string too_large =
      "read " + path + ": larger than " + std::to_string(max_bytes) + " bytes";
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return Error{too_large};
  // Read at most one byte past the limit, so a file that grew after fstat is still caught.
  std::string out(max_bytes + 1, '\0');
  // A read may return fewer bytes than asked, so the loop runs to end of file or a full buffer.
  // With max_bytes 4 the buffer holds 5: a 4-byte file ends at got 4 and passes, while one that
  // grew to 5 fills it and is refused.
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"read " + path + ": " + ErrnoText(errno)};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > max_bytes) return Error{too_large};
  out.resize(got);
  return out;
}

std::optional<std::string> GetSshAddr(const std::string& path) {
  auto content = ReadSmallRegularFile(path, kSshdConfigMaxBytes);
  if (!content.ok()) {
    // An unreadable file ends like one without a match, so Resolve goes on to ZooKeeper.
    ERRORF("[config][getSSHAddr] read %s failed:%v\n", path, content.error());
    return std::nullopt;
  }
  return SSHAddrFromText(*content);
}

std::optional<std::string> SSHAddrFromText(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The npos case needs its own branch: npos + 1 wraps to 0, so a last line without a newline
    // would be read again forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Must come before the trim, which removes blanks only and would stop at the '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // CRLF line end
    line = Trim(line, " ");
    // Commented-out lines start with '#' and drop out here.
    if (line.size() <= 12 || !line.starts_with("ListenAddress")) continue;
    auto fields = SplitView(line, ' ');
    if (fields.size() == 2 && CheckAddr(fields[1])) return std::string(fields[1]);
  }
  return std::nullopt;
}

// --- Resolution through ZooKeeper's addresses ------------------------------------------------

Result<std::pair<std::string, uint16_t>> ParseZkItem(std::string_view item) {
  // A chroot suffix belongs to the ZooKeeper session, not to the address.
  if (size_t slash = item.find('/'); slash != std::string_view::npos) item = item.substr(0, slash);
  // Also reached for an item that was nothing but a chroot, such as "/app".
  if (item.empty()) return Error{"dial tcp: missing address"};
  std::string_view host = item;
  std::string_view port;
  if (item.front() == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos)
      return Error{"dial tcp " + std::string(item) + ": missing ']'"};
    // For "[::1]:2182" the bracket closes at index 4, so host is the 3 characters "::1" and port
    // becomes "2182".
    host = item.substr(1, close - 1);
    std::string_view rest = item.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error{"dial tcp " + std::string(item) + ": bad address"};
      port = rest.substr(1);
    }
  } else if (size_t colon = item.rfind(':');
             colon != std::string_view::npos && item.find(':') == colon) {
    // Taken only when the first and last colon are the same one. With several colons the item is a
    // bare IPv6 address and stays whole as the host.
    host = item.substr(0, colon);
    port = item.substr(colon + 1);
  }
  if (host.empty()) return Error{"dial tcp " + std::string(item) + ": missing address"};
  // "zk1" gets the default port, but "zk1:" promises a port and gives none, so it falls through to
  // the error below.
  if (port.empty() && item.back() != ':') return std::pair{std::string(host), kZkDefaultPort};
  uint32_t p = 0;
  // Testing p before each multiplication keeps it from overflowing: it never exceeds 65535 * 10 +
  // 9. "70000" leaves the loop as 70000 and is refused by the range check; a sixth digit would
  // reset it to 0, which is refused too.
  for (char c : port) {
    if (c < '0' || c > '9' || p > 65535) {
      p = 0;
      break;
    }
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port.empty() || p == 0 || p > 65535) {
    return Error{"dial tcp " + std::string(item) + ": invalid port \"" + std::string(port) + "\""};
  }
  return std::pair{std::string(host), static_cast<uint16_t>(p)};
}

namespace {

// Room for either address family; `len` tells connect how many bytes of the storage count.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

using Resolved = Result<std::vector<SockAddr>>;

// Spares literal addresses the lookup. nullopt means the host is a name, not that it is invalid.
std::optional<SockAddr> NumericAddr(const std::string& host, uint16_t port) {
  SockAddr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

Resolved ResolveName(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and each would be
  // dialled.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Error{"dial tcp: lookup " + host + ": " + ::gai_strerror(rc)};
  std::vector<SockAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SockAddr a;
    // Copied out because freeaddrinfo releases the whole list, including the addresses it points
    // to.
    std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
    a.len = p->ai_addrlen;
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Error{"dial tcp: lookup " + host + ": no address"};
  return out;
}

// The address part of a socket address as text (IPv4-mapped addresses as dotted IPv4).
std::string AddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    return buf;
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&v6->sin6_addr) + 12, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
  return buf;
}

// One connection attempt in flight: done once, by the socket becoming writable or by the limit.
struct ConnectOp {
  EventLoop& loop;
  UniqueFd fd;
  // 0 means that no timer is armed.
  EventLoop::TimerId timer = 0;
  bool watching = false;
  bool finished = false;
  std::function<void(Status)> done;

  explicit ConnectOp(EventLoop& l) : loop(l) {}
  // Socket event and timer both end here; `finished` lets only the first through, so the waiting
  // coroutine is resumed once. The watch and timer are removed before `done` runs.
  void Finish(Status st) {
    if (finished) return;
    finished = true;
    if (watching) loop.Unwatch(fd.get());
    watching = false;
    if (timer != 0) loop.Cancel(timer);
    timer = 0;
    // Moved to a local first, since the member could be destroyed with the op while the call is
    // still running.
    auto d = std::move(done);
    d(std::move(st));  // may drop the last reference to this op
  }
};

// Expects a connect already in progress on op->fd. The callbacks hold shared references, so the op
// lives as long as either can still fire.
Task<Status> ConnectWithin(EventLoop& loop, std::shared_ptr<ConnectOp> op, std::string target,
                           std::chrono::milliseconds limit) {
  auto start = [&loop, op, target, limit](std::function<void(Status)> done) {
    // Set before Watch, because a failed Watch already reports through Finish.
    op->done = std::move(done);
    Status watched = loop.Watch(op->fd.get(), EPOLLOUT, [op, target](uint32_t ev) {
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket only says that the connect has ended; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(op->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0 && !(ev & EPOLLOUT)) err = ECONNREFUSED;
      if (err != 0) return op->Finish(Error{"dial tcp " + target + ": connect: " + ErrnoText(err)});
      op->Finish(Status::Ok());
    });
    if (!watched.ok()) return op->Finish(Error{watched.error()});
    op->watching = true;
    op->timer = loop.After(limit, [op, target] {
      // This timer has already fired, so its id is cleared to keep Finish from cancelling it.
      op->timer = 0;
      op->Finish(Error{"dial tcp " + target + ": i/o timeout"});
    });
  };
  auto call = AwaitCallback<Status>(start);
  Status st = co_await call;
  co_return st;
}

// Brackets keep the port apart from an IPv6 host: "::1" and 2181 give "[::1]:2181".
std::string TargetText(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

// Tries the host's addresses in order and returns on the first that connects; if none does, the
// error is that of the last one tried. `limit` applies afresh to the lookup and to each address.
Task<Result<std::string>> TcpAddrDialer::LocalAddrTowards(std::string host, uint16_t port,
                                                          std::chrono::milliseconds limit) {
  const std::string target = TargetText(host, port);
  Resolved addrs = Error{""};
  if (auto a = NumericAddr(host, port)) {
    addrs = std::vector<SockAddr>{*a};
  } else if (pool_ == nullptr) {
    addrs = ResolveName(host, port);
  } else {
    // Captures copies, so the job does not depend on this coroutine's variables if the wait ends
    // first.
    std::function<Resolved()> job = [host, port] { return ResolveName(host, port); };
    std::optional<Resolved> got = co_await pool_->Await<Resolved>(job, limit);
    addrs = got ? std::move(*got) : Resolved(Error{"dial tcp: lookup " + host + ": i/o timeout"});
  }
  if (!addrs.ok()) co_return Error{addrs.error()};
  std::string last_error;
  for (const SockAddr& a : *addrs) {
    auto op = std::make_shared<ConnectOp>(loop_);
    op->fd.Reset(::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!op->fd.valid()) {
      last_error = "dial tcp " + target + ": socket: " + ErrnoText(errno);
      continue;
    }
    int rc = ::connect(op->fd.get(), reinterpret_cast<const sockaddr*>(&a.ss), a.len);
    // EINPROGRESS is the normal answer of a non-blocking connect. An rc of 0 means it is connected
    // already and needs no wait.
    if (rc != 0 && errno != EINPROGRESS) {
      last_error = "dial tcp " + target + ": connect: " + ErrnoText(errno);
      continue;
    }
    if (rc != 0) {
      Status st = co_await ConnectWithin(loop_, op, target, limit);
      if (!st.ok()) {
        last_error = st.error();
        continue;
      }
    }
    SockAddr local;
    local.len = sizeof local.ss;
    // Once connected, the socket has the source address the system chose for this route, which is
    // the address wanted here.
    if (::getsockname(op->fd.get(), reinterpret_cast<sockaddr*>(&local.ss), &local.len) != 0) {
      last_error = "dial tcp " + target + ": getsockname: " + ErrnoText(errno);
      continue;
    }
    co_return AddrText(local.ss);
  }
  co_return Error{last_error};
}

namespace {

// One attempt on one item of the list.
Task<Result<std::string>> DialItem(AddrDialer& dialer, std::string item,
                                   std::chrono::milliseconds limit) {
  // Parsed again on each attempt, so a malformed item counts as a failed dial and is retried with
  // pauses like an unreachable one.
  Result<std::pair<std::string, uint16_t>> target = ParseZkItem(item);
  if (!target.ok()) co_return Error{target.error()};
  Result<std::string> local =
      co_await dialer.LocalAddrTowards(target->first, target->second, limit);
  co_return local;
}

// Finds the address without storing it.
Task<Result<std::string>> Resolve(Scope& scope, std::string zk, AddrDialer& dialer, bool announce,
                                  LocalIpOptions opts) {
  if (std::optional<std::string> ssh = GetSshAddr(opts.sshd_config)) {
    INFOF("[INFO][config][InitLocalIp] Get ssh Addr:%s\n", *ssh);
    co_return *ssh;
  }
  for (const std::string& item : Split(zk, ',')) {
    for (int attempt = 0; attempt < opts.attempts; ++attempt) {
      Result<std::string> local = co_await DialItem(dialer, item, opts.dial_limit);
      if (local.ok()) {
        if (announce) {
          PLOG("[INFO][config][InitLocalIp] get local ip success:", *local);
        } else {
          INFO("[INFO][config][InitLocalIp] get local ip success:", *local);
        }
        co_return *local;
      }
      PLOG("[ERROR][config][InitLocalIp] get local addr failed", local.error(),
           "dial count:", attempt);
      // Also runs after the last attempt, before the next item. By default 10 pauses of 6 seconds
      // make 60 seconds per item, with the dialling time on top.
      const bool paused = co_await scope.Sleep(opts.pause);
      if (!paused) co_return Error{"address resolution stopped"};
    }
    PLOG("[ERROR][config][InitLocalIp] get local addr failed after 60s,zk=", item);
  }
  PLOG("[ERROR][config][InitLocalIp] get local addr failed from all zk in ZkList");
  co_return Error{"get local addr failed from all zk in ZkList"};
}

}  // namespace

Task<Result<std::string>> InitLocalIp(Scope& scope, ConfigHolder& config, AddrDialer& dialer,
                                      bool announce, LocalIpOptions opts) {
  // Copied, so the list stays fixed for the whole resolution even if the configuration is updated
  // while it is suspended.
  const std::string zk = config.Get()->Zk;
  Result<std::string> found = co_await Resolve(scope, zk, dialer, announce, opts);
  if (!found.ok()) co_return found;
  const std::string ip = *found;
  config.Update([&ip](GlobalConfig& c) { c.Ip = ip; });
  co_return found;
}

// Compares the stored address with `at_start` twice: after the delay, to skip a needless
// resolution, and again inside Update, because dialling suspends and the address may change
// meanwhile.
Task<void> DelayedLocalIp(Scope& scope, ConfigHolder& config, AddrDialer& dialer, int64_t delay_s,
                          LocalIpOptions opts) {
  const std::string at_start = config.Get()->Ip;
  const bool waited = co_await scope.SleepSeconds(delay_s);
  if (!waited) co_return;
  ConfigPtr cfg = config.Get();
  if (cfg->Ip != at_start) {
    INFOF("[config][InitLocalIp] ip %s was set since start, not resolved again\n", cfg->Ip);
    co_return;
  }
  // Uses the list read after the delay, so a change of Zk during the wait counts.
  Result<std::string> found = co_await Resolve(scope, cfg->Zk, dialer, false, opts);
  if (!found.ok()) {
    ERRORF("[config][InitLocalIp] address not resolved again, keeping ip %s\n", at_start);
    co_return;
  }
  const std::string ip = *found;
  bool stored = false;
  // Test and store sit in one Update call, so the decision is made on the record being changed.
  // `stored` is captured by reference and read right after.
  config.Update([&](GlobalConfig& c) {
    if (c.Ip != at_start) return;  // a reload set it while this one dialled
    c.Ip = ip;
    stored = true;
  });
  if (!stored) {
    INFOF("[config][InitLocalIp] ip %s was set since start, not resolved again\n",
          config.Get()->Ip);
  }
}

}  // namespace agent
