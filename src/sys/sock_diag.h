// The host's TCP and UDP sockets from the kernel's socket-diagnostics netlink interface
// (NETLINK_SOCK_DIAG, inet_diag_req_v2): one dump per protocol and address family, the way ss
// lists them, without running ss.
//
//   Result<InetSockets> s = DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
//
// The reply parser takes bytes, so it is tested on built messages; the dump itself only talks
// to the kernel.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::sys {

// One socket of a dump.
struct InetSocket {
  uint8_t family = 0;    // AF_INET or AF_INET6
  uint8_t protocol = 0;  // IPPROTO_TCP or IPPROTO_UDP
  uint8_t state = 0;     // the kernel's TCP state number; UDP: 1 connected, 7 unconnected
  uint16_t local_port = 0;
  bool operator==(const InetSocket&) const = default;
};

struct InetSockets {
  std::vector<InetSocket> sockets;
};

// The outcome of a dump: the sockets, or an error whose missing() tells that the kernel has no
// such interface (no sock_diag, or no diagnostics module for a protocol), so that the caller may
// fall back to another reader.
class [[nodiscard]] DumpResult : public Result<InetSockets> {
 public:
  DumpResult(InetSockets v) : Result<InetSockets>(std::move(v)) {}  // NOLINT: implicit on purpose
  DumpResult(Error e, bool missing = false)                         // NOLINT
      : Result<InetSockets>(std::move(e)), missing_(missing) {}
  bool missing() const { return missing_; }

 private:
  bool missing_ = false;
};

// ss's name of a TCP state ("ESTAB", "TIME-WAIT", "CLOSE-WAIT", "LISTEN", "UNCONN", ...);
// "UNKNOWN" for a number it does not know.
std::string_view SocketStateName(uint8_t state);

// The sockets of every given protocol (IPPROTO_TCP, IPPROTO_UDP) of both families, in every
// state. TCP takes one request for both families (TCPDIAG_GETSOCK), so the kernel walks its
// connection table once; where that request is refused, one per family. Blocking (a few system
// calls; the table walk costs the kernel about a millisecond on a large table); thread-safe.
DumpResult DumpInetSockets(std::initializer_list<uint8_t> protocols);

// Parses one datagram of a dump reply for request `seq`: appends each socket message of the
// given family (AF_UNSPEC: IPv4 and IPv6) to `out`, marked with `protocol`. Returns true when the dump is complete (NLMSG_DONE), false
// when more datagrams follow; an error reply or a malformed message is an error (`errno_out`
// gets the error number of an error reply, 0 otherwise).
Result<bool> ParseInetDiagReply(std::string_view datagram, uint32_t seq, uint8_t family,
                                uint8_t protocol, std::vector<InetSocket>& out, int& errno_out);

}  // namespace agent::sys
