/*
 * Feeds interface counters to the collector at simulated times and checks the rates it derives.
 * UpdateIfStats takes a reading and NetMetrics reports from a stored pair of readings, so two
 * updates with a clock step between them must come before any values appear. The pairs outlive a
 * failed read and an interface that vanishes, which is why later calls can repeat earlier figures.
 */
#include "collectors/network.h"

#include "collectors/collectors_testing.h"

namespace agent::collectors {
namespace {

using std::chrono::milliseconds;
using testing::ValueOf;

class NetTest : public testing::CollectorTest {
 protected:
  // Reads t0, then t1 `apart` later.
  void TwoReadings(milliseconds apart) {
    // The clock has to move between the two updates, as the time between readings is the divisor
    // of the rates.
    tree.Load("host4/t0");
    ASSERT_TRUE(net.UpdateIfStats().ok());
    clock.Advance(apart);
    tree.Load("host4/t1");
    ASSERT_TRUE(net.UpdateIfStats().ok());
  }
  NetCollector net{config, gauges, tree.Paths().proc_root, tree.Paths().sys_root, clock};
};

TEST_F(NetTest, RatesDropsAndUtilisationOverSixtySeconds) {
  tree.Load("host4/t0");
  ASSERT_TRUE(net.UpdateIfStats().ok());
  EXPECT_FALSE(net.NetMetrics().has_value());  // one reading: no pair yet
  clock.Advance(milliseconds(60000));
  tree.Load("host4/t1");
  ASSERT_TRUE(net.UpdateIfStats().ok());
  auto vs = net.NetMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->size(), 12u + 12u + 10u);  // eth0, lo, and vent0 without utilisation

  const std::vector<std::pair<std::string, double>> eth0 = {
      {"sys.host.net.in.bytes", 12500000},  // 750 000 000 / 60
      {"sys.host.net.out.bytes", 10000},
      {"sys.host.net.in.packets", 0.1},  // 7 / 60
      {"sys.host.net.out.packets", 1},
      {"sys.host.net.in.errors", 0},
      {"sys.host.net.out.errors", 0},
      {"sys.host.net.in.dropped", 3},  // not divided
      {"sys.host.net.out.dropped", 0},
      {"sys.host.net.in.percent", 10},  // 100 x 8 x 750e6 / 1e9 / 60
      {"sys.host.net.out.percent", 0},
      {"sys.host.net.in.dropped.percent", 42},  // 3 x 100 / 7, integer division
      {"sys.host.net.out.dropped.percent", 0}};
  // The search avoids assuming which interface comes first, but the twelve values of eth0 must
  // follow one another in the order above.
  size_t at = 0;
  while (at < vs->size() && (*vs)[at]->Tags != "iface=eth0") ++at;
  // Also catches a missing eth0: the search then ends at the list's size, and the sum exceeds it.
  ASSERT_LE(at + eth0.size(), vs->size());
  for (size_t i = 0; i < eth0.size(); ++i) {
    EXPECT_EQ((*vs)[at + i]->Metric, eth0[i].first);
    EXPECT_EQ((*vs)[at + i]->Tags, "iface=eth0");
    EXPECT_EQ((*vs)[at + i]->Value, eth0[i].second) << eth0[i].first;
  }
  EXPECT_EQ(testing::CountTagged(*vs, "iface=vent0"), 10u);
  EXPECT_EQ(ValueOf(*vs, "sys.host.net.in.bytes", "iface=vent0"), 1000);
  EXPECT_EQ(ValueOf(*vs, "sys.host.net.in.bytes", "iface=lo"), 10);
  EXPECT_EQ(ValueOf(*vs, "sys.host.net.in.percent", "iface=lo"), 0);  // no speed file

  EXPECT_DOUBLE_EQ(*net.gauges.NetInBytes->Get({"eth0"}), 12500000);
  EXPECT_DOUBLE_EQ(*net.gauges.NetInPercent->Get({"eth0"}), 10);
  // 10000 bytes a second on the same 1e9 speed is 100 x 8 x 10000 / 1e9 = 0.008 percent, which the
  // list above shows as 0.
  EXPECT_NEAR(*net.gauges.NetOutPercent->Get({"eth0"}), 0.008, 1e-12);  // unrounded
  EXPECT_EQ(net.gauges.NetInPercent->Get({"vent0"}), 0.0);              // set also for "vent" names

  // NetDelta gives the plain difference between the two readings, and for NetTS the seconds
  // between them.
  EXPECT_EQ(net.NetDelta("eth0", NetInDropped), 3);
  EXPECT_EQ(net.NetDelta("eth0", NetTS), 60);
  EXPECT_EQ(net.NetDelta("idle0", NetInBytes), 0);
  // Not yet divided by the duration: 100 x 8 x 750e6 / 1e9 = 600, and over 60 s that becomes the
  // 10 percent reported above.
  EXPECT_DOUBLE_EQ(net.NetInPercent("eth0"), 600);
  EXPECT_EQ(net.NetOutPercent("nope"), 0);
}

TEST_F(NetTest, DurationIsWholeSecondsAndUnderOneSecondIsSkipped) {
  TwoReadings(milliseconds(59900));
  auto vs = net.NetMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(ValueOf(*vs, "sys.host.net.in.bytes", "iface=vent0"), 1016.9);  // 60000 / 59

  // A new collector starts without readings, so the pair already held by the first one cannot
  // supply values here.
  NetCollector quick{config, gauges, tree.Paths().proc_root, tree.Paths().sys_root, clock};
  tree.Load("host4/t0");
  ASSERT_TRUE(quick.UpdateIfStats().ok());
  clock.Advance(milliseconds(999));
  tree.Load("host4/t1");
  ASSERT_TRUE(quick.UpdateIfStats().ok());
  // 999 ms is zero whole seconds, which leaves no usable divisor, so there is no list even though
  // two readings exist.
  EXPECT_FALSE(quick.NetMetrics().has_value());
}

TEST_F(NetTest, PrefixesFailuresAndVanishedInterfaces) {
  // The collector already exists at this point, so the prefixes must take effect from a later
  // configuration change, not just at construction.
  config.Update([](GlobalConfig& c) {
    c.Collector.IfacePrefix = std::vector<std::string>{"eth", "bond"};
  });
  TwoReadings(milliseconds(60000));
  auto vs = net.NetMetrics();
  ASSERT_TRUE(vs);
  EXPECT_EQ(vs->size(), 12u);  // eth0 only

  // An unreadable file is logged and changes nothing; the stored pairs keep being reported.
  tree.Remove("proc/net/dev");
  EXPECT_FALSE(net.UpdateIfStats().ok());
  EXPECT_EQ(log.CountAt("ERROR", "[funcs][UpdateIfStats] collect iface stats failed: open "), 1);
  auto again = net.NetMetrics();
  ASSERT_TRUE(again);
  EXPECT_EQ(ValueOf(*again, "sys.host.net.in.percent", "iface=eth0"), 10);

  // eth0 disappears from the file: its last interval is still reported.
  clock.Advance(milliseconds(60000));
  // bond0 passes the prefix filter but has only this one reading, so it adds no values and the
  // twelve counted below are all from eth0.
  tree.Write("proc/net/dev", "Inter-|\n face |\n  bond0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  ASSERT_TRUE(net.UpdateIfStats().ok());
  auto later = net.NetMetrics();
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 12u);
  EXPECT_EQ(ValueOf(*later, "sys.host.net.in.percent", "iface=eth0"), 10);
}

}  // namespace
}  // namespace agent::collectors
