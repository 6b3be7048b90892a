/*
 * Runs the memory and load-average collectors on small proc files and compares the returned lists
 * with exact figures, and in places the gauges and the log too. The list and the gauges are
 * checked separately because load averages are rounded in the list but not in the gauges. The
 * files are read again on each call, so one collector can take a whole series of inputs within a
 * test.
 */
#include "collectors/memory_load.h"

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using testing::ValueOf;

class MemLoadTest : public testing::CollectorTest {
 protected:
  // Takes its proc root from the base fixture's tree, so the files a test writes under "proc/" are
  // the ones it reads.
  MemLoadCollector c{gauges, tree.Paths().proc_root};
};

TEST_F(MemLoadTest, MemoryValuesInOrderAndGaugesRegisteredAfterFirstSuccess) {
  // No file yet: a failure, logged, and the gauges stay out of the registry.
  EXPECT_FALSE(c.MemMetrics().has_value());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][MemMetrics] get memory info failed: open "), 1);
  EXPECT_FALSE(registry.IsRegistered("sys_host_memory_used"));

  tree.Load("host4/t0");
  auto vs = c.MemMetrics();
  ASSERT_TRUE(vs);
  // The figures add up to a total of 3000000, so 1000000 free is 33.3 percent and 2000000 used is
  // 66.7. Order matters, as the loop below compares by position.
  const std::vector<std::pair<std::string, double>> want = {
      {"sys.host.memory.used", 2000000},        {"sys.host.memory.free", 1000000},
      {"sys.host.memory.swap.used", 0},         {"sys.host.memory.swap.free", 0},
      {"sys.host.memory.free.percent", 33.3},   {"sys.host.memory.used.percent", 66.7},
      {"sys.host.memory.swap.free.percent", 0}, {"sys.host.memory.swap.used.percent", 0}};
  // Stops the test on a length mismatch, since the loop indexes both lists with one counter.
  ASSERT_EQ(vs->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*vs)[i]->Metric, want[i].first);
    EXPECT_EQ((*vs)[i]->Value, want[i].second) << want[i].first;
    EXPECT_EQ((*vs)[i]->Tags, "");
    EXPECT_EQ((*vs)[i]->MetricType, "gauge");
  }
  EXPECT_TRUE(registry.IsRegistered("sys_host_memory_used"));
  EXPECT_TRUE(registry.IsRegistered("sys_host_memory_free_percent"));
  EXPECT_EQ(c.gauges.MemUsed->Value(), 2000000);
  EXPECT_EQ(c.gauges.MemFreePercent->Value(), 33.3);  // percentages: one decimal
  EXPECT_EQ(c.gauges.MemUsedPercent->Value(), 66.7);
  ASSERT_TRUE(c.MemMetrics());  // a second run registers nothing twice
  EXPECT_EQ(log.Count("duplicate"), 0);
}

TEST_F(MemLoadTest, FreeMemoryFallsBackWithoutMemAvailableAndSwapPercentages) {
  struct Case {
    std::string text;
    double free, used, swap_used_pct;
  };
  // In the first case free is 100 + 50 + 150 = 300, used is 1000 - 300 = 700, and swap used is
  // (400 - 100) / 400 = 75 percent. Without swap lines the swap percentage is 0. In the third case
  // MemAvailable wins over the much smaller MemFree.
  const Case cases[] = {
      // No MemAvailable line: MemFree + Buffers + Cached.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 150 kB\n"
       "SwapTotal: 400 kB\nSwapFree: 100 kB\n",
       300, 700, 75},
      // MemAvailable 0 counts as missing.
      {"MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 0 kB\nBuffers: 50 kB\nCached: 150 kB\n",
       300, 700, 0},
      {"MemTotal: 1000 kB\nMemAvailable: 900 kB\nMemFree: 1 kB\n", 900, 100, 0},
      // A broken file with more free than total: used 0, percentages from the figures.
      {"MemTotal: 100 kB\nMemAvailable: 200 kB\n", 200, 0, 0},
  };
  for (const auto& cs : cases) {
    tree.Write("proc/meminfo", cs.text);
    auto vs = c.MemMetrics();
    ASSERT_TRUE(vs);
    EXPECT_EQ(ValueOf(*vs, "sys.host.memory.free", ""), cs.free) << cs.text;
    EXPECT_EQ(ValueOf(*vs, "sys.host.memory.used", ""), cs.used) << cs.text;
    EXPECT_EQ(ValueOf(*vs, "sys.host.memory.swap.used.percent", ""), cs.swap_used_pct) << cs.text;
  }
  // A total of zero still counts as a successful reading, with both percentages 0 instead of the
  // result of a division by zero.
  tree.Write("proc/meminfo", "MemTotal: 0 kB\n");
  auto zero = c.MemMetrics();
  ASSERT_TRUE(zero);
  EXPECT_EQ(ValueOf(*zero, "sys.host.memory.free.percent", ""), 0);
  EXPECT_EQ(ValueOf(*zero, "sys.host.memory.used.percent", ""), 0);
}

TEST_F(MemLoadTest, LoadAverages) {
  tree.Load("host4/t0");
  auto vs = c.LoadAvgMetrics();
  ASSERT_TRUE(vs);
  ASSERT_EQ(vs->size(), 3u);
  EXPECT_EQ((*vs)[0]->Metric, "sys.host.loadavg1min");
  EXPECT_EQ((*vs)[0]->Value, 0.5);  // 0.52 rounded to one decimal
  EXPECT_EQ((*vs)[1]->Metric, "sys.host.loadavg5min");
  EXPECT_EQ((*vs)[1]->Value, 0.6);
  EXPECT_EQ((*vs)[2]->Metric, "sys.host.loadavg15min");
  EXPECT_EQ(c.gauges.LoadAvg1Min->Value(), 0.52);  // the gauge keeps the reading
  EXPECT_EQ(c.gauges.LoadAvg15Min->Value(), 0.59);

  // One bad field fails the whole reading; the two averages that do parse are not returned on
  // their own.
  tree.Write("proc/loadavg", "0.52 abc 0.59 1/467 12345\n");
  EXPECT_FALSE(c.LoadAvgMetrics().has_value());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][LoadAvgMetrics] get loadavg failed:"), 1);
  EXPECT_EQ(c.gauges.LoadAvg1Min->Value(), 0.52);
}

}  // namespace
}  // namespace agent::collectors
