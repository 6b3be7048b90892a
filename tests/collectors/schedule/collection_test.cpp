#include "collectors/schedule/collection.h"

#include <gtest/gtest.h>

#include <map>

#include "collectors/host_testing.h"

namespace agent::collect {
namespace {

using std::chrono::seconds;

// Drains the queue without waiting.
std::vector<MetricValuePtr> Drain(ReceiveQueue& q) {
  std::vector<MetricValuePtr> out = q.Close();
  return out;
}

class CollectionTest : public ::testing::Test {
 protected:
  collectors::HostOptions Options() {
    collectors::HostOptions o;
    o.paths = tree.Paths();
    o.kernel_release = "5.10.0-21-amd64";
    o.env = &env;
    return o;
  }
  testing::LogCapture log;
  testing::HostTree tree;
  metrics::Registry registry;
  BuiltInCounters counters;
  ConfigHolder config;
  SimEnv env;
  EventLoop loop{env};
  ReceiveQueue queue{loop, 10000};
};

TEST_F(CollectionTest, DisabledTransferStartsNoGroupButTheSamplersRun) {
  config.Update([](GlobalConfig& c) {
    c.Transfer.Enabled = false;
    c.Transfer.Interval = 60;
    c.Interval.Net = 30;
    c.Interval.Agent = 20;
  });
  tree.Load("host4/t0");
  Collection col(loop, config, queue, registry, counters, Options());
  int agent_calls = 0;
  col.SetSampler(Sampler::AgentProcess, [&] { ++agent_calls; });
  col.BuildMappers();
  col.InitDataHistory();
  col.Collect();
  loop.RunFor(seconds(200));
  EXPECT_EQ(log.CountAt("WARN", "[cron][Collect] transfer is disable"), 1);
  EXPECT_FALSE(col.Collecting());
  EXPECT_EQ(agent_calls, 11) << "at once, then every 20 s";
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(counters.BuiltInProcessNum, 0);
  col.Stop();
  const size_t entries = loop.TimerCount();
  loop.RunFor(seconds(100));
  EXPECT_EQ(agent_calls, 11) << "stopped";
  EXPECT_EQ(entries, 0u);
}

TEST_F(CollectionTest, SamplersPauseOnTheirKeysAndWriteFallbacksBack) {
  config.Update([](GlobalConfig& c) {
    c.Interval.Net = 0;
    c.Interval.Agent = -1;
    c.Transfer.Interval = 0;
  });
  tree.Load("host4/t0");
  Collection col(loop, config, queue, registry, counters, Options());
  std::vector<double> agent_at, common_at;
  const MonoTime t0 = env.Mono();
  auto since = [&] { return std::chrono::duration<double>(env.Mono() - t0).count(); };
  col.SetSampler(Sampler::AgentProcess, [&] { agent_at.push_back(since()); });
  col.SetSampler(Sampler::CommonProcess, [&] {
    common_at.push_back(since());
    // A reload between two passes changes the next pause.
    if (common_at.size() == 2) config.Update([](GlobalConfig& c) { c.Transfer.Interval = 10; });
  });
  col.InitDataHistory();
  loop.RunFor(seconds(45));
  col.Stop();

  ConfigPtr cfg = config.Get();
  EXPECT_EQ(cfg->Interval.Net, 60);
  EXPECT_EQ(cfg->Interval.Agent, 10);
  EXPECT_EQ(cfg->Transfer.Interval, 10);  // 60 written back, then the reload's 10
  // Agent process: at once, then every 10 s.
  EXPECT_EQ(agent_at, (std::vector<double>{0, 10, 20, 30, 40}));
  // Common processes: at once, half of 60 later, then half of the reloaded 10.
  EXPECT_EQ(common_at, (std::vector<double>{0, 30, 35, 40, 45}));
  // The CPU and disk sampler read the fixture twice or more.
  EXPECT_TRUE(col.GetProcStats()[1].has_value());
  EXPECT_EQ(col.GetDiskStats().size(), 2u);
}

TEST_F(CollectionTest, ATransferIntervalOfOneSecondStillPauses) {
  config.Update([](GlobalConfig& c) {
    c.Transfer.Interval = 1;
    c.Interval.Net = 60;
    c.Interval.Agent = 10;
  });
  tree.Load("host4/t0");
  Collection col(loop, config, queue, registry, counters, Options());
  int common = 0;
  col.SetSampler(Sampler::CommonProcess, [&] { ++common; });
  col.InitDataHistory();
  loop.RunFor(seconds(10));
  col.Stop();
  EXPECT_EQ(common, 11) << "once a second, not in a busy loop";
}

// A sampler that is a task: its pause starts when the task has ended, and Stop ends it.
TEST_F(CollectionTest, ATaskSamplerPausesAfterItsPassHasEnded) {
  config.Update([](GlobalConfig& c) {
    c.Interval.Agent = 10;
    c.Transfer.Interval = 60;
  });
  tree.Load("host4/t0");
  Collection col(loop, config, queue, registry, counters, Options());
  Scope work(loop);
  std::vector<double> started, ended;
  const MonoTime t0 = env.Mono();
  auto since = [&] { return std::chrono::duration<double>(env.Mono() - t0).count(); };
  auto pass = [&]() -> Task<void> {
    started.push_back(since());
    bool elapsed = co_await work.Sleep(seconds(3));
    if (elapsed) ended.push_back(since());
  };
  col.SetSampler(Sampler::AgentProcess, pass);
  col.InitDataHistory();
  loop.RunFor(seconds(40));
  EXPECT_EQ(started, (std::vector<double>{0, 13, 26, 39}));
  EXPECT_EQ(ended, (std::vector<double>{3, 16, 29}));
  col.Stop();
  work.Stop();  // the pass under way ends early; no further pass
  loop.RunFor(seconds(30));
  EXPECT_EQ(started.size(), 4u);
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_EQ(col.RunningTasks(), 0u);
}

TEST_F(CollectionTest, GroupsPutStampedValuesIntoTheQueueOnTheirIntervals) {
  config.Update([](GlobalConfig& c) {
    c.Ip = "127.0.0.2";
    c.Transfer.Enabled = true;
    c.Transfer.Interval = 60;
    c.Interval.Cpu = 10;
    c.Interval.Mem = 20;
    c.Interval.Load = 30;
    c.Interval.DiskIo = 10;
    c.Interval.Net = 60;
    c.Interval.Agent = 10;
  });
  env.SetRand([](int64_t) { return 0; });  // no spreading: every group ticks one interval in
  Collection col(loop, config, queue, registry, counters, Options());
  // CPU history from the fixture's two readings; no disk, network or mount selection.
  tree.Load("host4/t0");
  ASSERT_TRUE(col.Host().cpu.UpdateCpuStat().ok());
  tree.Load("host4/t1");
  ASSERT_TRUE(col.Host().cpu.UpdateCpuStat().ok());
  int extra = 0;
  col.AddCollector(CollectorId::OpenFileNum, {.fn = [&] {
                     ++extra;
                     return CollectorResult(MetricValues{});
                   }});
  col.BuildMappers();
  ASSERT_EQ(col.Mappers().size(), 15u);
  col.Collect();
  // After one second the groups start; CPU ticks at 10, 20, 30 and 40 s, memory at 20 and 40,
  // load at 30, the transfer-interval groups at 60 (not yet).
  loop.RunFor(seconds(41) + std::chrono::milliseconds(500));
  EXPECT_TRUE(col.Collecting());
  col.Stop();

  std::map<std::string, int> by_metric;
  std::map<std::string, int64_t> freq;
  size_t total = 0;
  for (const auto& v : Drain(queue)) {
    ++total;
    by_metric[v->Metric]++;
    freq[v->Metric] = v->Frequency;
    EXPECT_EQ(v->Endpoint, "127.0.0.2");
    EXPECT_GT(v->Timestamp, 1609459200);
  }
  const int cpu_passes = by_metric["sys.host.cpu.softirq.higher50"];
  EXPECT_EQ(cpu_passes, 4);
  EXPECT_EQ(by_metric["sys.host.memory.used"], 2);
  EXPECT_EQ(by_metric["sys.host.loadavg1min"], 1);
  EXPECT_EQ(by_metric["sys.host.cpu.usage"], 5 * cpu_passes);  // five CPU lines per pass
  EXPECT_EQ(total, 54u * 4 + 8u * 2 + 3u * 1);
  EXPECT_EQ(freq["sys.host.cpu.usage"], 10);
  EXPECT_EQ(freq["sys.host.memory.free"], 20);
  EXPECT_EQ(freq["sys.host.loadavg5min"], 30);
  EXPECT_EQ(counters.BuiltInProcessNum, static_cast<int64_t>(total));
  EXPECT_GT(counters.LastUploadTime, 1609459200);
  EXPECT_EQ(extra, 0) << "its group ticks at 60 s";
  // The collectors without readings fail and are reported by name, once a pass.
  EXPECT_EQ(log.CountAt("ERROR", "items is nil, func name: agent/funcs.IOStatsMetrics"), 4);
  EXPECT_TRUE(registry.IsRegistered("sys_host_memory_used"));
}

}  // namespace
}  // namespace agent::collect
