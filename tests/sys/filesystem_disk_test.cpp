// Mount selection, statfs figures and its time bound, and the diskstats reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "collectors/host_testing.h"
#include "sys/diskstats.h"
#include "sys/fs_usage.h"
#include "sys/mounts.h"
#include "sys/regexp_list.h"

namespace agent::sys {
namespace {

// Exercises mount selection, disk usage figures and the diskstats reader, going from literal text
// through a fixture tree to the running host. Mount lines pass white and black regexp lists, then
// bind mounts of one device are merged. Usage figures are derived from a plain set of statfs
// counts, so their arithmetic is checked without a real disk. The diskstats reader takes the
// kernel release as an argument because the release decides how many fields a line must have.
// Tests share just this fixture path, so they can run in any order.
const std::string kHost4 = std::string(FIXTURE_DIR) + "/host4";

TEST(RegexpList, WhiteAndBlackModes) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    bool white, black;
  };
  const Case cases[] = {
      {{}, "ext4", false, true},  // empty lists
      {{"ext4", "xfs"}, "ext4", true, false},
      {{"ext4", "xfs"}, "ext4dev", true, false},  // a search, not anchored
      {{"^ext4$"}, "ext4dev", false, true},
      {{"ext4", "xfs"}, "tmpfs", false, true},
      {{"^/dev/sd[a-c]"}, "/dev/sdb1", true, false},
      {{"(", "xfs"}, "xfs", true, false},  // the invalid one never matches ...
      {{"("}, "(", false, true},           // ... not even itself
  };
  // Capture has to start before the lists are built and checked, or the message about the invalid
  // pattern could be missed.
  testing::LogCapture log;
  for (const auto& c : cases) {
    RegexpList l(c.patterns, "test");
    // The last argument picks the mode: white asks for a match, black asks for none. An empty list
    // therefore lets nothing in as a white list and keeps nothing out as a black list.
    EXPECT_EQ(CheckRegexpList(c.text, l, true), c.white) << c.text;
    EXPECT_EQ(CheckRegexpList(c.text, l, false), c.black) << c.text;
  }
  // Two rows hold "(" and each list is checked twice, which makes four checks but two messages: a
  // bad pattern is reported once per list, not once per check.
  EXPECT_EQ(log.CountAt("ERROR", "[sys][CheckRegexpList] invalid pattern \"(\" in test"), 2);
}

// Parameters are ordered by how often the tests need them, not by field: the second is a black
// list, the other three are white lists. The black lists for file system and device stay empty and
// are set by hand where a test needs them.
MountFilter Filter(std::vector<std::string> fs_white, std::vector<std::string> mp_black = {},
                   std::vector<std::string> dev_white = {},
                   std::vector<std::string> mp_white = {}) {
  MountFilter f;
  f.file_system.white = RegexpList(fs_white);
  f.mount_point.black = RegexpList(mp_black);
  f.mount_device.white = RegexpList(dev_white);
  f.mount_point.white = RegexpList(mp_white);
  return f;
}

TEST(Mounts, SelectsMergesAndFlagsTheFixtureTable) {
  auto got = ListMountPoint(kHost4 + "/t0/proc/mounts",
                            Filter({"ext4", "xfs", "tmpfs", "vfat"}, {"skip"}));
  ASSERT_TRUE(got.ok()) << got.error();
  const std::vector<MountEntry> want = {
      {"/dev/sda1", "/", "0"},          // the bind mount after it merges into it
      {"/dev/sdb1", "/srv/data", "0"},  // the shorter point replaces; the first flag stays
      {"tmpfs", "/run", "0"},
      {"tmpfs", "/dev/shm", "0"},      // not a /dev device: reported every time
      {"/dev/sdc1", "/mnt/new", "1"},  // ext4dev matched by ext4; options ro,...
      {"/dev/sde1", "/boot/efi", "0"},
      {"/dev/sdf1", "/mnt/empty", "0"},
  };
  // Comparing whole vectors also fixes the order: entries follow the table, and a merged device
  // keeps the place of its first line.
  EXPECT_EQ(*got, want);
}

