// Loopback networking helpers for tests. Tests only ever talk to 127.0.0.0/8.
#pragma once

#include <chrono>
#include <string>

namespace agent::testing {

// A TCP port that is free on every address right now (bound to port 0 of the wildcard address
// and released), so a server may take it on several loopback addresses at once. There is a small
// window in which another process could take it; prefer letting a server pick its own port when
// it can report it.
int FreePort();

// Whether a TCP connection to ip:port succeeds within `limit`.
bool CanConnect(const std::string& ip, int port,
                std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Sends `request` on a fresh TCP connection and returns what the peer sends until it closes
// (at most `limit` in total); "" on any failure.
std::string TcpExchange(const std::string& ip, int port, const std::string& request,
                        std::chrono::milliseconds limit = std::chrono::milliseconds(1000));

}  // namespace agent::testing
