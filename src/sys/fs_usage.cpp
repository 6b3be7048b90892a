/*
 * Turns a statfs answer for a mount point into byte, inode and percentage figures.
 * BuildDeviceUsage calls the statfs function it was given, returns its error on failure, and
 * otherwise passes the counts to MakeDeviceUsage. That step is arithmetic alone, so it works the
 * same on counts from RealStatfs or from a substitute.
 */
#include "sys/fs_usage.h"

#include <sys/vfs.h>

#include <cerrno>
#include <condition_variable>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

Result<FsStats> RealStatfs(const std::string& path) {
  struct statfs s;
  if (::statfs(path.c_str(), &s) != 0) return Error{"statfs " + path + ": " + ErrnoText(errno)};
  FsStats st;
  st.Blocks = s.f_blocks;
  st.Bfree = s.f_bfree;
  st.Bavail = s.f_bavail;
  st.Frsize = static_cast<uint64_t>(s.f_frsize);
  st.Files = s.f_files;
  st.Ffree = s.f_ffree;
  return st;
}

DeviceUsage MakeDeviceUsage(const std::string& mount_device, const std::string& mount_point,
                            const std::string& read_only, const FsStats& st) {
  DeviceUsage u;
  u.MountDevice = mount_device;
  u.MountPoint = mount_point;
  // Block counts become bytes through Frsize: 1000 blocks of 4096 give 4096000.
  u.BlocksAll = st.Blocks * st.Frsize;
  u.BlocksUsed = (st.Blocks - st.Bfree) * st.Frsize;
  u.BlocksFree = st.Bavail * st.Frsize;
  if (st.Blocks != 0) {
    double used = static_cast<double>(st.Blocks - st.Bfree);
    // With 1000 blocks, 300 free and 250 available, used is 700 and the sum 950, which gives 73.7
    // percent rather than 70.
    double denom = used + static_cast<double>(st.Bavail);
    // The zero test avoids 0 / 0, a NaN that would spread into the free percentage.
    u.BlocksUsedPercent = denom > 0 ? used * 100 / denom : 0;
  } else {
    u.BlocksUsedPercent = 100;
  }
  u.BlocksFreePercent = 100 - u.BlocksUsedPercent;
  u.InodesAll = st.Files;
  u.InodesUsed = st.Files - st.Ffree;
  u.InodesFree = st.Ffree;
  if (st.Files != 0)
    u.InodesUsedPercent =
        static_cast<double>(st.Files - st.Ffree) * 100 / static_cast<double>(st.Files);
  else
    u.InodesUsedPercent = 100;
  u.InodesFreePercent = 100 - u.InodesUsedPercent;
  u.ReadOnly = ParseDouble(read_only).value_or(0);
  return u;
}

Result<DeviceUsage> BuildDeviceUsage(const std::string& mount_device,
                                     const std::string& mount_point, const std::string& read_only,
                                     const StatfsFn& statfs) {
  Result<FsStats> st = statfs(mount_point);
  if (!st.ok()) return Error{st.error()};
  return MakeDeviceUsage(mount_device, mount_point, read_only, *st);
}

}  // namespace agent::sys
