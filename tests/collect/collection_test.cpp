#include "collect/collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "collectors/host_testing.h"

namespace agent::collect {
namespace {

using std::chrono::milliseconds;

class CollectionTest : public ::testing::Test {
 protected:
  collectors::HostOptions Options(testing::StepClock& clock) {
    collectors::HostOptions o;
    o.paths = tree.Paths();
    o.kernel_release = "5.10.0-21-amd64";
    o.clock = &clock;
    return o;
  }
  testing::LogCapture log;
  testing::HostTree tree;
  metrics::Registry registry;
  metrics::AgentGauges gauges{registry};
  BuiltInCounters counters;
  ConfigHolder config;
  ReceiveQueue queue{10000};
};

TEST_F(CollectionTest, DisabledTransferStartsNoGroupButTheSamplersRun) {
  testing::StepClock clock(1);
  config.Update([](GlobalConfig& c) {
    c.Transfer.Enabled = false;
    c.Transfer.Interval = 60;
    c.Interval.Net = 30;
    c.Interval.Agent = 20;
  });
  tree.Load("host4/t0");
  Collection col(config, queue, gauges, counters, Options(clock));
  col.BuildMappers();
  col.InitDataHistory();
  col.Collect();
  EXPECT_EQ(log.CountAt("WARN", "[cron][Collect] transfer is disable"), 1);
  ASSERT_TRUE(clock.WaitBlocked(4));
  EXPECT_EQ(col.RunningTasks(), 4u);  // CPU and disk, network, agent process, common processes
  col.Stop();
  EXPECT_EQ(col.RunningTasks(), 0u);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(counters.BuiltInProcesNum.load(), 0);
}

TEST_F(CollectionTest, SamplersPauseOnTheirKeysAndWriteFallbacksBack) {
  testing::StepClock clock(2);
  config.Update([](GlobalConfig& c) {
    c.Interval.Net = 0;
    c.Interval.Agent = -1;
    c.Transfer.Interval = 0;
  });
  tree.Load("host4/t0");
  Collection col(config, queue, gauges, counters, Options(clock));
  std::atomic<int> agent_calls{0}, common_calls{0};
  col.SetSampler(Sampler::AgentProcess, [&] { ++agent_calls; });
  col.SetSampler(Sampler::CommonProcess, [&] {
    // A reload between two passes changes the next pause.
    if (++common_calls == 2) config.Update([](GlobalConfig& c) { c.Transfer.Interval = 10; });
  });
  std::atomic<bool> klog_ran{false};
  std::string klog_dir;
  config.Update([](GlobalConfig& c) { c.Log.Logdir = "/tmp/agent-logs"; });
  col.SetKernelLogFollower([&](const std::string& dir, std::stop_token st) {
    klog_dir = dir;
    klog_ran = true;
    while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
  });
  col.InitDataHistory();
  ASSERT_TRUE(clock.WaitBlocked(4));
  EXPECT_EQ(col.RunningTasks(), 5u);
  col.Stop();
  EXPECT_TRUE(klog_ran);
  EXPECT_EQ(klog_dir, "/tmp/agent-logs");
  EXPECT_EQ(agent_calls.load(), 3);
  EXPECT_EQ(common_calls.load(), 3);

  ConfigPtr cfg = config.Get();
  EXPECT_EQ(cfg->Interval.Net, 60);
  EXPECT_EQ(cfg->Interval.Agent, 10);
  EXPECT_EQ(cfg->Transfer.Interval, 10);  // 60 written back, then the reload's 10

  std::map<int64_t, int> pauses;  // milliseconds -> how often
  for (auto d : clock.Sleeps()) pauses[d.count()]++;
  EXPECT_EQ(pauses[1000], 2);   // CPU and disk
  EXPECT_EQ(pauses[60000], 2);  // network
  EXPECT_EQ(pauses[10000], 2);  // agent process
  EXPECT_EQ(pauses[30000], 1);  // common processes: half of 60 ...
  EXPECT_EQ(pauses[5000], 1);   // ... then half of the reloaded 10

  // The CPU and disk sampler read the fixture twice.
  EXPECT_TRUE(col.GetProcStats()[1].has_value());
  EXPECT_EQ(col.GetDiskStats().size(), 2u);
}

TEST_F(CollectionTest, ATransferIntervalOfOneSecondStillPauses) {
  testing::StepClock clock(1);
  config.Update([](GlobalConfig& c) {
    c.Transfer.Interval = 1;
    c.Interval.Net = 60;
    c.Interval.Agent = 10;
  });
  tree.Load("host4/t0");
  Collection col(config, queue, gauges, counters, Options(clock));
  col.InitDataHistory();
  ASSERT_TRUE(clock.WaitBlocked(4));
  col.Stop();
  for (auto d : clock.Sleeps()) EXPECT_GE(d, milliseconds(1000));
}

TEST_F(CollectionTest, GroupsPutStampedValuesIntoTheQueue) {
  testing::StepClock clock(3);  // offset, two ticks: two passes per group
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
  Collection col(config, queue, gauges, counters, Options(clock));
  // CPU history from the fixture's two readings; no disk, network or mount selection.
  tree.Load("host4/t0");
  ASSERT_TRUE(col.Host().cpu.UpdateCpuStat().ok());
  tree.Load("host4/t1");
  ASSERT_TRUE(col.Host().cpu.UpdateCpuStat().ok());
  std::atomic<int> extra{0};
  col.AddCollector("OpenFileNum", [&] {
    ++extra;
    return CollectorResult(MetricValues{});
  });
  col.BuildMappers();
  ASSERT_EQ(col.Mappers().size(), 15u);
  col.Collect();
  ASSERT_TRUE(clock.WaitBlocked(15));
  EXPECT_EQ(col.RunningTasks(), 15u);
  col.Stop();

  std::map<std::string, int> by_metric;
  std::map<std::string, int64_t> freq;
  size_t total = 0;
  while (auto v = queue.TryPop()) {
    ++total;
    by_metric[(*v)->Metric]++;
    freq[(*v)->Metric] = (*v)->Frequency;
    EXPECT_EQ((*v)->Endpoint, "127.0.0.2");
    EXPECT_GT((*v)->Timestamp, 1609459200);
  }
  // The fake time is shared: one group's pause moves every group's clock, so a group may find a
  // tick overdue and run an extra pass. Count passes from what arrived.
  int cpu_passes = by_metric["sys.host.cpu.softirq.higher50"];
  int mem_passes = by_metric["sys.host.memory.used"];
  int load_passes = by_metric["sys.host.loadavg1min"];
  EXPECT_GE(cpu_passes, 2);
  EXPECT_GE(mem_passes, 2);
  EXPECT_GE(load_passes, 2);
  EXPECT_EQ(by_metric["sys.host.cpu.usage"], 5 * cpu_passes);  // five CPU lines per pass
  EXPECT_EQ(total, 54u * cpu_passes + 8u * mem_passes + 3u * load_passes);
  EXPECT_EQ(freq["sys.host.cpu.usage"], 10);
  EXPECT_EQ(freq["sys.host.memory.free"], 20);
  EXPECT_EQ(freq["sys.host.loadavg5min"], 30);
  EXPECT_EQ(counters.BuiltInProcesNum.load(), static_cast<int64_t>(total));
  EXPECT_GT(counters.LastUploadTime.load(), 1609459200);
  EXPECT_GE(extra.load(), 2);
  // The collectors without readings or selection fail and are reported by name, once a pass.
  EXPECT_GE(log.CountAt("ERROR", "[cron][collect] items is nil, func name: agent/funcs.DfMetrics"),
            2);
  EXPECT_GE(log.CountAt("ERROR", "items is nil, func name: agent/funcs.IOStatsMetrics"), 2);
  EXPECT_GE(log.CountAt("ERROR", "items is nil, func name: agent/funcs.NetMetrics"), 2);
  EXPECT_EQ(log.CountAt("INFO", "items length is 0, func name: agent/funcs.OpenFileNum"),
            extra.load());
  EXPECT_TRUE(registry.IsRegistered("sys_host_memory_used"));
}

}  // namespace
}  // namespace agent::collect
