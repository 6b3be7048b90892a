// Reader of /proc/diskstats and the check that its lines have the layout the running kernel writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/kept_file.h"

namespace agent::sys {

// One line of /proc/diskstats (columns after the 14th are not kept). TS is when the file was
// read, the same for all lines of one reading.
struct DiskStats {
  int64_t Major = 0;
  int64_t Minor = 0;
  std::string Device;
  uint64_t ReadRequests = 0;
  uint64_t ReadMerged = 0;
  uint64_t ReadSectors = 0;
  uint64_t MsecRead = 0;
  uint64_t WriteRequests = 0;
  uint64_t WriteMerged = 0;
  uint64_t WriteSectors = 0;
  uint64_t MsecWrite = 0;
  uint64_t IosInProgress = 0;
  uint64_t MsecTotal = 0;
  uint64_t MsecWeightedTotal = 0;
  std::chrono::system_clock::time_point TS;
  bool operator==(const DiskStats&) const = default;
};

struct KernelVersion {
  int64_t Major = 0;
  int64_t Minor = 0;
  // Whether a diskstats line with `size` fields has this kernel's layout: 14 fields up to 4.17,
  // 18 from 4.18 to 5.4, 20 from 5.5 on. A mismatch is logged.
  bool Compare(size_t size) const;
};

// Parses a kernel release such as "5.10.0-21-amd64"; `v` is the text shown in error messages.
Result<KernelVersion> GeneKernelVersion(std::string_view release, std::string_view v);
// GeneKernelVersion followed by Compare; false when the release does not parse.
bool CheckKernelRelease(std::string_view release, size_t size);
// The running kernel's release (uname); empty when uname fails (logged).
std::string KernelRelease();

// Parses a diskstats text read at `ts`. Lines with fewer than four fields, with 0 reads
// completed, or whose field count does not fit the kernel `release` are skipped. A number that
// does not parse fails the whole reading.
Result<std::vector<DiskStats>> ParseDiskStats(std::string_view text, std::string_view release,
                                              std::chrono::system_clock::time_point ts);
// Reads <proc_root>/diskstats ("<path> not exists" when it is missing).
Result<std::vector<DiskStats>> ListDiskStats(const std::string& proc_root, std::string_view release,
                                             std::chrono::system_clock::time_point now);
// The same through a kept-open <proc_root>/diskstats (read every second by the disk sampler).
Result<std::vector<DiskStats>> ListDiskStats(KeptFile& file, std::string_view release,
                                             std::chrono::system_clock::time_point now);

}  // namespace agent::sys
