// Reader of the mount table (/proc/mounts) with white and black lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sys/regexp_list.h"

namespace agent::sys {

// One selected mount: device, mount point, read-only flag ("1" or "0").
struct MountEntry {
  std::string Device;
  std::string MountPoint;
  std::string ReadOnly;
  bool operator==(const MountEntry&) const = default;
};

// The lists that select mounts, by file-system type, device and mount point.
struct MountFilter {
  RegexpFilter file_system;
  RegexpFilter mount_device;
  RegexpFilter mount_point;
};

// Selects the lines of a mount table: a line is taken when its device, mount point or type
// matches the corresponding white list, and skipped when one of them matches its black list.
// A /dev device is reported once, under its shortest mount point (the flag of its first line
// stays); other devices (tmpfs, network shares) are reported every time. File order.
std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilter& filter);
// Reads `mounts_file` (normally /proc/mounts) and selects from it.
Result<std::vector<MountEntry>> ListMountPoint(const std::string& mounts_file,
                                               const MountFilter& filter);

}  // namespace agent::sys