TEST(Mounts, EdgeCases) {
  const std::string table =
      "/dev/sda1 /var/lib/docker ext4 rw 0 0\n"
      "/dev/sda1 / ext4 ro,relatime 0 0\n"
      "tmpfs /a tmpfs rw 0 0\n"
      "tmpfs /a tmpfs rw 0 0\n"
      "short line\n"
      "nfs:/x /mnt/nfs nfs4 ro 0 0\n"
      "/dev/sdb1 /b xfs ro,relatime 0 0\n";
  // Either order of a bind mount gives the shortest point (the flag of the first line stays).
  auto all = ParseMounts(table, Filter({"."}));
  // Seven lines give five entries: the two sda1 lines merge into one, both tmpfs lines stay, the
  // two-word line is dropped, and nfs and sdb1 add one each.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0], (MountEntry{"/dev/sda1", "/", "0"}));
  EXPECT_EQ(all[1], (MountEntry{"tmpfs", "/a", "0"}));
  EXPECT_EQ(all[2], (MountEntry{"tmpfs", "/a", "0"}));
  EXPECT_EQ(all[3], (MountEntry{"nfs:/x", "/mnt/nfs", "0"}));  // "ro" alone is not "ro,"
  EXPECT_EQ(all[4], (MountEntry{"/dev/sdb1", "/b", "1"}));
  // No white list at all: nothing.
  EXPECT_TRUE(ParseMounts(table, MountFilter{}).empty());
  // Any of the three white lists lets a line in; any black list keeps it out.
  EXPECT_EQ(ParseMounts(table, Filter({}, {}, {"^/dev/sdb"})).size(), 1u);
  EXPECT_EQ(ParseMounts(table, Filter({}, {}, {}, {"^/mnt/"})).size(), 1u);
  // The black list on mount points removes both /a lines and, since "nfs" is searched for
  // anywhere, /mnt/nfs. What remains is / and /b.
  EXPECT_EQ(ParseMounts(table, Filter({"."}, {"^/a$", "nfs"})).size(), 2u);
  MountFilter dev_black = Filter({"."});
  // Here the device list removes both sda1 lines and the type list both tmpfs lines, leaving
  // nfs:/x and /dev/sdb1. One black match is enough even though "." admits every line.
  dev_black.mount_device.black = RegexpList({"sda"});
  dev_black.file_system.black = RegexpList({"^tmpfs$"});
  EXPECT_EQ(ParseMounts(table, dev_black).size(), 2u);
  // An unreadable table is an error, which callers can tell apart from a table where nothing was
  // selected.
  EXPECT_FALSE(ListMountPoint("/nonexistent/mounts", Filter({"."})).ok());
}

