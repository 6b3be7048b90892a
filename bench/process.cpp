// One pass of the three process collectors (monitored names, state counts, thread count) over a
// generated proc tree on tmpfs (5 000 processes of 20 threads each, 20 monitored names matching
// 5 processes each, half by command, half by argument), next to reading the same files raw (open,
// read, close; directory listings). Prints the ratio at the end.
#include "collectors/process.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/event_loop.h"
#include "base/task.h"
#include "collectors/assignments.h"
#include "log/log.h"
#include "metrics/registry.h"
#include "ratio_reporter.h"

namespace {

using namespace agent;

// The tree holds 5000 × 20 = 100 000 task directories and 5000 × 8 = 40 000 descriptor entries, so
// building it takes far longer than a small fixture would.
constexpr int kProcesses = 5000;
constexpr int kThreads = 20;
constexpr int kNames = 20;
constexpr int kPerName = 5;  // processes matching each name
constexpr int kFds = 8;

// Writes the string by its length, so the NUL bytes inside a command line reach the file. The
// temporary stream is closed at the end of the statement.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The generated tree, removed at exit.
struct FakeProc {
  std::string dir;
  std::string root;
  // All process ids in creation order; `matched` holds the first 100 of them, those carrying a
  // monitored name.
  std::vector<int> pids;
  std::vector<int> matched;

