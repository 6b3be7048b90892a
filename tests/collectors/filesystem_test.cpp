/*
 * Checks how the filesystem collector selects mounts, turns statfs answers into values and copes
 * with a mount that never answers. The mount table comes from the temporary host tree, while the
 * statfs call is injected, so sizes and failures are under the test's control. DfMetrics is a
 * task: the tests await it, and it gives a list, or nothing when no list can be made. The last
 * test adds its own event loop and a pool of one thread to show that a blocked call delays neither
 * the other mounts nor later rounds.
 */
#include "collectors/filesystem.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using testing::ValueOf;

// statfs answers by mount point; unknown points fail like a missing directory.
Result<sys::FsStats> FakeStatfs(const std::string& p) {
  // The order is total, free and available blocks, block size, inodes, free inodes. For / that
  // gives used = (1000 - 300) x 4096 and free = 250 x 4096; the percentages divide by used plus
  // available, 700 + 250 = 950, not by the total.
  static const std::map<std::string, sys::FsStats> answers = {
      {"/", {1000, 300, 250, 4096, 100, 40}},  {"/srv/data", {2000, 1000, 1000, 1024, 50, 50}},
      {"/run", {10, 10, 10, 4096, 30, 29}},    {"/mnt/new", {100, 50, 50, 512, 10, 10}},
      {"/boot/efi", {100, 20, 20, 512, 0, 0}},  // no inodes
      {"/mnt/empty", {0, 0, 0, 4096, 10, 5}},   // no blocks
  };
  auto it = answers.find(p);
  if (it == answers.end()) return Error{"statfs " + p + ": no such file or directory"};
  return it->second;
}

class DfTest : public testing::CollectorTest {
 protected:
  DfTest() {
    tree.Load("host4/t0");
    // The lone parenthesis is not a valid pattern. It is there to show that a bad entry is logged
    // while the other patterns of the list still select.
    SetLists({"ext4", "xfs", "tmpfs", "vfat", "("}, {"skip"});
  }
  void SetLists(std::vector<std::string> fs_white, std::vector<std::string> mp_black) {
    config.Update([&](GlobalConfig& c) {
      c.Collector.FileSys.FileSystem.WhiteList = fs_white;
      c.Collector.FileSys.MountPoint.Blacklist = mp_black;
    });
  }
  DfCollector df{config, gauges, tree.Paths().Mounts(), FakeStatfs, std::chrono::seconds(5)};
};

TEST_F(DfTest, ReportsSelectedMountsWithBlocksAndInodes) {
  auto vs = testing::AwaitTask(df.DfMetrics());
  ASSERT_TRUE(vs);
  // / , /srv/data, /run and /mnt/new give nine values, /boot/efi five (no inodes), /dev/shm
  // fails its statfs, /mnt/empty has no blocks, /mnt/skipme is black-listed.
  EXPECT_EQ(vs->size(), 4 * 9 + 5u);
  const std::string root = "device=/dev/sda1,mount=/";
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.disk.df.used", 700 * 4096},     {"sys.host.disk.df.free", 250 * 4096},
      {"sys.host.disk.df.used.percent", 73.7},  // 700 / 950
      {"sys.host.disk.df.free.percent", 26.3},   {"sys.host.disk.fs.ro", 0},
      {"sys.host.disk.inodes.used", 60},         {"sys.host.disk.inodes.free", 40},
      {"sys.host.disk.inodes.used.percent", 60}, {"sys.host.disk.inodes.free.percent", 40}};
  // The mount / comes first in the list, so its nine values are at indexes 0 to 8.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*vs)[i]->Metric, want[i].first);
    EXPECT_EQ((*vs)[i]->Tags, root);
    EXPECT_EQ((*vs)[i]->Value, want[i].second) << want[i].first;
  }
  EXPECT_EQ(testing::CountTagged(*vs, "device=/dev/sdb1,mount=/srv/data"), 9u);
  EXPECT_EQ(testing::CountTagged(*vs, "device=tmpfs,mount=/run"), 9u);
  // This mount is reported as read-only, unlike / above, which gives 0.
  EXPECT_EQ(ValueOf(*vs, "sys.host.disk.fs.ro", "device=/dev/sdc1,mount=/mnt/new"), 1);
  EXPECT_EQ(testing::CountTagged(*vs, "device=/dev/sde1,mount=/boot/efi"), 5u);
  EXPECT_EQ(ValueOf(*vs, "sys.host.disk.df.used.percent", "device=tmpfs,mount=/run"), 0);
  EXPECT_EQ(log.CountAt("ERROR",
                        "[funcs][DfMetrics] collect disk capacity failed: statfs /dev/shm: "
                        "no such file or directory tmpfs /dev/shm"),
            1);
  // Gauges: the unrounded figures, and only for mounts with inodes.
  EXPECT_DOUBLE_EQ(*df.gauges.DfUsedPercent->Get({"/dev/sda1", "/"}), 700.0 * 100 / 950);
  EXPECT_EQ(df.gauges.DfFree->Get({"/dev/sda1", "/"}), 250.0 * 4096);
  EXPECT_EQ(df.gauges.InodesUsed->Get({"/dev/sda1", "/"}), 60.0);
  // The mount without inodes has its five values in the list but sets no gauge, which leaves four
  // mounts in DfFree.
  EXPECT_FALSE(df.gauges.DfFree->Get({"/dev/sde1", "/boot/efi"}).has_value());
  EXPECT_EQ(df.gauges.DfFree->Size(), 4u);
}

