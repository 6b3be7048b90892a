// One pass of every host collector (CPU, memory, load, file systems, disk I/O, network, with the
// history updates they need) against this machine's /proc and /sys, next to reading the same
// files raw (open, read, close; statfs of the same mount points). Prints the ratio at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/pool.h"
#include "base/task.h"
#include "collectors/host.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "ratio_reporter.h"
#include "sys/fs_usage.h"
#include "sys/mounts.h"
#include "sys/netdev.h"

namespace {

using namespace agent;

// Both sides of the ratio use these filters: the collectors through their config, and ListRawFiles
// to pick the mount points for the raw statfs calls. A change here reaches both, which keeps the
// two workloads comparable.
GlobalConfig BenchConfig() {
  GlobalConfig c;
  c.Collector.FileSys.FileSystem.WhiteList =
      std::vector<std::string>{"ext4", "xfs", "tmpfs", "btrfs"};
  c.Collector.FileSys.MountPoint.Blacklist = std::vector<std::string>{"^/sys/", "^/proc/"};
  c.Collector.DiskStats.DeviceName.WhiteList = std::vector<std::string>{"."};
  return c;
}

// The files one pass reads.
struct RawFiles {
  std::vector<std::string> files;
  std::vector<std::string> mount_points;
};

// Runs once before the timed loop, so the discovery costs nothing in the measurement. When the
// interfaces or the mounts can't be listed, that part stays empty and the six fixed files are
// still read.
RawFiles ListRawFiles() {
  RawFiles r;
  for (const char* f : {"/proc/stat", "/proc/meminfo", "/proc/loadavg", "/proc/mounts",
                        "/proc/diskstats", "/proc/net/dev"})
    r.files.push_back(f);
  auto ifs = sys::NetIfs({}, "/proc", "/sys", std::chrono::system_clock::now());
  if (ifs.ok())
    for (const auto& i : *ifs) r.files.push_back("/sys/class/net/" + i.Iface + "/speed");
  GlobalConfig c = BenchConfig();
  sys::MountFilter f;
  f.file_system.white = sys::RegexpList(Items(c.Collector.FileSys.FileSystem.WhiteList));
  f.mount_point.black = sys::RegexpList(Items(c.Collector.FileSys.MountPoint.Blacklist));
  auto mounts = sys::ListMountPoint("/proc/mounts", f);
  if (mounts.ok())
    for (const auto& m : *mounts) r.mount_points.push_back(m.MountPoint);
  return r;
}

void BM_RawReads(benchmark::State& state) {
  RawFiles raw = ListRawFiles();
  char buf[65536];
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& f : raw.files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // Files longer than the 64 KiB buffer take several reads. The loop ends on 0 at the end of
      // the file and also on -1, which the speed file of an interface can give when its link is
      // down.
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      ::close(fd);
    }
    for (const auto& m : raw.mount_points) {
      struct statfs s;
      if (::statfs(m.c_str(), &s) == 0) total += s.f_blocks;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["files"] = static_cast<double>(raw.files.size());
  state.counters["statfs"] = static_cast<double>(raw.mount_points.size());
}
BENCHMARK(BM_RawReads)->Unit(benchmark::kMicrosecond);

// The result of a task that completes without waiting (statfs inline, no pool).
CollectorResult Sync(Task<CollectorResult> t) {
  // Kept between calls because Sync runs inside timed loops, where building an event loop each
  // time would be charged to the df collector.
  static EventLoop loop;
  Scope scope(loop);
  CollectorResult out;
  // Both values are parameters, not captures: parameters live in the coroutine frame, while
  // captures would die with the temporary lambda. Nothing runs the loop here, so out holds the
  // result only if the task finishes inside Spawn.
  scope.Spawn([](Task<CollectorResult> t, CollectorResult& out) -> Task<void> {
    CollectorResult r = co_await t;
    out = std::move(r);
  }(std::move(t), out));
  return out;
}

void BM_CollectorsPass(benchmark::State& state) {
  (void)log::InitLogger("/tmp/agent-bench-collectors-log", "bench_", ".log", 50, "ERROR");
  ConfigHolder config(BenchConfig());
  metrics::Registry registry;
  SimEnv clock(std::chrono::system_clock::now());  // readings one second apart
  collectors::HostOptions opts;
  opts.env = &clock;
  collectors::HostCollectors host(config, registry, opts);
  size_t values = 0;
  for (auto _ : state) {
    // A real pass is far shorter than a second; moving the simulated clock by hand keeps the
    // interval between two readings the same however fast the loop runs.
    clock.Advance(std::chrono::seconds(1));
    // Starts again at zero on each pass, so the counter shows the values of the last pass, not a
    // sum that grows with the iterations.
    values = 0;
    (void)host.cpu.UpdateCpuStat();
    (void)host.disk.UpdateDiskStats();
    (void)host.net.UpdateIfStats();
    auto count = [&](const CollectorResult& r) { values += r ? r->size() : 0; };
    count(host.cpu.CpuMetrics());
    count(host.memload.MemMetrics());
    count(host.memload.LoadAvgMetrics());
    count(Sync(host.df.DfMetrics()));
    count(host.disk.IOStatsMetrics());
    count(host.net.NetMetrics());
    benchmark::DoNotOptimize(values);
  }
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_CollectorsPass)->Unit(benchmark::kMicrosecond);

// Each collector (with its history update) alone, to see where a pass spends its time.
void BM_OneCollector(benchmark::State& state) {
  (void)log::InitLogger("/tmp/agent-bench-collectors-log", "bench_", ".log", 50, "ERROR");
  ConfigHolder config(BenchConfig());
  metrics::Registry registry;
  SimEnv clock(std::chrono::system_clock::now());
  collectors::HostOptions opts;
  opts.env = &clock;
  collectors::HostCollectors host(config, registry, opts);
  // An index from 0 to 5 into names and into the switch; these two and the DenseRange below have
  // to change together.
  const int which = static_cast<int>(state.range(0));
  const char* names[] = {"cpu", "memory", "load", "df", "diskio", "net"};
  state.SetLabel(names[which]);
  for (auto _ : state) {
    clock.Advance(std::chrono::seconds(1));
    CollectorResult r;
    switch (which) {
      case 0:
        (void)host.cpu.UpdateCpuStat();
        r = host.cpu.CpuMetrics();
        break;
      case 1:
        r = host.memload.MemMetrics();
        break;
      case 2:
        r = host.memload.LoadAvgMetrics();
        break;
      case 3:
        r = Sync(host.df.DfMetrics());
        break;
      case 4:
        (void)host.disk.UpdateDiskStats();
        r = host.disk.IOStatsMetrics();
        break;
      case 5:
        (void)host.net.UpdateIfStats();
        r = host.net.NetMetrics();
        break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneCollector)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// The time bound of statfs: the same mount points through the loop's pool (each call handed to a
// pool thread and its answer back to the loop), and called directly.
void BM_StatfsThroughPool(benchmark::State& state) {
  RawFiles raw = ListRawFiles();
  EventLoop loop;
  WorkPool pool(loop, 2, "bench-pool");
  for (auto _ : state) {
    // Counts the answers still due. The callbacks change it on the loop's thread, so a plain
    // integer is enough, and they hold it by reference, so the wait below must reach 0 before the
    // iteration ends.
    size_t left = raw.mount_points.size();
    for (const auto& m : raw.mount_points) {
      // The path is copied into the job, which runs on another thread. An empty optional lowers
      // the count like a real answer, so a call without a result can't keep the wait going.
      pool.Run<Result<sys::FsStats>>([m] { return sys::RealStatfs(m); },
                                     [&](std::optional<Result<sys::FsStats>>) { --left; },
                                     std::chrono::seconds(5));
    }
    while (left > 0) loop.RunOnce(std::chrono::milliseconds(100));
  }
  state.counters["statfs"] = static_cast<double>(raw.mount_points.size());
}
BENCHMARK(BM_StatfsThroughPool)->Unit(benchmark::kMicrosecond);

void BM_StatfsDirect(benchmark::State& state) {
  RawFiles raw = ListRawFiles();
  for (auto _ : state) {
    for (const auto& m : raw.mount_points) benchmark::DoNotOptimize(sys::RealStatfs(m));
  }
  state.counters["statfs"] = static_cast<double>(raw.mount_points.size());
}
BENCHMARK(BM_StatfsDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the results have to pass through the reporter,
// which can print the ratio only once the benchmarks have run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  agent::bench::RatioReporter reporter("collectors / raw reads", 1, "us");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
