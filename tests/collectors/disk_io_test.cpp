/*
 * Drives the disk collector with diskstats texts and a manual clock, and checks the rates it
 * computes per device. UpdateDiskStats keeps a newer and an older reading for each stored device,
 * and IOStatsMetrics turns their difference into eight values per selected device. Time matters as
 * much as the counters: a reading in the same whole second as the stored one is ignored, so tests
 * advance the clock before they expect a new reading to count. The last test checks the underlying
 * delta functions alone.
 */
#include "collectors/disk_io.h"

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;
using testing::ValueOf;

class DiskIoTest : public testing::CollectorTest {
 protected:
  DiskIoTest() {
    SetDevices({"^sd"}, {});
    clock.Advance(milliseconds(200));  // readings at .2 and .7 of a second
  }
  void SetDevices(std::vector<std::string> white, std::vector<std::string> black) {
    config.Update([&](GlobalConfig& c) {
      c.Collector.DiskStats.DeviceName.WhiteList = white;
      c.Collector.DiskStats.DeviceName.Blacklist = black;
    });
  }
  // Reads t0, then t1 2.5 s later.
  void TwoReadings() {
    tree.Load("host4/t0");
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
    // The 2.5 s count as 2 whole seconds for the rates, but as 2500 ms for the utilisation.
    clock.Advance(milliseconds(2500));
    tree.Load("host4/t1");
    ASSERT_TRUE(disk.UpdateDiskStats().ok());
  }
  // The kernel release decides which diskstats layout is expected; this one matches the fixtures.
  DiskIoCollector disk{config, gauges, tree.Paths().proc_root, "5.10.0-21-amd64", clock};
};

TEST_F(DiskIoTest, RatesOverTwoAndAHalfSeconds) {
  TwoReadings();
  auto vs = disk.IOStatsMetrics();
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 16u);  // sda and sdb; loop0 is never stored
  const std::vector<std::pair<std::string, double>> sda = {
      {"sys.host.disk.io.read.bytes", 2560000},  // 10 000 sectors / 2 s x 512
      {"sys.host.disk.io.write.bytes", 102400},
      {"sys.host.disk.io.read.requests", 50},
      {"sys.host.disk.io.write.requests", 5},
      {"sys.host.disk.io.await", 1},  // (160+60) / 110 = 2 ms per request, / 2 s
      {"sys.host.disk.io.rrqm.requests", 2},
      {"sys.host.disk.io.wrqm.requests", 3},
      {"sys.host.disk.io.util", 20}};  // 500 ms busy of 2500
  for (size_t i = 0; i < sda.size(); ++i) {
    EXPECT_EQ((*vs)[i]->Metric, sda[i].first);
    EXPECT_EQ((*vs)[i]->Tags, "device=sda");
    EXPECT_EQ((*vs)[i]->Value, sda[i].second) << sda[i].first;
  }
  // Utilisation is capped at 100, in the list and in the gauge.
  EXPECT_EQ(ValueOf(*vs, "sys.host.disk.io.util", "device=sdb"), 100);  // busier than the interval
  // Gauges: request counts not divided; bytes per second; utilisation.
  EXPECT_EQ(disk.gauges.IoReadRequests->Get({"sda"}), 100.0);
  EXPECT_EQ(disk.gauges.IoWriteRequests->Get({"sda"}), 10.0);
  EXPECT_EQ(disk.gauges.IoReadBytes->Get({"sda"}), 2560000.0);
  EXPECT_EQ(disk.gauges.IoWriteBytes->Get({"sda"}), 102400.0);
  EXPECT_EQ(disk.gauges.IoUtil->Get({"sdb"}), 100.0);
  // The exposed name has a capital W, unlike sys.host.disk.io.write.bytes in the list.
  EXPECT_NE(registry.Exposition().find("sys_host_disk_io_Write_bytes{device=\"sda\"} 102400\n"),
            std::string::npos);

  EXPECT_EQ(disk.IODelta("sda", IOReadSectors), 10000u);
  // TS is a delta function like IOReadSectors, but gives the milliseconds between the two
  // readings. A device that is not in the table gives 0.
  EXPECT_EQ(disk.IODelta("sda", TS), 2500u);
  EXPECT_EQ(disk.IODelta("loop0", IOReadSectors), 0u);
  auto table = disk.GetDiskStats();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["sda"][0]->ReadSectors, 30000u);
  EXPECT_EQ(table["sda"][1]->ReadSectors, 20000u);
}

TEST_F(DiskIoTest, DeviceListsSelect) {
  TwoReadings();
  // The lists are consulted when values are asked for, so a change applies to readings already
  // stored. sdb matches both lists, and the blacklist wins.
  SetDevices({"^sd"}, {"b$"});
  auto vs = disk.IOStatsMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(testing::CountTagged(*vs, "device=sdb"), 0u);
  EXPECT_EQ(testing::CountTagged(*vs, "device=sda"), 8u);
  // An empty whitelist selects no device, and the result is then no list rather than an empty one.
  SetDevices({}, {});
  EXPECT_FALSE(disk.IOStatsMetrics().has_value());
}