  FakeProc() {
    std::string tmpl = "/dev/shm/agent-bench-proc-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    root = dir + "/proc";
    namespace fs = std::filesystem;
    fs::create_directories(root + "/sys/kernel");
    Write(root + "/sys/kernel/pid_max", "4194304\n");
    Write(root + "/stat", "cpu  1 2 3 4 5 6 7 8 0 0\nbtime 1700000000\n");
    Write(root + "/meminfo", "MemTotal:       16000000 kB\nMemFree:         8000000 kB\n");
    for (int i = 0; i < kProcesses; ++i) {
      // Ids are 21 apart, so thread ids never run into the next process: the first uses 1000 to
      // 1019, the second starts at 1021. The highest id, 105998, stays below the pid_max written
      // above.
      const int pid = 1000 + i * (kThreads + 1);
      pids.push_back(pid);
      const std::string p = root + "/" + std::to_string(pid);
      fs::create_directories(p + "/fd");
      std::string cmd;
      if (i < kNames * kPerName) {
        // The first 100 processes cycle through the 20 names, five each: name 3 goes to processes
        // 3, 23, 43, 63 and 83.
        const int k = i % kNames;
        // The explicit length 12 counts the leading NUL, which would otherwise end the literal at
        // once. The "-end" suffix keeps one name from being the start of another, as "svc-1" is of
        // "svc-10".
        cmd = "/usr/bin/service" + std::to_string(k) + std::string("\0--name=svc-", 12) +
              std::to_string(k) + "-end";
        matched.push_back(pid);
      } else {
        cmd = "/usr/lib/worker" + std::to_string(i);
      }
      // 38 bytes, including the final NUL: in a real cmdline file each argument ends with one.
      // Keep the count in step with the text.
      cmd += std::string("\0--config\0/etc/app/app.conf\0--verbose\0", 38);
      Write(p + "/cmdline", cmd);
      // Fields follow the order of proc(5). Process 5 gets user time 5, system time 7, 20 threads
      // and start time 1005; with 4 KiB pages, the 2500 resident pages equal the 10000 kB in the
      // status file.
      Write(p + "/stat", std::to_string(pid) + " (worker) S 1 1 1 0 -1 0 0 0 0 0 " +
                             std::to_string(i) + " 7 0 0 20 0 " + std::to_string(kThreads) + " 0 " +
                             std::to_string(1000 + i) + " 1000000 2500\n");
      Write(p + "/status", "Name:\tworker\nState:\tS (sleeping)\nVmRSS:\t10000 kB\n");
      // Plain empty files stand for the descriptor links; the raw pass lists them without opening
      // them.
      for (int f = 0; f < kFds; ++f) Write(p + "/fd/" + std::to_string(f), "");
      for (int t = 0; t < kThreads; ++t)
        fs::create_directories(p + "/task/" + std::to_string(pid + t));
    }
  }
  ~FakeProc() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on the first call and shared by both benchmarks, then destroyed at normal program exit.
FakeProc& Tree() {
  static FakeProc tree;
  return tree;
}

// Returns the number of bytes read, or 0 if the file cannot be opened. A read error ends the loop
// just as end of file does.
size_t ReadFile(const std::string& path) {
  char buf[4096];
  size_t total = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  ::close(fd);
  return total;
}

// Counts entries including "." and "..", so a directory of 8 descriptors gives 10; 0 if it cannot
// be opened.
size_t ListDir(const std::string& path) {
  size_t n = 0;
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The files one pass of the three collectors needs, read raw.
void BM_RawReads(benchmark::State& state) {
  FakeProc& t = Tree();
  for (auto _ : state) {
    // Adds bytes and entry counts together. The sum has no meaning of its own; it gives the reads
    // a result that is kept.
    size_t n = 0;
    // Monitored names: the list, every command line, the figures of the matches.
    n += ListDir(t.root);
    for (int pid : t.pids) n += ReadFile(t.root + "/" + std::to_string(pid) + "/cmdline");
    n += ReadFile(t.root + "/stat") + ReadFile(t.root + "/meminfo");
    // Descriptor lists and stat files are read here for the 100 matches only, not for all 5000
    // processes.
    for (int pid : t.matched) {
      n += ListDir(t.root + "/" + std::to_string(pid) + "/fd");
      n += ReadFile(t.root + "/" + std::to_string(pid) + "/stat");
    }
    // States: the list and every stat file.
    n += ListDir(t.root);
    for (int pid : t.pids) n += ReadFile(t.root + "/" + std::to_string(pid) + "/stat");
    // Threads: pid_max, the list and every task directory.
    n += ReadFile(t.root + "/sys/kernel/pid_max");
    n += ListDir(t.root);
    for (int pid : t.pids) n += ListDir(t.root + "/" + std::to_string(pid) + "/task");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RawReads)->Unit(benchmark::kMillisecond);

// Runs a task to its end on the loop and returns its value. The optional serves both as the slot
// for the value and as the sign that it has arrived, so T needs no default constructor.
template <class T>
T RunOn(EventLoop& loop, Task<T> task) {
  Scope scope(loop);
  std::optional<T> out;
  auto keep = [](Task<T> t, std::optional<T>* o) -> Task<void> {
    T v = co_await t;
    o->emplace(std::move(v));
  };
  scope.Spawn(keep(std::move(task), &out));
  loop.RunUntil([&] { return out.has_value(); }, std::chrono::seconds(60));
  return std::move(*out);
}

void BM_CollectorsPass(benchmark::State& state) {
  FakeProc& t = Tree();
  (void)log::InitLogger("/tmp/agent-bench-process-log", "bench_", ".log", 50, "ERROR");
  SimEnv env(std::chrono::system_clock::now());
  EventLoop loop(env);
  metrics::Registry registry;
  Assignments assignments;
  MonitorProcessList list;
  // These names must agree with the command lines generated in FakeProc: 3 gives "service3" with
  // type 1, 4 gives "svc-4-end" with type 2.
  for (int i = 0; i < kNames; ++i) {
    zantor3lite::MonitorProcess mp;
    // Odd names by command, even ones by argument.
    mp.set_processname(i % 2 ? "service" + std::to_string(i) : "svc-" + std::to_string(i) + "-end");
    mp.set_processtype(i % 2 ? 1 : 2);
    list.push_back(mp);
  }
  assignments.SetProcesses(list);
  collectors::ProcessCollectors pc(loop, registry, assignments, {.proc_root = t.root});
  // The CPU table filled once, as the sampler would (simulated pause).
  Scope scope(loop);
  bool sampled = false;
  // Kept in a named local because the coroutine reaches its captures through this closure; a
  // temporary could be gone before the coroutine resumes.
  auto sample = [&]() -> Task<void> {
    co_await pc.UpdateCommonProcessStat();
    sampled = true;
  };
  scope.Spawn(sample());
  loop.RunUntil([&] { return sampled; }, std::chrono::seconds(60));
  size_t values = 0;
  for (auto _ : state) {
    // Reset for each pass, so the reported counter is that of the last pass and not a total over
    // the iterations.
    values = 0;
    using Pass = Task<CollectorResult> (collectors::ProcessCollectors::*)();
    // The three methods share one signature, so a single loop can call them. Each finishes before
    // the next starts, as with the three groups of reads in BM_RawReads.
    for (Pass fn : {&collectors::ProcessCollectors::ProcessMetricsSafe,
                    &collectors::ProcessCollectors::ProcessStatus,
                    &collectors::ProcessCollectors::ProcessPercent}) {
      CollectorResult r = RunOn(loop, (pc.*fn)());
      // A collector that fails adds nothing, so a low "values" counter in the report hints at an
      // incomplete pass.
      if (r) values += r->size();
    }
  }
  state.counters["values"] = static_cast<double>(values);
  state.counters["cpu_table"] = static_cast<double>(pc.CpuTable().Size());
}
BENCHMARK(BM_CollectorsPass)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Builds the tree before the benchmarks start, after the command line flags have been handled.
  Tree();
  agent::bench::RatioReporter reporter("process collectors / raw reads", 2, "ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The reporter gets its figures during the run above, so the ratio can be printed only
  // afterwards.
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
