// Local address resolution, the synchronous pieces: the private-address test, the check of a
// listen address, and the ListenAddress lookup in the SSH daemon's configuration.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace agent {

inline constexpr const char* kSshdConfigPath = "/etc/ssh/sshd_config";
// The largest sshd_config the agent reads; a larger file is an error.
inline constexpr size_t kSshdConfigMaxBytes = 1 << 20;

// True for an IPv4 address (also in its IPv6-mapped form ::ffff:a.b.c.d) in 10.0.0.0/8,
// 172.16.0.0/12 or 192.168.0.0/16. False for text that is no IP address, for loopback,
// link-local unicast and link-local multicast addresses, for every other IPv6 address and for
// every other IPv4 address.
bool isPriviteIP(std::string_view addr);

// False for "0.0.0.0", "::" and the empty text; otherwise isPriviteIP.
bool checkAddr(std::string_view addr);

// The whole of a configuration file that must be a regular file of at most `max_bytes` bytes.
// Errors read "open <path>: <reason>", "read <path>: is a directory", "read <path>: not a regular
// file", "read <path>: larger than <max_bytes> bytes" or "read <path>: <reason>".
Result<std::string> ReadSmallRegularFile(const std::string& path, size_t max_bytes);

// The first ListenAddress of the sshd_config at `path` that names a private address: a line that,
// with spaces trimmed from both ends, is "ListenAddress", one blank and an address passing
// checkAddr. Empty when there is none; a file that cannot be read is logged at error level
// ("[config][getSSHAddr] read <path> failed:<error>") and gives none.
std::optional<std::string> getSSHAddr(const std::string& path = kSshdConfigPath);

}  // namespace agent