TEST_F(DiskIoTest, OneReadingOrTheSameSecondGivesNothing) {
  tree.Load("host4/t0");
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  EXPECT_FALSE(disk.IOStatsMetrics().has_value());
  // A second reading within the same whole second changes nothing.
  clock.Advance(milliseconds(700));
  tree.Load("host4/t1");
  // The clock went from .2 to .9 of the same second: the update succeeds but t1 is dropped, so
  // ReadSectors stays at 20000.
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  auto table = disk.GetDiskStats();
  EXPECT_EQ(table["sda"][0]->ReadSectors, 20000u);
  EXPECT_EQ(table["sda"][1], table["sda"][0]);  // a new device starts from its own reading
  // Readings 0.9 s apart in different seconds: a pair, but no whole second to divide by.
  clock.Advance(milliseconds(200));
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  // From .2 to 1.1 the second changes, so the reading is stored; 900 ms make 0 whole seconds, and
  // a rate would need a division by zero.
  EXPECT_EQ(disk.IODelta("sda", TS), 900u);
  EXPECT_FALSE(disk.IOStatsMetrics().has_value());
}

TEST_F(DiskIoTest, AHotPluggedDiskRebuildsTheTable) {
  TwoReadings();
  clock.Advance(milliseconds(1000));
  tree.Write("proc/diskstats",
             "   8       0 sda 1200 14 40000 660 2010 26 40400 860 0 1800 1900 0 0 0 0 0 0\n"
             "   8      32 sdc 10 0 80 3 0 0 0 0 0 3 3 0 0 0 0 0 0\n"
             "   8      48 sdd 10 0 80 3 0 0 0 0 0 3 3 0 0 0 0 0 0\n");  // sdb gone, two new
  // The set of devices differs from the table, so the table is rebuilt: sdb goes, and even sda
  // loses its older reading.
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  auto table = disk.GetDiskStats();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_FALSE(table.count("sdb"));
  // Every device of the reading starts again from it: no values until the next reading.
  EXPECT_EQ(table["sda"][0], table["sda"][1]);
  EXPECT_EQ(table["sdc"][0], table["sdc"][1]);
  EXPECT_FALSE(disk.IOStatsMetrics().has_value());
  clock.Advance(milliseconds(1000));
  ASSERT_TRUE(disk.UpdateDiskStats().ok());
  auto vs = disk.IOStatsMetrics();
  ASSERT_TRUE(vs);
  // The file has not changed since the last reading, yet idle devices still report: 3 devices x 8
  // values.
  EXPECT_EQ(vs->size(), 24u);
}

TEST_F(DiskIoTest, FailuresKeepTheTable) {
  TwoReadings();
  auto before = disk.GetDiskStats();
  // Moves past the stored second, so the unchanged table is due to the failures and not to the
  // same-second rule.
  clock.Advance(milliseconds(1000));
  tree.Remove("proc/diskstats");
  EXPECT_FALSE(disk.UpdateDiskStats().ok());
  // A field that is not a number fails the whole reading, just as the missing file does.
  tree.Write("proc/diskstats", "8 0 sda 1 2 three 4 5 6 7 8 9 10 11 0 0 0 0 0 0\n");
  EXPECT_FALSE(disk.UpdateDiskStats().ok());
  EXPECT_EQ(disk.GetDiskStats(), before);
  EXPECT_EQ(log.CountAt("ERROR", "[func][UpdateDiskStats] collect disk stats failed:"), 2);
  EXPECT_EQ(log.CountAt("ERROR", "diskstats not exists"), 1);
}

TEST_F(DiskIoTest, AKernelWithAnotherLayoutStoresNothing) {
  DiskIoCollector old{config, gauges, tree.Paths().proc_root, "4.18.0-305.el8", clock};
  tree.Load("host4/t0");
  // A layout mismatch is logged but does not fail the update; the table just stays empty.
  ASSERT_TRUE(old.UpdateDiskStats().ok());
  EXPECT_TRUE(old.GetDiskStats().empty());
  EXPECT_EQ(log.CountAt("ERROR",
                        "[util][KernelVersion][Compare] compare kernel version got false, "
                        "version: 4.18, size: 20"),
            2);
}

TEST(DiskDeltas, AwaitAndTimeDeltas) {
  sys::DiskStats p, l;
  p.TS = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  l.TS = p.TS + milliseconds(1999);
  // The newer reading is the first argument; swapping the two gives a negative span, which becomes
  // 0.
  EXPECT_EQ(TS(l, p), 1999u);
  EXPECT_EQ(TS(p, l), 0u);       // clock stepped back: no interval
  EXPECT_EQ(IOAwait(l, p), 0u);  // no requests completed
  l.ReadRequests = 3;
  l.MsecRead = 10;
  // 10 ms over 3 requests is 3: the division is on integers and drops the remainder.
  EXPECT_EQ(IOAwait(l, p), 3u);
}

}  // namespace
}  // namespace agent::collectors
