// Targets, addresses and proxies of a gRPC channel: "host:port" parsing, name resolution and the
// HTTP CONNECT proxy the environment names (grpc_proxy, then https_proxy, then http_proxy; hosts
// in no_grpc_proxy or no_proxy are reached directly).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::rpc {

// A target or proxy split into its host and port.
struct HostPort {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// "host:port" or "[v6]:port" (a port from 1 to 65535); an error names `what` ("target", "proxy").
Result<HostPort> SplitHostPort(std::string_view s, const char* what);

// One address to dial.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string text;  // "1.2.3.4:80", "[::1]:80"
};

// The numeric IPv4 or IPv6 address `host` with `port`; nothing when `host` is a name.
std::optional<Addr> NumericAddr(const std::string& host, uint16_t port);

using Resolved = Result<std::vector<Addr>>;

// Blocking name resolution (getaddrinfo).
Resolved Resolve(const std::string& host, uint16_t port);

// The HTTP proxy a channel tunnels through, with its credentials from the setting's user part.
struct Proxy {
  HostPort at;
  std::string text;           // "host:port"
  std::string authorization;  // "Basic ..." or ""
};

// The proxy for `target_host` from the environment, if any.
std::optional<Proxy> ProxyFromEnv(const std::string& target_host);

}  // namespace agent::rpc
