// Local address resolution, the synchronous pieces: the private-address test, the check of a
// listen address, and the ListenAddress lookup in the SSH daemon's configuration.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/event_loop.h"
#include "base/pool.h"
#include "base/result.h"
#include "base/task.h"
#include "config/config.h"

namespace agent {

inline constexpr const char* kSshdConfigPath = "/etc/ssh/sshd_config";
// The largest sshd_config the agent reads; a larger file is an error.
inline constexpr size_t kSshdConfigMaxBytes = 1 << 20;

// True for an IPv4 address (also in its IPv6-mapped form ::ffff:a.b.c.d) in 10.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16. False for text that is no IP address, for loopback,
// link-local unicast and link-local multicast addresses, for every other IPv6 address and for
// every other IPv4 address.
bool IsPrivateIp(std::string_view addr);

// False for "0.0.0.0", "::" and the empty text; otherwise IsPrivateIp.
bool CheckAddr(std::string_view addr);

// The whole of a configuration file that must be a regular file of at most `max_bytes` bytes.
// Errors read "open <path>: <reason>", "read <path>: is a directory", "read <path>: not a regular
// file", "read <path>: larger than <max_bytes> bytes" or "read <path>: <reason>".
Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_bytes);

// The first ListenAddress of the sshd_config at `path` that names a private address: a line that,
// with spaces trimmed from both ends, is "ListenAddress", one blank and an address passing
// CheckAddr. Empty when there is none; a file that cannot be read is logged at error level
// ("[config][getSSHAddr] read <path> failed:<error>") and gives none.
std::optional<std::string> GetSshAddr(const std::string& path = kSshdConfigPath);
// The same search in the text of such a file.
std::optional<std::string> SSHAddrFromText(std::string_view text);

// The port dialled for a ZooKeeper address given without one.
inline constexpr uint16_t kZkDefaultPort = 2181;

// One item of the "zk" list as host and port: "host:port", "[v6addr]:port", "[v6addr]" or a bare
// host or IPv6 address (port 2181). A chroot suffix ("/path") is ignored. Errors for an empty
// item ("missing address") and a port that is no number from 1 to 65535.
Result<std::pair<std::string, uint16_t>> ParseZkItem(std::string_view item);

// Opens a TCP connection and reports the local address the system chose for it.
class AddrDialer {
 public:
  virtual ~AddrDialer() = default;
  // Connects to host:port within `limit`, closes the connection and gives its local address as
  // text: dotted IPv4 (also for an IPv4-mapped IPv6 address) or IPv6 without brackets.
  virtual Task<Result<std::string>> LocalAddrTowards(std::string host, uint16_t port,
                                                     std::chrono::milliseconds limit) = 0;
};

// The real dialler: non-blocking connect watched by the loop; names are resolved on `pool`
// (inline when there is none), numeric addresses directly.
class TcpAddrDialer : public AddrDialer {
 public:
  TcpAddrDialer(EventLoop& loop, WorkPool* pool) : loop_(loop), pool_(pool) {}
  Task<Result<std::string>> LocalAddrTowards(std::string host, uint16_t port,
                                             std::chrono::milliseconds limit) override;

 private:
  EventLoop& loop_;
  WorkPool* pool_;
};

struct LocalIpOptions {
  std::string sshd_config = kSshdConfigPath;
  int attempts = 10;                    // per ZooKeeper address
  std::chrono::seconds pause{6};        // after every failed attempt
  std::chrono::seconds dial_limit{10};  // per attempt
};

// Finds the host's address: the first private ListenAddress of the SSH daemon's configuration,
// else the local address of a TCP connection to the first ZooKeeper address of the "zk" key
// that answers (each tried `attempts` times with `pause` after every failure, one line per
// failure on standard error). Stores it as "ip" of the live record and returns it. With
// `announce` the success line goes to standard error, else to the agent log. When every address
// fails, prints the final line and returns an error (start-up then ends the process). Pauses run
// on `scope`; a stopped scope ends the resolution with an error.
Task<Result<std::string>> InitLocalIp(Scope& scope, ConfigHolder& config, AddrDialer& dialer,
                                      bool announce, LocalIpOptions opts = {});

// The delayed second resolution: after `delay_s` seconds resolves once more (announce off) and
// replaces the address found at start. It never ends the process: on failure it logs and keeps
// the current address; an "ip" that changed since it was started (a reload) is left alone.
Task<void> DelayedLocalIp(Scope& scope, ConfigHolder& config, AddrDialer& dialer, int64_t delay_s,
                          LocalIpOptions opts = {});

}  // namespace agent
