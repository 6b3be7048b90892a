// Agent log throughput and caller latency.
//
//   BM_LogLines/threads:2   the process-wide logger (INFOF into a rotating file in a temp dir) from
//                           two threads; items_per_second = lines/s, median_us/p99_us = the time a
//                           caller spends in one INFOF (per thread, averaged over the threads).
//   BM_LogLines/threads:1   the same from one thread.
//   BM_ThreadHandOff/threads:2
//                           for comparison: only a synchronous hand-off of every message count to
//                           one separate task (which then checks that a file exists), the way a
//                           rotation task on its own thread would take them.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-bench-log-XXXXXX").string();
    if (char* p = ::mkdtemp(tmpl.data())) path = p;
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

void OpenLogOnce() {
  static std::once_flag once;
  std::call_once(once,
                 [] { (void)agent::log::InitLogger(Dir().path, "bench_", ".log", 50, "INFO"); });
}

void ReportLatency(benchmark::State& state, std::vector<int64_t>& ns) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return ns[std::min(ns.size() - 1, static_cast<size_t>(q * ns.size()))];
  };
  state.counters["median_us"] =
      benchmark::Counter(at(0.50) / 1000.0, benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(at(0.99) / 1000.0, benchmark::Counter::kAvgThreads);
  state.counters["p999_us"] =
      benchmark::Counter(at(0.999) / 1000.0, benchmark::Counter::kAvgThreads);
}

void BM_LogLines(benchmark::State& state) {
  OpenLogOnce();
  std::vector<int64_t> ns;
  ns.reserve(1 << 22);
  int64_t i = 0;
  const int thread = state.thread_index();
  for (auto _ : state) {
    auto t0 = Clock::now();
    agent::INFOF("[bench][BM_LogLines] thread %d message %d value %v\n", thread, ++i, 12.5);
    auto t1 = Clock::now();
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatency(state, ns);
}
BENCHMARK(BM_LogLines)->Threads(1)->Threads(2)->UseRealTime()->MinTime(2.0);

// A single-slot synchronous channel: Put returns once the task has taken the value.
class HandOff {
 public:
  void Put(int64_t v) {
    std::unique_lock lk(mu_);
    put_cv_.wait(lk, [&] { return !full_; });
    full_ = true;
    value_ = v;
    int64_t mine = ++put_seq_;
    take_cv_.notify_one();
    put_cv_.wait(lk, [&] { return taken_seq_ >= mine; });
  }
  int64_t Take() {
    std::unique_lock lk(mu_);
    take_cv_.wait(lk, [&] { return full_; });
    full_ = false;
    ++taken_seq_;
    put_cv_.notify_all();
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable put_cv_, take_cv_;
  bool full_ = false;
  int64_t value_ = 0, put_seq_ = 0, taken_seq_ = 0;
};

HandOff& RotationTask() {
  static HandOff* h = [] {
    auto* ch = new HandOff;
    std::string probe = Dir().path + "/probe";
    std::thread([ch, probe] {
      for (;;) {
        int64_t cnt = ch->Take();
        if (cnt % 100 != 0) (void)::access(probe.c_str(), F_OK);
      }
    }).detach();
    return ch;
  }();
  return *h;
}

void BM_ThreadHandOff(benchmark::State& state) {
  HandOff& task = RotationTask();
  static std::atomic<int64_t> cnt{0};
  std::vector<int64_t> ns;
  ns.reserve(1 << 22);
  for (auto _ : state) {
    auto t0 = Clock::now();
    task.Put(++cnt);
    auto t1 = Clock::now();
    if (ns.size() < ns.capacity()) ns.push_back((t1 - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportLatency(state, ns);
}
BENCHMARK(BM_ThreadHandOff)->Threads(2)->UseRealTime()->MinTime(2.0);

void BM_FormatOnly(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    std::string s =
        agent::log::Format("[bench][BM_LogLines] thread %d message %d value %v\n", 0, ++i, 12.5);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatOnly);

}  // namespace

BENCHMARK_MAIN();
