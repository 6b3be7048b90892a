// The server clusters the agent talks to, by the short names the name service knows them under.
#pragma once

namespace agent {

// Short names of the three clusters.
inline constexpr const char* kHeartbeatNs = "heartbeatns";
inline constexpr const char* kTransferNs = "transferns";
inline constexpr const char* kTransferGray = "transfergray";

// The two transfer clusters: the main one ("transferns", or the fixed transfer address) and the
// gray one ("transfergray").
enum class Cluster { kMain, kGray };

}  // namespace agent
