/*
 * Follows collected values from the group table to the receive queue. BuildMappers combines the
 * configuration with the available collectors into groups, RunPass runs one group's collectors
 * once and stamps and queues what they return, and CollectLoop repeats such passes on the group's
 * interval. Time comes from a stepped clock that the tests and the fake collectors move
 * themselves, so latencies, timestamps and tick times can be compared exactly. Real threads appear
 * only where blocking, stopping or concurrent updates are tested.
 */
#include "collect/scheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "collect/groups.h"
#include "collectors/host_testing.h"

namespace agent::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The values share one metric name and differ in their tag and number, so a test can tell from the
// metric alone which collector a queued value came from.
MetricValues Values(int n, const std::string& metric) {
  MetricValues out;
  for (int i = 0; i < n; ++i)
    out.push_back(NewTaggedValue(metric, "gauge", "i=" + std::to_string(i), i));
  return out;
}

// Stops at the first empty TryPop instead of waiting, and leaves the queue empty, so the next call
// returns only what a later pass has queued.
std::vector<MetricValuePtr> Drain(ReceiveQueue& q) {
  std::vector<MetricValuePtr> out;
  while (auto v = q.TryPop()) out.push_back(std::move(*v));
  return out;
}

// An interval of zero or below falls back to 60: the memory group with -3 and the CPU group with 0
// both get it, while 5, 7, 11 and 13 are taken as they are.
TEST(BuildMappers, FifteenGroupsWithIntervalsAndFallbacks) {
  GlobalConfig cfg;
  cfg.Transfer.Interval = 0;
  cfg.Interval.Cpu = 0;
  cfg.Interval.DiskIo = 5;
  cfg.Interval.Load = 7;
  cfg.Interval.Mem = -3;
  cfg.Interval.Net = 11;
  cfg.Interval.Agent = 13;
  CollectorCatalog funcs;
  // Only some of the collectors named in the table are supplied. A missing one is left out of its
  // group: the first row lists PortMetrics, ProcessMetricsSafe and ProcessStatus, and two names
  // remain. A group that ends up empty still keeps its place, so the count stays at 15.
  for (const char* n : {"CpuMetrics", "MemMetrics", "LoadAvgMetrics", "DfMetrics", "IOStatsMetrics",
                        "NetMetrics", "ProcessStatus", "PortMetrics"})
    funcs[n] = [] { return CollectorResult(MetricValues{}); };
  auto groups = BuildMappers(cfg, funcs);
  ASSERT_EQ(groups.size(), 15u);
  const int64_t want_interval[15] = {60, 5, 60, 7, 60, 60, 11, 60, 13, 60, 60, 60, 60, 60, 60};
  const std::vector<std::vector<std::string>> want_names = {
      {"agent/funcs.PortMetrics", "agent/funcs.ProcessStatus"},  // in table order
      {"agent/funcs.IOStatsMetrics"},
      {},
      {"agent/funcs.LoadAvgMetrics"},
      {"agent/funcs.MemMetrics"},
      {"agent/funcs.CpuMetrics"},
      {"agent/funcs.NetMetrics"},
      {"agent/funcs.DfMetrics"},
      {},
      {},
      {},
      {},
      {},
      {},
      {}};
  for (size_t i = 0; i < 15; ++i) {
    EXPECT_EQ(groups[i].Interval, want_interval[i]) << "group " << i + 1;
    std::vector<std::string> names;
    for (const auto& f : groups[i].Fs) names.push_back(GetFunctionName(f));
    EXPECT_EQ(names, want_names[i]) << "group " << i + 1;
  }
  // Every collector the agent knows is named once in the table.
  std::vector<std::string_view> all;
  for (const auto& row : GroupTable())
    all.insert(all.end(), row.collectors.begin(), row.collectors.end());
  EXPECT_EQ(all.size(), 18u);
  EXPECT_EQ(GroupTable()[0].collectors,
            (std::vector<std::string_view>{"PortMetrics", "ProcessMetricsSafe", "ProcessStatus"}));
}

class RunPassTest : public ::testing::Test {
 protected:
  testing::LogCapture log;
  testing::StepClock clock;
  ConfigHolder config;
  ReceiveQueue queue{100};
  BuiltInCounters counters;
  // Built from the members declared above it, so it has to stay below them.
  SchedulerDeps deps{config, queue, counters, clock};
};

