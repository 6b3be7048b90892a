#include "collectors/schedule/scheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/task.h"
#include "collectors/host_testing.h"
#include "collectors/schedule/groups.h"

namespace agent::collect {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

MetricValues Values(int n, const std::string& metric) {
  MetricValues out;
  for (int i = 0; i < n; ++i)
    out.push_back(NewTaggedValue(metric, "gauge", "i=" + std::to_string(i), i));
  return out;
}

// Everything queued so far, in order (takes without waiting).
std::vector<MetricValuePtr> Drain(EventLoop& loop, ReceiveQueue& q) {
  std::vector<MetricValuePtr> out;
  Scope s(loop);
  while (q.Size() > 0) {
    s.Spawn([](ReceiveQueue& q, std::vector<MetricValuePtr>& out) -> Task<void> {
      MetricValuePtr v = co_await q.Pop();
      out.push_back(std::move(v));
    }(q, out));
  }
  loop.RunFor(std::chrono::seconds(0));
  return out;
}

// Takes one value without waiting (null when the queue is empty).
MetricValuePtr TakeOne(EventLoop& loop, ReceiveQueue& q) {
  MetricValuePtr out;
  if (q.Size() == 0) return out;
  Scope s(loop);
  s.Spawn([](ReceiveQueue& q, MetricValuePtr& out) -> Task<void> {
    MetricValuePtr v = co_await q.Pop();
    out = std::move(v);
  }(q, out));
  loop.RunFor(std::chrono::seconds(0));
  return out;
}

// Runs a pass to its end; returns how many values it queued.
size_t Pass(EventLoop& loop, const FuncsAndInterval& g, WallTime T, SchedulerDeps& deps) {
  Scope s(loop);
  size_t n = 99;
  s.Spawn([](const FuncsAndInterval& g, WallTime T, SchedulerDeps& deps, size_t& n) -> Task<void> {
    size_t queued = co_await RunPass(g, T, deps);
    n = queued;
  }(g, T, deps, n));
  loop.RunUntil([&] { return s.Active() == 0; }, std::chrono::hours(1));
  return n;
}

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
  using C = CollectorId;
  for (C id : {C::CpuMetrics, C::MemMetrics, C::LoadAvgMetrics, C::DfMetrics, C::IOStatsMetrics,
               C::NetMetrics, C::ProcessStatus, C::PortMetrics})
    funcs.Set(id, {.fn = [] { return CollectorResult(MetricValues{}); }});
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
  EXPECT_EQ(GroupTable()[0].collectors,
            (std::vector<CollectorId>{C::PortMetrics, C::ProcessMetricsSafe, C::ProcessStatus}));
}

TEST(BuildMappers, EveryCollectorInOneGroupUnderItsName) {
  // With every function set, the groups hold every collector once, under the names the log
  // lines show.
  CollectorCatalog funcs;
  for (size_t i = 0; i < kCollectorCount; ++i) {
    const auto id = static_cast<CollectorId>(i);
    EXPECT_EQ(funcs[id].id, id);
    EXPECT_FALSE(funcs[id].entry) << CollectorName(id);
    funcs.Set(id, {.async = []() -> Task<CollectorResult> { co_return MetricValues{}; }});
  }
  const std::vector<std::vector<std::string>> want = {
      {"agent/funcs.PortMetrics", "agent/funcs.ProcessMetricsSafe", "agent/funcs.ProcessStatus"},
      {"agent/funcs.IOStatsMetrics"},
      {"agent/funcs.Top", "agent/funcs.SocketStatSummaryMetrics"},
      {"agent/funcs.LoadAvgMetrics"},
      {"agent/funcs.MemMetrics"},
      {"agent/funcs.CpuMetrics"},
      {"agent/funcs.NetMetrics"},
      {"agent/funcs.DfMetrics"},
      {"agent/funcs.AgentMetrics"},
      {"agent/funcs.ProcessPercent"},
      {"agent/funcs.AgentAddrResolution"},
      {"agent/funcs.AgentRetry"},
      {"agent/funcs.FilledDataMetrics"},
      {"agent/funcs.KernelLog"},
      {"agent/funcs.OpenFileNum"}};
  auto groups = BuildMappers(GlobalConfig{}, funcs);
  ASSERT_EQ(groups.size(), want.size());
  std::vector<int> seen(kCollectorCount, 0);
  for (size_t i = 0; i < groups.size(); ++i) {
    std::vector<std::string> names;
    for (const auto& f : groups[i].Fs) {
      names.push_back(GetFunctionName(f));
      EXPECT_TRUE(f.async && !f.fn) << names.back();
    }
    EXPECT_EQ(names, want[i]) << "group " << i + 1;
    for (CollectorId id : GroupTable()[i].collectors) ++seen[static_cast<size_t>(id)];
  }
  for (size_t i = 0; i < kCollectorCount; ++i)
    EXPECT_EQ(seen[i], 1) << CollectorName(static_cast<CollectorId>(i));
  // A function set again replaces the first one.
  funcs.Set(CollectorId::Top, {.fn = [] { return CollectorResult(MetricValues{}); }});
  EXPECT_TRUE(funcs[CollectorId::Top].entry.fn && !funcs[CollectorId::Top].entry.async);
}

class RunPassTest : public ::testing::Test {
 protected:
  testing::LogCapture log;
  testing::StepClock clock;
  EventLoop loop{clock};
  ConfigHolder config;
  ReceiveQueue queue{loop, 100};
  BuiltInCounters counters;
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
  g.Fs.push_back({"agent/funcs.D", []() -> CollectorResult { throw std::runtime_error("boom"); }});
  g.Fs.push_back({"agent/funcs.E", [&] {
                    clock.Advance(milliseconds(1000));
                    return CollectorResult(Values(2, "e"));
                  }});

