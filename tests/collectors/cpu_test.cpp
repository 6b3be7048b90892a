/*
 * Feeds successive /proc/stat texts to the CPU collector and checks the percentages it derives
 * from the difference between two readings. A test puts a reading into the temporary host tree,
 * has UpdateCpuStat take it into a two-slot history, and then asks CpuMetrics for the list of
 * values. The list carries figures rounded to one decimal, the gauges the unrounded ones. The
 * later tests cover stalled, newly appearing and unreadable counters, where the history decides
 * what can still be reported.
 */
#include "collectors/cpu.h"

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using testing::ValueOf;

class CpuTest : public testing::CollectorTest {
 protected:
  CpuCollector cpu{gauges, tree.Paths().proc_root};
  // An ASSERT in a void helper leaves only the helper, so a failed update is recorded but the
  // calling test runs on.
  void Stat(const std::string& text) {
    tree.Write("proc/stat", text);
    ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  }
};

TEST_F(CpuTest, FourCpuHostGivesFiftyFourValues) {
  tree.Load("host4/t0");
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  // One reading fills one slot of the pair, so there is nothing to subtract from yet.
  EXPECT_FALSE(cpu.CpuPrepared());
  auto first = cpu.CpuMetrics();
  ASSERT_TRUE(first.has_value());  // an empty list, not a failure
  EXPECT_TRUE(first->empty());

  tree.Load("host4/t1");
  ASSERT_TRUE(cpu.UpdateCpuStat().ok());
  EXPECT_TRUE(cpu.CpuPrepared());
  auto vs = cpu.CpuMetrics();
  ASSERT_TRUE(vs.has_value());
  // Ten values for each of cpu, cpu0, cpu1, cpu2 and cpu3 make 50; the four softirq counts bring
  // the list to 54.
  ASSERT_EQ(vs->size(), 54u);

  // cpu0: ten values in their order, all with the tag cpu=cpu0.
  const std::vector<std::pair<std::string, double>> cpu0 = {
      {"sys.host.cpu.usage", 50},  {"sys.host.cpu.iowait", 5},  {"sys.host.cpu.irq", 2.5},
      {"sys.host.cpu.softirq", 5}, {"sys.host.cpu.idle", 50},   {"sys.host.cpu.user", 25},
      {"sys.host.cpu.nice", 0},    {"sys.host.cpu.system", 10}, {"sys.host.cpu.steal", 2.5},
      {"sys.host.cpu.guest", 0}};
  size_t at = 0;
  while (at < vs->size() && (*vs)[at]->Tags != "cpu=cpu0") ++at;
  // The search can run off the end, so this stops the test before the ten indexed reads below
  // could pass the end of the list.
  ASSERT_LE(at + 10, vs->size());
  for (size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*vs)[at + i]->Metric, cpu0[i].first);
    EXPECT_EQ((*vs)[at + i]->Tags, "cpu=cpu0");
    EXPECT_EQ((*vs)[at + i]->Value, cpu0[i].second) << cpu0[i].first;
  }
  // The aggregate line has its values under "cpu=cpu".
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq", "cpu=cpu"), 95);
  // cpu1: iowait went backwards: 0 and a warning; the other values are unaffected.
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.iowait", "cpu=cpu1"), 0);
  // Shares are not capped at 100: the falling iowait counter also shrinks the total by which the
  // other deltas are divided.
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.user", "cpu=cpu1"), 150);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.usage", "cpu=cpu1"), 50);
  EXPECT_EQ(log.CountAt("WARN",
                        "[funcs][cpuIowait] procStatHistory[0].Cpu.Iowait is less than "
                        "procStatHistory[1].Cpu.Iowait"),
            1);
  // cpu2: guest_nice raises the total (200, not 100).
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.user", "cpu=cpu2"), 5);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.usage", "cpu=cpu2"), 65);
  // cpu3 at exactly 50 % softirq counts in higher50 only; the aggregate's 95 counts nowhere.
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq", "cpu=cpu3"), 50);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher50", ""), 1);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher70", ""), 0);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher85", ""), 0);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher90", ""), 0);
  // The counts follow the 50 tagged values, so they sit at indexes 50 to 53.
  EXPECT_EQ((*vs)[50]->Metric, "sys.host.cpu.softirq.higher50");
  EXPECT_EQ((*vs)[53]->Metric, "sys.host.cpu.softirq.higher90");

  EXPECT_EQ(cpu.gauges.CpuSoftIrq->Get({"cpu3"}), 50.0);
  EXPECT_EQ(cpu.gauges.CpuUsage->Get({"cpu"}), 95.0);
  EXPECT_EQ(cpu.gauges.CpuSoftIrq->Size(), 5u);
}

TEST_F(CpuTest, BucketsCountEachCpuIndependentlyAndGaugesKeepUnroundedValues) {
  Stat("cpu  0 0 0 0 0 0 0 0\ncpu0 0 0 0 0 0 0 0 0\ncpu1 0 0 0 0 0 0 0 0\ncpu2 0 0 0 0 0 0 0 0\n");
  // The first reading is all zeros, so these counters are themselves the deltas. The thresholds
  // are inclusive, which is why 70 counts in higher70. The aggregate line moves 1 user and 2 idle
  // ticks, so user is 100 / 3, listed as 33.3.
  Stat(
      "cpu  1 0 0 2 0 0 0 0\n"
      "cpu0 0 0 0 8 0 0 92 0\n"     // softirq 92: all four buckets
      "cpu1 0 0 0 30 0 0 70 0\n"    // 70: higher50 and higher70
      "cpu2 0 0 0 51 0 0 49 0\n");  // 49: none
  auto vs = cpu.CpuMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher50", ""), 2);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher70", ""), 2);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher85", ""), 1);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.softirq.higher90", ""), 1);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.user", "cpu=cpu"), 33.3);
  EXPECT_DOUBLE_EQ(*cpu.gauges.CpuUser->Get({"cpu"}), 100.0 / 3);
  EXPECT_EQ(ValueOf(*vs, "sys.host.cpu.idle", "cpu=cpu"), 66.7);
}

