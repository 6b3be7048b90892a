// The collectors on this machine's /proc and /sys: the shape of what they return, not the values.
#include <map>

#include "collectors/collectors_testing.h"
#include "collectors/host.h"

namespace agent::collectors {
namespace {

TEST(RealHost, EveryCollectorReturnsWellFormedValues) {
  testing::LogCapture log;
  metrics::Registry registry;
  GlobalConfig cfg;
  cfg.Collector.FileSys.FileSystem.WhiteList = std::vector<std::string>{"."};
  cfg.Collector.FileSys.MountPoint.Blacklist = std::vector<std::string>{"^/proc", "^/sys"};
  cfg.Collector.DiskStats.DeviceName.WhiteList = std::vector<std::string>{"."};
  ConfigHolder config(cfg);
  SimEnv clock(std::chrono::system_clock::now());
  HostOptions opts;
  opts.env = &clock;
  HostCollectors host(config, registry, opts);

  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(host.cpu.UpdateCpuStat().ok());
    ASSERT_TRUE(host.disk.UpdateDiskStats().ok());
    ASSERT_TRUE(host.net.UpdateIfStats().ok());
    clock.Advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(host.disk.UpdateDiskStats().ok());  // the first reading rebuilt the table
  std::map<std::string, CollectorResult> results;
  results["cpu"] = host.cpu.CpuMetrics();
  results["mem"] = host.memload.MemMetrics();
  results["load"] = host.memload.LoadAvgMetrics();
  results["df"] = testing::AwaitTask(host.df.DfMetrics());
  results["io"] = host.disk.IOStatsMetrics();
  results["net"] = host.net.NetMetrics();

  ASSERT_TRUE(results["cpu"]);  // CPUs whose counters did not move in between are skipped
  EXPECT_EQ(results["cpu"]->size() % 10, 4u);
  ASSERT_TRUE(results["mem"]);
  EXPECT_EQ(results["mem"]->size(), 8u);
  ASSERT_TRUE(results["load"]);
  EXPECT_EQ(results["load"]->size(), 3u);
  ASSERT_TRUE(results["df"]) << log.Text();  // at least the root file system
  std::map<std::string, size_t> per_tag;
  for (const auto& v : *results["df"]) per_tag[v->Tags]++;
  // Five or nine values per mount; a file system mounted twice on one point (tmpfs over
  // /dev/shm here) is reported twice.
  for (const auto& [tag, n] : per_tag) EXPECT_TRUE(n % 5 == 0 || n % 9 == 0) << tag << " " << n;
  if (results["io"]) {
    EXPECT_EQ(results["io"]->size() % 8, 0u);
  }
  if (results["net"]) {
    per_tag.clear();
    for (const auto& v : *results["net"]) per_tag[v->Tags]++;
    for (const auto& [tag, n] : per_tag) EXPECT_TRUE(n == 10 || n == 12) << tag;
  }
  for (const auto& [name, r] : results) {
    if (!r) continue;
    for (const auto& v : *r) {
      EXPECT_EQ(v->Metric.rfind("sys.host.", 0), 0u) << v->Metric;
      EXPECT_EQ(v->MetricType, "gauge");
      EXPECT_EQ(v->Value, RoundOneDecimal(v->Value)) << v->Metric;
      EXPECT_EQ(v->Tags.find(' '), std::string::npos) << v->Tags;
    }
  }
  EXPECT_NE(registry.Exposition().find("sys_host_memory_used "), std::string::npos);
}

}  // namespace
}  // namespace agent::collectors