TEST_F(RunPassTest, StampsOneTickTimeCountsAndLogsEmptyAndMissingLists) {
  config.Update([](GlobalConfig& c) { c.Ip = "127.0.0.2"; });
  FuncsAndInterval g;
  g.Interval = 30;
  g.Fs.push_back({"agent/funcs.A", [&] {
                    clock.Advance(milliseconds(2500));  // a slow collector
                    return CollectorResult(Values(3, "a"));
                  }});
  g.Fs.push_back({"agent/funcs.B", [] { return CollectorResult(MetricValues{}); }});
  g.Fs.push_back({"agent/funcs.C", [] { return CollectorResult(); }});
  // A collector that throws is reported like one that returns no list, along with its message, and
  // the collectors after it still run.
  g.Fs.push_back({"agent/funcs.D", []() -> CollectorResult { throw std::runtime_error("boom"); }});
  g.Fs.push_back({"agent/funcs.E", [&] {
                    clock.Advance(milliseconds(1000));
                    return CollectorResult(Values(2, "e"));
                  }});

  // Taken before the pass, because the collectors move the clock. The values must carry this time
  // even though the last ones are produced 3.5 seconds later.
  auto T = clock.Now();
  EXPECT_EQ(RunPass(g, T, deps, {}), 5u);
  auto vs = Drain(queue);
  ASSERT_EQ(vs.size(), 5u);
  const std::vector<std::string> order = {"a", "a", "a", "e", "e"};
  for (size_t i = 0; i < vs.size(); ++i) {
    EXPECT_EQ(vs[i]->Metric, order[i]);
    EXPECT_EQ(vs[i]->Endpoint, "127.0.0.2");
    EXPECT_EQ(vs[i]->Timestamp, 1609459200);  // the tick time, not when the collector ran
    EXPECT_EQ(vs[i]->Frequency, 30);
  }
  EXPECT_EQ(log.CountAt("INFO", "[cron][collect] items length is 0, func name: agent/funcs.B"), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[cron][collect] items is nil, func name: agent/funcs.C"), 1);
  EXPECT_EQ(log.CountAt("ERROR", "[cron][collect] items is nil, func name: agent/funcs.D"), 1);
  EXPECT_EQ(log.Count("boom"), 1);
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 5);
  // The latency covers the whole pass: 2500 ms from the first collector plus 1000 ms from the
  // last.
  EXPECT_EQ(counters.BuiltInCurrentLatency.load(), 3500);
  EXPECT_EQ(counters.BuiltInMaxLatency.load(), 3500);
  EXPECT_EQ(counters.LastUploadTime.load(), 1609459203);  // when the values were queued

  // The next pass: a new address shows at once; a shorter pass keeps the maximum; a pass
  // without values leaves the upload time alone.
  config.Update([](GlobalConfig& c) { c.Ip = "127.0.0.9"; });
  FuncsAndInterval quiet;
  quiet.Interval = 30;
  quiet.Fs.push_back({"agent/funcs.Q", [&] {
                        clock.Advance(milliseconds(40));
                        return CollectorResult(MetricValues{});
                      }});
  clock.Advance(seconds(30));
  EXPECT_EQ(RunPass(quiet, clock.Now(), deps, {}), 0u);
  EXPECT_EQ(counters.BuiltInCurrentLatency.load(), 40);
  EXPECT_EQ(counters.BuiltInMaxLatency.load(), 3500);
  // The clock now stands 33.54 seconds after its start, so an update here would have shown as
  // 1609459233.
  EXPECT_EQ(counters.LastUploadTime.load(), 1609459203);
  FuncsAndInterval one;
  one.Interval = 10;
  one.Fs.push_back({"agent/funcs.O", [] { return CollectorResult(Values(1, "o")); }});
  EXPECT_EQ(RunPass(one, clock.Now(), deps, {}), 1u);
  auto next = Drain(queue);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]->Endpoint, "127.0.0.9");
  EXPECT_EQ(next[0]->Frequency, 10);
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 6);
}