TEST(DeviceUsage, FiguresFromStatfs) {
  // 1000 blocks of 4096 bytes, 300 free of which 250 available (50 reserved).
  DeviceUsage u = MakeDeviceUsage("/dev/sda1", "/", "1", FsStats{1000, 300, 250, 4096, 100, 40});
  EXPECT_EQ(u.BlocksAll, 4096000u);
  EXPECT_EQ(u.BlocksUsed, 700u * 4096);
  EXPECT_EQ(u.BlocksFree, 250u * 4096);
  EXPECT_DOUBLE_EQ(u.BlocksUsedPercent, 700.0 * 100 / 950);
  EXPECT_DOUBLE_EQ(u.BlocksFreePercent, 100 - 700.0 * 100 / 950);
  EXPECT_EQ(u.InodesAll, 100u);
  EXPECT_EQ(u.InodesUsed, 60u);
  EXPECT_EQ(u.InodesFree, 40u);
  EXPECT_DOUBLE_EQ(u.InodesUsedPercent, 60);
  EXPECT_DOUBLE_EQ(u.InodesFreePercent, 40);
  EXPECT_EQ(u.ReadOnly, 1);

  // A file system that reports no blocks or inodes counts as full, 100 % used, rather than
  // dividing by zero. A flag other than "1", here "x", reads as writable.
  DeviceUsage none = MakeDeviceUsage("d", "/m", "x", FsStats{0, 0, 0, 4096, 0, 0});
  EXPECT_EQ(none.BlocksUsedPercent, 100);
  EXPECT_EQ(none.BlocksFreePercent, 0);
  EXPECT_EQ(none.InodesUsedPercent, 100);
  EXPECT_EQ(none.ReadOnly, 0);
  // Nothing used and nothing available (all reserved): 0 %, not 0/0.
  DeviceUsage reserved = MakeDeviceUsage("d", "/m", "0", FsStats{10, 10, 0, 4096, 5, 5});
  EXPECT_EQ(reserved.BlocksUsedPercent, 0);
  EXPECT_EQ(reserved.BlocksFreePercent, 100);

  auto real = BuildDeviceUsage("root", "/", "0");
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_GT(real->BlocksAll, 0u);
  // The message must name both the call and the mount point, since the caller may be going through
  // many mounts.
  auto missing = BuildDeviceUsage("x", "/nonexistent-mount-point", "0");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("statfs /nonexistent-mount-point"), std::string::npos);
}

TEST(KernelVersion, LayoutByRelease) {
  struct Case {
    const char* release;
    size_t size;
    bool want;
  };
  // The rows pin the boundaries: 14 fields up to 4.17, 18 from 4.18 to 5.4, 20 from 5.5. Minor
  // versions compare as numbers, so 5.10 is later than 5.5. A release without a numeric major and
  // minor accepts no size.
  const Case cases[] = {
      {"3.10.0-1160.el7.x86_64", 14, true},
      {"3.10.0", 18, false},
      {"4.17.9", 14, true},
      {"4.17.9", 18, false},
      {"4.18.0-305.el8", 18, true},
      {"4.18.0-305.el8", 20, false},
      {"4.19", 18, true},
      {"5.4.0-42", 18, true},
      {"5.4.0-42", 20, false},
      {"5.5.0", 20, true},
      {"5.10.0-21-amd64", 20, true},
      {"5.10.0-21-amd64", 18, false},
      {"6.1.0", 20, true},
      {"6.18.44-fc", 20, true},
      {"", 20, false},
      {"5", 20, false},
      {"x.10", 20, false},
      {"5.y", 20, false},
  };
  testing::LogCapture log;
  for (const auto& c : cases) EXPECT_EQ(CheckKernelRelease(c.release, c.size), c.want) << c.release;
  // The message shows the release cut to major and minor: 4.18.0-305.el8 appears as 4.18.
  EXPECT_GE(log.CountAt("ERROR",
                        "[util][KernelVersion][Compare] compare kernel version got false, "
                        "version: 4.18, size: 20"),
            1);
  EXPECT_EQ(
      log.CountAt("ERROR", "[sys][CheckKernelRelease] InValid kernel version: 5, Parse failed"), 1);
  auto bad = GeneKernelVersion("x.10", "x.10");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("parse major version: x.10 failed"), std::string::npos);
  EXPECT_EQ(GeneKernelVersion("", "").error(), "InValid kernel version: ");
}

