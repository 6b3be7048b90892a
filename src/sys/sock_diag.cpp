#include "sys/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace agent::sys {

namespace {

// ss's names, indexed by the kernel's TCP state numbers (1 ESTABLISHED ... 11 CLOSING, 12 the
// request sockets of a listener, which ss shows as SYN-RECV too).
constexpr std::string_view kStateNames[] = {
    "UNKNOWN",    "ESTAB",    "SYN-SENT", "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2", "TIME-WAIT",
    "UNCONN",     "CLOSE-WAIT", "LAST-ACK", "LISTEN", "CLOSING",    "SYN-RECV"};

// Error numbers that mean the kernel lacks the interface (or the protocol's module) rather
// than that the dump failed.
bool IsMissing(int err) {
  return err == ENOENT || err == EPROTONOSUPPORT || err == EAFNOSUPPORT || err == EOPNOTSUPP;
}

// Sends one dump request: TCP of both families through the kernel's older TCP request (one walk
// of its connection table instead of one per family), any other protocol per family.
DumpResult Request(int fd, uint32_t seq, uint8_t family, uint8_t protocol) {
  union {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } v2;
    struct {
      nlmsghdr nlh;
      inet_diag_req req;
    } tcp;
  } msg;
  std::memset(&msg, 0, sizeof(msg));
  size_t len;
  if (family == AF_UNSPEC) {
    len = sizeof(msg.tcp);
    msg.tcp.nlh.nlmsg_type = TCPDIAG_GETSOCK;
    msg.tcp.req.idiag_family = AF_INET;  // ignored: this request covers both families
    msg.tcp.req.idiag_states = ~0u;      // every state, as ss -a asks
  } else {
    len = sizeof(msg.v2);
    msg.v2.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.v2.req.sdiag_family = family;
    msg.v2.req.sdiag_protocol = protocol;
    msg.v2.req.idiag_states = ~0u;
  }
  msg.v2.nlh.nlmsg_len = static_cast<uint32_t>(len);
  msg.v2.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.v2.nlh.nlmsg_seq = seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd, &msg, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) {
    int err = errno;
    return {Error{"sock_diag send: " + ErrnoText(err)}, IsMissing(err)};
  }
  return InetSockets{};
}

// One dump on an open netlink socket; `family` AF_UNSPEC: TCP of both families (see Request).
DumpResult DumpOne(int fd, uint32_t seq, uint8_t family, uint8_t protocol,
                   std::vector<InetSocket>& out, std::string& buf) {
  DumpResult sent = Request(fd, seq, family, protocol);
  if (!sent.ok()) return sent;
  for (;;) {
    ssize_t n;
    do {
      n = ::recv(fd, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      int err = errno;
      return {Error{"sock_diag receive: " + ErrnoText(err)}, IsMissing(err)};
    }
    if (n == 0) return Error{"sock_diag: the kernel closed the dump"};
    int err = 0;
    Result<bool> done = ParseInetDiagReply(std::string_view(buf.data(), static_cast<size_t>(n)),
                                           seq, family, protocol, out, err);
    if (!done.ok()) return {Error{done.error()}, IsMissing(err) || err == EINVAL};
    if (*done) return InetSockets{};
  }
}

}  // namespace

std::string_view SocketStateName(uint8_t state) {
  if (state >= std::size(kStateNames)) return kStateNames[0];
  return kStateNames[state];
}

Result<bool> ParseInetDiagReply(std::string_view datagram, uint32_t seq, uint8_t family,
                                uint8_t protocol, std::vector<InetSocket>& out, int& errno_out) {
  errno_out = 0;
  const char* p = datagram.data();
  size_t left = datagram.size();
  while (left >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, p, sizeof(h));
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > left)
      return Error{"sock_diag: a truncated netlink message"};
    const char* body = p + NLMSG_HDRLEN;
    const size_t body_len = h.nlmsg_len - NLMSG_HDRLEN;
    if (h.nlmsg_seq == seq) {
      if (h.nlmsg_type == NLMSG_DONE) return true;
      if (h.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        if (body_len < sizeof(e)) return Error{"sock_diag: a truncated error reply"};
        std::memcpy(&e, body, sizeof(e));
        errno_out = e.error < 0 ? -e.error : e.error;
        return Error{"sock_diag: " + ErrnoText(errno_out)};
      }
      if (h.nlmsg_type == SOCK_DIAG_BY_FAMILY || h.nlmsg_type == TCPDIAG_GETSOCK) {
        inet_diag_msg m;
        if (body_len < sizeof(m)) return Error{"sock_diag: a truncated socket message"};
        std::memcpy(&m, body, sizeof(m));
        const bool inet = m.idiag_family == AF_INET || m.idiag_family == AF_INET6;
        if (family == AF_UNSPEC ? inet : m.idiag_family == family) {
          out.push_back(InetSocket{m.idiag_family, protocol, m.idiag_state,
                                   ntohs(m.id.idiag_sport)});
        }
      }
    }
    const size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= left) break;
    p += step;
    left -= step;
  }
  return false;
}

DumpResult DumpInetSockets(std::initializer_list<uint8_t> protocols) {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) {
    int err = errno;
    return {Error{"sock_diag socket: " + ErrnoText(err)}, IsMissing(err)};
  }
  InetSockets all;
  std::string buf(32 << 10, '\0');
  uint32_t seq = 0;
  for (uint8_t protocol : protocols) {
    if (protocol == IPPROTO_TCP) {
      const size_t before = all.sockets.size();
      DumpResult r = DumpOne(fd.get(), ++seq, AF_UNSPEC, protocol, all.sockets, buf);
      if (r.ok()) continue;
      if (!r.missing()) return r;
      all.sockets.resize(before);  // a kernel without the older request: one dump per family
    }
    for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
      DumpResult r = DumpOne(fd.get(), ++seq, family, protocol, all.sockets, buf);
      if (!r.ok()) return r;
    }
  }
  return all;
}

}  // namespace agent::sys
