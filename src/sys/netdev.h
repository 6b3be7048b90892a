// Reader of /proc/net/dev, with each interface's link speed from sysfs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent::sys {

// One interface line. InPercent/OutPercent are the cumulative byte counters as a share of one
// second of link capacity (only their difference over an interval is a utilisation); 0 when the
// speed is unknown.
struct NetIf {
  std::string Iface;
  int64_t InBytes = 0, InPackages = 0, InErrors = 0, InDropped = 0, InFifoErrs = 0, InFrameErrs = 0,
          InCompressed = 0, InMulticast = 0;
  int64_t OutBytes = 0, OutPackages = 0, OutErrors = 0, OutDropped = 0, OutFifoErrs = 0,
          OutCollisions = 0, OutCarrierErrs = 0, OutCompressed = 0;
  int64_t TotalBytes = 0, TotalPackages = 0, TotalErrors = 0, TotalDropped = 0;
  double InPercent = 0;
  double OutPercent = 0;
  std::chrono::system_clock::time_point TS;
};

// Link speed in Mb/s from <sys_root>/class/net/<iface>/speed; 0 when it cannot be read, does not
// parse, or is negative (the kernel's "unknown").
int64_t LinkSpeed(const std::string& sys_root, std::string_view iface);

// Parses a /proc/net/dev text taken at `ts`. Lines without ":" (the headers) are skipped, so are
// interfaces not starting with one of `only_prefix` (when it is not empty), lines without exactly
// 16 counters, and interfaces that never received nor sent a packet. A counter that does not
// parse counts 0.
std::vector<NetIf> ParseNetDev(std::string_view text, const std::vector<std::string>& only_prefix,
                               const std::string& sys_root,
                               std::chrono::system_clock::time_point ts);
// Reads <proc_root>/net/dev and parses it.
Result<std::vector<NetIf>> NetIfs(const std::vector<std::string>& only_prefix,
                                  const std::string& proc_root, const std::string& sys_root,
                                  std::chrono::system_clock::time_point now);

}  // namespace agent::sys