TEST(DiskStats, ReadsLinesWithReadsInTheKernelsLayout) {
  // A fixed time is passed in so that the TS of each entry can be compared exactly.
  auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto got = ListDiskStats(kHost4 + "/t0/proc", "5.10.0-21-amd64", ts);
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 2u);  // loop0 never completed a read
  const DiskStats& sda = (*got)[0];
  EXPECT_EQ(sda.Major, 8);
  EXPECT_EQ(sda.Minor, 0);
  EXPECT_EQ(sda.Device, "sda");
  EXPECT_EQ(sda.ReadRequests, 1000u);
  EXPECT_EQ(sda.ReadMerged, 10u);
  EXPECT_EQ(sda.ReadSectors, 20000u);
  EXPECT_EQ(sda.MsecRead, 500u);
  EXPECT_EQ(sda.WriteRequests, 2000u);
  EXPECT_EQ(sda.WriteMerged, 20u);
  EXPECT_EQ(sda.WriteSectors, 40000u);
  EXPECT_EQ(sda.MsecWrite, 800u);
  EXPECT_EQ(sda.IosInProgress, 0u);
  EXPECT_EQ(sda.MsecTotal, 1200u);
  EXPECT_EQ(sda.MsecWeightedTotal, 1300u);
  EXPECT_EQ(sda.TS, ts);
  EXPECT_EQ((*got)[1].Device, "sdb");

  // A 4.18 kernel writes 18 fields: the 20-field lines are all rejected and logged.
  testing::LogCapture log;
  // Lines of the wrong width are dropped one by one and the call still succeeds. Two messages
  // match sda and sdb; loop0 adds none.
  auto old = ListDiskStats(kHost4 + "/t0/proc", "4.18.0-305.el8", ts);
  ASSERT_TRUE(old.ok());
  EXPECT_TRUE(old->empty());
  EXPECT_EQ(log.CountAt("ERROR", "compare kernel version got false, version: 4.18, size: 20"), 2);
  // No usable release: nothing is read.
  EXPECT_TRUE(ListDiskStats(kHost4 + "/t0/proc", "", ts)->empty());
}

TEST(DiskStats, BadNumbersFailTheReadingAndShortLinesAreSkipped) {
  // Fourteen fields, the width that 3.10 requires: major, minor, name and eleven counters.
  const std::string good = "8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n";
  EXPECT_EQ(ParseDiskStats(good + "8 1\n\n", "3.10.0", {})->size(), 1u);
  // A device without reads is skipped however its zero is written.
  EXPECT_EQ(ParseDiskStats(good + "7 0 loop1 000 2 3 4 5 6 7 8 9 10 11\n", "3.10.0", {})->size(),
            1u);
  // This line has the right width, so its bad counter fails the whole reading, and the good sda
  // line before it is not returned either.
  auto bad = ParseDiskStats(good + "8 1 sdb 1 2 x 4 5 6 7 8 9 10 11\n", "3.10.0", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("\"x\""), std::string::npos);
  // The device numbers are held to the same rule as the counters: "a" as major is an error, not a
  // skipped line.
  EXPECT_FALSE(ParseDiskStats("a 1 sdb 1 2 3 4 5 6 7 8 9 10 11\n", "3.10.0", {}).ok());
  auto missing = ListDiskStats("/nonexistent-proc", "5.10", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "/nonexistent-proc/diskstats not exists");
}

TEST(RealHost, MountsStatfsAndDiskstatsOnThisMachine) {
  // The pattern "." matches any non-empty type, which lists every well-formed mount; an empty
  // filter would select nothing.
  auto mounts = ListMountPoint("/proc/mounts", Filter({"."}));
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  ASSERT_FALSE(mounts->empty());
  for (const auto& m : *mounts) {
    EXPECT_FALSE(m.Device.empty());
    EXPECT_EQ(m.MountPoint[0], '/');
    EXPECT_TRUE(m.ReadOnly == "0" || m.ReadOnly == "1");
  }
  EXPECT_TRUE(RealStatfs("/").ok());
  std::string release = KernelRelease();
  EXPECT_FALSE(release.empty());
  // The running kernel's own release must be used here, since another one could reject every line
  // for its width. An empty list is accepted, as a machine may have no disk that was read from.
  auto disks = ListDiskStats("/proc", release, std::chrono::system_clock::now());
  ASSERT_TRUE(disks.ok()) << disks.error();
  for (const auto& d : *disks) {
    EXPECT_FALSE(d.Device.empty());
    EXPECT_GT(d.ReadRequests, 0u);
  }
}

}  // namespace
}  // namespace agent::sys