  auto T = clock.Now();
  EXPECT_EQ(Pass(loop, g, T, deps), 5u);
  auto vs = Drain(loop, queue);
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
  EXPECT_EQ(counters.BuiltInProcessNum, 5);
  EXPECT_EQ(counters.BuiltInCurrentLatency, 3500);
  EXPECT_EQ(counters.BuiltInMaxLatency, 3500);
  EXPECT_EQ(counters.LastUploadTime, 1609459203);  // when the values were queued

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
  EXPECT_EQ(Pass(loop, quiet, clock.Now(), deps), 0u);
  EXPECT_EQ(counters.BuiltInCurrentLatency, 40);
  EXPECT_EQ(counters.BuiltInMaxLatency, 3500);
  EXPECT_EQ(counters.LastUploadTime, 1609459203);
  FuncsAndInterval one;
  one.Interval = 10;
  one.Fs.push_back({"agent/funcs.O", [] { return CollectorResult(Values(1, "o")); }});
  EXPECT_EQ(Pass(loop, one, clock.Now(), deps), 1u);
  auto next = Drain(loop, queue);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0]->Endpoint, "127.0.0.9");
  EXPECT_EQ(next[0]->Frequency, 10);
  EXPECT_EQ(counters.BuiltInProcessNum, 6);
}

TEST_F(RunPassTest, AFullQueueWaitsAndACloseHandsOverWhatWaits) {
  ReceiveQueue small{loop, 2};
  SchedulerDeps d{config, small, counters, clock};
  FuncsAndInterval g;
  g.Interval = 1;
  g.Fs.push_back({"agent/funcs.A", [] { return CollectorResult(Values(4, "a")); }});
  Scope s(loop);
  size_t queued = 99;
  s.Spawn([](const FuncsAndInterval& g, WallTime T, SchedulerDeps& d, size_t& n) -> Task<void> {
    size_t q = co_await RunPass(g, T, d);
    n = q;
  }(g, clock.Now(), d, queued));
  // Two fit; the pass waits for room. Taking one lets the third in at once.
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Waiting(), 1u);
  EXPECT_EQ(TakeOne(loop, small)->Metric, "a");
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Waiting(), 1u);
  EXPECT_EQ(s.Active(), 1u);
  TakeOne(loop, small);  // the fourth goes in: the pass is done
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Waiting(), 0u);
  EXPECT_EQ(s.Active(), 0u);
  EXPECT_EQ(queued, 4u);
  // A pass that waits when the queue closes hands its values to the closer.
  s.Spawn([](const FuncsAndInterval& g, WallTime T, SchedulerDeps& d, size_t& n) -> Task<void> {
    size_t q = co_await RunPass(g, T, d);
    n = q;
  }(g, clock.Now(), d, queued));
  auto rest = small.Close();
  EXPECT_EQ(rest.size(), 6u);  // two queued before, four of the waiting pass
  loop.RunFor(std::chrono::seconds(0));
  EXPECT_EQ(queued, 0u);
}

// The groups run on the loop one pass at a time: the current latency is the last one stored,
// the maximum the largest of all, whatever order they come in.
TEST(BuiltInCounters, MaximumHoldsTheLargestLatencyStored) {
  BuiltInCounters c;
  int64_t want = 0;
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5000; ++i) {
      const int64_t ms = (i * 7919 + t * 104729) % 100000;
      c.StoreLatency(ms);
      want = std::max(want, ms);
      ASSERT_EQ(c.BuiltInCurrentLatency, ms);
    }
  }
  EXPECT_EQ(c.BuiltInMaxLatency, want);
  c.StoreLatency(1);
  EXPECT_EQ(c.BuiltInCurrentLatency, 1);
  EXPECT_EQ(c.BuiltInMaxLatency, want);
}

TEST(GroupLoop, TicksOnTheIntervalGridAfterItsOffsetAndDropsLateTicks) {
  testing::LogCapture log;
  testing::StepClock clock;
  clock.SetRand([](int64_t) { return 3; });  // the group's random offset
  EventLoop loop{clock};
  ConfigHolder config;
  ReceiveQueue queue{loop, 100};
  BuiltInCounters counters;
  SchedulerDeps deps{config, queue, counters, clock};
  std::vector<double> ticks;
  const MonoTime start = clock.Mono();
  FuncsAndInterval g;
  g.Interval = 10;
  g.Fs.push_back({"agent/funcs.T", [&] {
                    ticks.push_back(std::chrono::duration<double>(clock.Mono() - start).count());
                    if (ticks.size() == 2) clock.Advance(std::chrono::milliseconds(25000));
                    return CollectorResult(Values(1, "t"));
                  }});
  Scope scope(loop);
  GroupLoop group(loop, scope, g, deps);
  group.Start();
  loop.RunFor(std::chrono::seconds(75));
  group.Stop();
  // Offset 3 s plus one interval, then every 10 s. The pass at 23 s took 25 s: one late tick
  // comes at once after it (48 s), the ones in between are dropped, and the grid goes on.
  EXPECT_EQ(ticks, (std::vector<double>{13, 23, 48, 53, 63, 73}));
  auto vs = Drain(loop, queue);
  ASSERT_EQ(vs.size(), 6u);
  EXPECT_EQ(group.Passes(), 6u);
}

}  // namespace
}  // namespace agent::collect