TEST_F(DfTest, InvalidPatternIsLoggedOncePerConfigurationRecord) {
  ASSERT_TRUE(testing::AwaitTask(df.DfMetrics()));
  // The second call uses the same configuration record, so the patterns are not compiled again and
  // the line is not repeated.
  ASSERT_TRUE(testing::AwaitTask(df.DfMetrics()));
  const char* line = "[sys][CheckRegexpList] invalid pattern \"(\" in filesys.fileSystem.whitelist";
  EXPECT_EQ(log.CountAt("ERROR", line), 1);
  // A reload publishes a new record: compiled again, logged again, and the new lists apply.
  SetLists({"xfs", "("}, {});
  auto vs = testing::AwaitTask(df.DfMetrics());
  ASSERT_TRUE(vs);
  EXPECT_EQ(log.CountAt("ERROR", line), 2);
  EXPECT_EQ(vs->size(), 9u);  // only /srv/data (xfs); /mnt/empty has no blocks
}

TEST_F(DfTest, NothingSelectedOrNoMountTableGivesNoList) {
  SetLists({}, {});
  EXPECT_FALSE(testing::AwaitTask(df.DfMetrics()).has_value());
  // A usable whitelist is needed here; with the empty one the result would be missing whatever the
  // mount table held.
  SetLists({"ext4"}, {});
  tree.Remove("proc/mounts");
  EXPECT_FALSE(testing::AwaitTask(df.DfMetrics()).has_value());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][DfMetrics] get disk mount point failed: open "), 1);
}

TEST_F(DfTest, ADeadMountCostsOnePoolThreadNeverTheLoop) {
  // The injected call holds references to these three, so they are declared before the pool and
  // are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hanging = [&](const std::string& p) -> Result<sys::FsStats> {
    if (p == "/srv/data") {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return FakeStatfs(p);
  };
  EventLoop loop;
  // With a single thread, the blocked call takes up the whole pool. The other mounts can be
  // answered only if the pool gives up that thread and goes on with another, which Abandoned
  // counts.
  WorkPool pool(loop, 1, "test-pool");
  DfCollector slow{config, gauges, tree.Paths().Mounts(), hanging, std::chrono::milliseconds(50),
                   &pool};
  auto first = testing::AwaitOn(loop, slow.DfMetrics());
  ASSERT_TRUE(first);
  EXPECT_EQ(testing::CountTagged(*first, "device=/dev/sdb1,mount=/srv/data"), 0u);
  EXPECT_EQ(testing::CountTagged(*first, "device=/dev/sda1,mount=/"), 9u);
  EXPECT_EQ(testing::CountTagged(*first, "device=/dev/sde1,mount=/boot/efi"), 5u);
  EXPECT_EQ(log.CountAt("ERROR", "statfs /srv/data: no answer within 50 ms /dev/sdb1 /srv/data"),
            1);
  // The collector remembers the mount point until its call returns, and this is what makes the
  // next round skip it.
  EXPECT_EQ(slow.Hanging(), std::vector<std::string>{"/srv/data"});
  EXPECT_EQ(pool.Abandoned(), 1);
  // While the call hangs, the point is skipped at once, not asked again.
  auto second = testing::AwaitOn(loop, slow.DfMetrics());
  ASSERT_TRUE(second);
  // The same size means that the other mounts are reported in full again.
  EXPECT_EQ(second->size(), first->size());
  EXPECT_EQ(log.CountAt("ERROR", "statfs /srv/data: an earlier call still hangs"), 1);
  {
    // The flag changes under the mutex, so the waiting thread cannot miss the wake-up between
    // testing it and going to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Once the hung call has returned, the point is asked again.
  bool back = false;
  // The released call returns on its own thread at no fixed moment, so the test polls, with at
  // most 400 pauses of 5 ms, 2 s in all. A round that still finds the call pending just leaves the
  // mount out.
  for (int i = 0; i < 400 && !back; ++i) {
    auto again = testing::AwaitOn(loop, slow.DfMetrics());
    back = again && testing::CountTagged(*again, "device=/dev/sdb1,mount=/srv/data") == 9;
    if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(back);
  EXPECT_TRUE(slow.Hanging().empty());
}

}  // namespace
}  // namespace agent::collectors
