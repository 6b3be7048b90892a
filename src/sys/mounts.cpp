/*
 * Selects mounts from a mount table: ListMountPoint reads the file and ParseMounts filters it line
 * by line. A line passes the white lists, then the black lists, and is then merged with an earlier
 * entry of the same /dev device or appended.
 */
#include "sys/mounts.h"

#include "base/file.h"
#include "sys/text.h"

namespace agent::sys {

std::vector<MountEntry> ParseMounts(std::string_view text, const MountFilter& filter) {
  std::vector<MountEntry> out;
  std::vector<std::string_view> f;
  ForEachLine(text, [&](std::string_view line) {
    FieldsInto(line, f);
    if (f.size() < 4) return;
    std::string_view dev = f[0], mp = f[1], type = f[2], opts = f[3];
    bool white = CheckRegexpList(dev, filter.mount_device.white, true) ||
                 CheckRegexpList(mp, filter.mount_point.white, true) ||
                 CheckRegexpList(type, filter.file_system.white, true);
    if (!white) return;
    // Negated, because here a false result is what drops the line.
    bool black = !CheckRegexpList(dev, filter.mount_device.black, false) ||
                 !CheckRegexpList(mp, filter.mount_point.black, false) ||
                 !CheckRegexpList(type, filter.file_system.black, false);
    if (black) return;
    // The comma keeps a first option that merely begins with "ro" from counting as read-only.
    std::string ro = opts.substr(0, 3) == "ro," ? "1" : "0";
    if (dev.substr(0, 4) == "/dev") {
      for (auto& e : out) {
        if (e.Device != dev) continue;
        // /dev/sda1 on /data/a and then on /data stays one entry, now at /data; on equal lengths
        // the earlier mount point stays.
        if (mp.size() < e.MountPoint.size()) e.MountPoint = std::string(mp);
        return;
      }
    }
    out.push_back(MountEntry{std::string(dev), std::string(mp), std::move(ro)});
  });
  return out;
}

Result<std::vector<MountEntry>> ListMountPoint(const std::string& mounts_file,
                                               const MountFilter& filter) {
  std::string text;
  std::string err = ReadFileInto(mounts_file, text);
  if (!err.empty()) return Error{std::move(err)};
  return ParseMounts(text, filter);
}

}  // namespace agent::sys