TEST_F(CpuTest, ACpuWhoseCountersStoodStillRepeatsItsLastInterval) {
  Stat("cpu0 100 0 0 100 0 0 0 0\ncpu1 100 0 0 100 0 0 0 0\n");
  // cpu0 moves by 50 user and 50 idle ticks, giving 50 %; cpu1 moves by 10 and 90.
  Stat("cpu0 150 0 0 150 0 0 0 0\ncpu1 110 0 0 190 0 0 0 0\n");
  auto before = cpu.CpuMetrics();
  ASSERT_TRUE(before);
  EXPECT_EQ(ValueOf(*before, "sys.host.cpu.user", "cpu=cpu0"), 50);
  // cpu0 does not move; cpu1 does.
  Stat("cpu0 150 0 0 150 0 0 0 0\ncpu1 140 0 0 260 0 0 0 0\n");
  auto after = cpu.CpuMetrics();
  ASSERT_TRUE(after);
  // The total of cpu0 did not change, so its earlier pair, 100 to 150, stays in place and gives 50
  // again. cpu1 moved by 30 user and 70 idle ticks since the second reading, giving 30.
  EXPECT_EQ(ValueOf(*after, "sys.host.cpu.user", "cpu=cpu0"), 50);
  EXPECT_EQ(ValueOf(*after, "sys.host.cpu.idle", "cpu=cpu0"), 50);
  EXPECT_EQ(ValueOf(*after, "sys.host.cpu.user", "cpu=cpu1"), 30);
  EXPECT_EQ(log.Count("Value nan exist"), 0);
  // The held-back pair is what the history shows.
  auto h = cpu.GetProcStats();
  ASSERT_TRUE(h[0] && h[1]);
  // Slot 0 is the newer reading. Pairs are kept per CPU, so slot 1 mixes readings: cpu0 comes from
  // the first one, cpu1 from the second.
  EXPECT_EQ(h[0]->Cpus.at("cpu0").User, 150u);
  EXPECT_EQ(h[1]->Cpus.at("cpu0").User, 100u);
  EXPECT_EQ(h[1]->Cpus.at("cpu1").User, 110u);
}

// With only two readings there is no earlier interval to fall back on, so the unchanged cpu0 has a
// zero divisor and gets neither list values nor a gauge. The logged total of 10 is the sum of its
// counters, 5 + 5, not the delta.
TEST_F(CpuTest, ZeroTotalDeltaLogsAndSkipsTheCpu) {
  Stat("cpu  10 0 0 10 0 0 0 0\ncpu0 5 0 0 5 0 0 0 0\ncpu1 5 0 0 5 0 0 0 0\n");
  Stat("cpu  20 0 0 10 0 0 0 0\ncpu0 5 0 0 5 0 0 0 0\ncpu1 15 0 0 5 0 0 0 0\n");
  auto vs = cpu.CpuMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->size(), 24u);  // cpu and cpu1, and the four counts
  EXPECT_EQ(testing::CountTagged(*vs, "cpu=cpu0"), 0u);
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][CpuMetrics] Value nan exist. cpu: cpu0, total: 10 "), 1);
  EXPECT_FALSE(cpu.gauges.CpuUsage->Get({"cpu0"}).has_value());
}

TEST_F(CpuTest, ACpuBroughtOnlineWaitsUntilItIsInBothSlots) {
  Stat("cpu0 1 0 0 1 0 0 0 0\n");
  // cpu1 is now in the newer slot only and has nothing to be subtracted from; the third reading
  // puts it in both.
  Stat("cpu0 2 0 0 2 0 0 0 0\ncpu1 1 0 0 1 0 0 0 0\n");
  auto vs = cpu.CpuMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(testing::CountTagged(*vs, "cpu=cpu1"), 0u);
  EXPECT_EQ(testing::CountTagged(*vs, "cpu=cpu0"), 10u);
  Stat("cpu0 3 0 0 3 0 0 0 0\ncpu1 2 0 0 2 0 0 0 0\n");
  vs = cpu.CpuMetrics();
  EXPECT_EQ(testing::CountTagged(*vs, "cpu=cpu1"), 10u);
}

TEST_F(CpuTest, AFailedReadingLeavesTheHistoryAlone) {
  Stat("cpu0 1 0 0 1 0 0 0 0\n");
  Stat("cpu0 2 0 0 3 0 0 0 0\n");
  auto before = cpu.GetProcStats();
  tree.Remove("proc/stat");
  EXPECT_FALSE(cpu.UpdateCpuStat().ok());
  EXPECT_EQ(cpu.GetProcStats(), before);
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][CurrentProcStat] read /proc/stat failed:"), 1);
  // The kept pair still answers: 1 user and 2 idle ticks moved, 3 in total.
  EXPECT_DOUBLE_EQ(cpu.CpuIdleUsagePercent("cpu0"), 100.0 * 2 / 3);
  EXPECT_DOUBLE_EQ(cpu.CpuUserPercent("cpu0"), 100.0 / 3);
}

}  // namespace
}  // namespace agent::collectors
