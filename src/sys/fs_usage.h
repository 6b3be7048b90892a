// File-system capacity of a mount point (statfs), and a runner that bounds each call in time so
// that a dead network mount cannot stop its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
// `readOnly` is parsed as a number (0 when it does not parse).
DeviceUsage MakeDeviceUsage(const std::string& mountDevice, const std::string& mountPoint,
                            const std::string& readOnly, const FsStats& st);
// statfs of the mount point, then MakeDeviceUsage; the statfs error is returned.
Result<DeviceUsage> BuildDeviceUsage(const std::string& mountDevice, const std::string& mountPoint,
                                     const std::string& readOnly,
                                     const StatfsFn& statfs = RealStatfs);

// Runs statfs calls on a worker thread and waits for each at most `limit`. A call that does not
// return in time gives an error and marks its path as hanging; until that call returns, the path
// is skipped (with an error) instead of being asked again, and a fresh worker serves the rest.
// Run is thread-safe (calls are serialised).
class BoundedStatfs {
 public:
  explicit BoundedStatfs(StatfsFn fn = RealStatfs,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~BoundedStatfs();
  BoundedStatfs(const BoundedStatfs&) = delete;
  BoundedStatfs& operator=(const BoundedStatfs&) = delete;

  // One answer per path, in order.
  std::vector<Result<FsStats>> Run(const std::vector<std::string>& paths);
  // Paths whose call has not returned yet.
  std::vector<std::string> Hanging() const;

  struct Shared;
  struct Worker;

 private:
  StatfsFn fn_;
  std::chrono::milliseconds limit_;
  std::mutex run_mu_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace agent::sys
