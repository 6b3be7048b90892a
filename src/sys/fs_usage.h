// File-system capacity of a mount point (statfs), and a runner that bounds each call in time so
// that a dead network mount cannot stop its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace agent::sys {

// The statfs fields we use.
struct FsStats {
  uint64_t Blocks = 0;  // f_blocks
  uint64_t Bfree = 0;   // f_bfree
  uint64_t Bavail = 0;  // f_bavail
  uint64_t Frsize = 0;  // f_frsize
  uint64_t Files = 0;   // f_files
  uint64_t Ffree = 0;   // f_ffree
};

using StatfsFn = std::function<Result<FsStats>(const std::string& path)>;

// statfs(2) of `path`; the error reads "statfs <path>: <reason>".
Result<FsStats> RealStatfs(const std::string& path);

// Capacity and inode use of one mount.
struct DeviceUsage {
  std::string MountDevice;
  std::string MountPoint;
  uint64_t BlocksAll = 0;   // bytes
  uint64_t BlocksUsed = 0;  // bytes
  uint64_t BlocksFree = 0;  // bytes available to unprivileged users
  double BlocksUsedPercent = 0;
  double BlocksFreePercent = 0;
  uint64_t InodesAll = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
  double InodesFreePercent = 0;
  double ReadOnly = 0;
};

// The figures of one mount from its statfs answer. The used percentage leaves out the blocks
// reserved for the super-user: used / (used + available); 100 for a file system without blocks,
// 0 when nothing is used and nothing is available. Inodes: used / total, 100 without inodes.
// `read_only` is parsed as a number (0 when it does not parse).
DeviceUsage MakeDeviceUsage(const std::string& mount_device, const std::string& mount_point,
                            const std::string& read_only, const FsStats& st);
// statfs of the mount point, then MakeDeviceUsage; the statfs error is returned.
Result<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                     const std::string& mount_point, const std::string& read_only,
                                     const StatfsFn& statfs = RealStatfs);

}  // namespace agent::sys