// Four values meet a queue with room for two. The main thread frees one place, the third value
// goes in, and the pass waits with the fourth until the stop ends it, so it reports 3.
TEST_F(RunPassTest, AFullQueueWaitsAndAStopEndsTheWait) {
  ReceiveQueue small{2};
  SchedulerDeps d{config, small, counters, clock};
  FuncsAndInterval g;
  g.Interval = 1;
  g.Fs.push_back({"agent/funcs.A", [] { return CollectorResult(Values(4, "a")); }});
  std::stop_source stop;
  // No pass over four values can return 99, so the final check cannot succeed on the initial
  // value.
  size_t queued = 99;
  std::thread t([&] { queued = RunPass(g, clock.Now(), d, stop.get_token()); });
  // Two fit; the pass waits for room. Taking one lets the third in.
  for (int i = 0; i < 200 && small.Size() < 2; ++i) std::this_thread::sleep_for(milliseconds(1));
  ASSERT_TRUE(small.Pop().has_value());
  // After the pop the size drops to 1 until the pass refills it. Stopping before that could end
  // the pass with only two values queued.
  for (int i = 0; i < 200 && small.Size() < 2; ++i) std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(small.Size(), 2u);
  stop.request_stop();
  t.join();
  EXPECT_EQ(queued, 3u);
}

// Four threads store latencies that jump up and down, 0, 7919, and so on to 95028 and then 2947,
// so larger and smaller values compete. Updating the maximum must be atomic as a whole: with a
// separate read and write, one thread could overwrite another's larger value. The expected result
// comes from the same formula on a single thread.
TEST(BuiltInCounters, MaximumHoldsTheLargestLatencyFromAnyThread) {
  BuiltInCounters c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) c.StoreLatency((i * 7919 + t * 104729) % 100000);
    });
  }
  for (auto& t : ts) t.join();
  int64_t want = 0;
  for (int t = 0; t < 4; ++t)
    for (int i = 0; i < 5000; ++i) want = std::max<int64_t>(want, (i * 7919 + t * 104729) % 100000);
  EXPECT_EQ(c.BuiltInMaxLatency.load(), want);
}

TEST(CollectLoop, TicksOnTheIntervalGridAndDropsLateTicks) {
  testing::LogCapture log;
  testing::StepClock clock(5);  // offset pause + four more pauses, then it waits for the stop
  ConfigHolder config;
  ReceiveQueue queue{100};
  BuiltInCounters counters;
  SchedulerDeps deps{config, queue, counters, clock};
  std::vector<std::chrono::system_clock::time_point> ticks;
  FuncsAndInterval g;
  g.Interval = 10;
  g.Fs.push_back({"agent/funcs.T", [&] {
                    ticks.push_back(clock.Now());
                    // The second pass ends 45 seconds after the offset, with the ticks at 30 and
                    // 40 already past.
                    if (ticks.size() == 2) clock.Advance(milliseconds(25000));  // 2.5 intervals
                    return CollectorResult(Values(1, "t"));
                  }});
  std::stop_source stop;
  std::thread loop([&] { CollectLoop(g, deps, stop.get_token()); });
  ASSERT_TRUE(clock.WaitBlocked(1));
  stop.request_stop();
  // The collector fills ticks on the loop's thread, so the vector is read only after the join.
  loop.join();

  auto sleeps = clock.Sleeps();
  // Five pauses lead to five ticks: the offset, 10 and 10 seconds, none before the late tick, then
  // 5 seconds back to the grid and 10 more.
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_GE(sleeps[0], milliseconds(0));  // the random offset: whole seconds below the interval
  EXPECT_LE(sleeps[0], milliseconds(9000));
  EXPECT_EQ(sleeps[0].count() % 1000, 0);
  ASSERT_EQ(ticks.size(), 5u);
  auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1609459200)) + sleeps[0];
  EXPECT_EQ(ticks[0], start + seconds(10));
  EXPECT_EQ(ticks[1], start + seconds(20));
  EXPECT_EQ(ticks[2], start + seconds(45));  // the late tick, at once after the long pass
  EXPECT_EQ(ticks[3], start + seconds(50));  // back on the grid; the tick at 40 s was dropped
  EXPECT_EQ(ticks[4], start + seconds(60));
  auto vs = Drain(queue);
  ASSERT_EQ(vs.size(), 5u);
  // A late pass is stamped with the time it really runs, 45 seconds after the offset, not with the
  // tick it missed at 30.
  EXPECT_EQ(vs[2]->Timestamp, std::chrono::floor<seconds>(ticks[2].time_since_epoch()).count());
}

}  // namespace
}  // namespace agent::collect
