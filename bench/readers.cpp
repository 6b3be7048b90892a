// The in-process readers against the commands they replace, per run: CPU of this process plus
// the CPU of the reaped children (getrusage), so a command's whole cost shows.
//
//   build/bench/bench_readers --benchmark_counters_tabular=true
//
// cpu_ms: own + children CPU milliseconds per run. The top reader's pause between its two
// readings is not CPU and is left out here (the wall time of a pass is 150 ms longer).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "collectors/commands.h"
#include "collectors/self.h"
#include "collectors/sockets.h"
#include "log/log.h"
#include "run_task.h"
#include "sys/process.h"
#include "sys/sock_diag.h"
#include "sys/top.h"

namespace {

using namespace agent;
using namespace agent::collectors;
using bench::Await;

void Quiet() { bench::QuietLog("/tmp/agent-bench-readers-log"); }

double CpuMs(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}
double AllCpuMs() { return CpuMs(RUSAGE_SELF) + CpuMs(RUSAGE_CHILDREN); }

// Runs `one` per iteration and reports own + children CPU per run.
template <class Fn>
void PerRun(benchmark::State& state, Fn one) {
  Quiet();
  const double start = AllCpuMs();
  for (auto _ : state) one(state);
  state.counters["cpu_ms"] =
      benchmark::Counter((AllCpuMs() - start), benchmark::Counter::kAvgIterations);
}

Result<CmdResult> Run(EventLoop& loop, LoopCommandRunner& runner, std::vector<std::string> argv) {
  return Await(loop, runner.Execute(std::move(argv), std::chrono::seconds(10)));
}

void BM_UpdaterPgrepCommand(benchmark::State& state) {
  EventLoop loop;
  LoopCommandRunner runner(loop);
  PerRun(state, [&](benchmark::State&) {
    auto r = Run(loop, runner, {"pgrep", "-f", std::string(kUpdaterPattern)});
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_UpdaterPgrepCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdaterProcWalk(benchmark::State& state) {
  PerRun(state, [&](benchmark::State&) {
    auto r = sys::FindProcessesByCmdline(kUpdaterPattern, "/proc", 0);
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_UpdaterProcWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SocketSummaryCommand(benchmark::State& state) {
  EventLoop loop;
  LoopCommandRunner runner(loop);
  PerRun(state, [&](benchmark::State& st) {
    auto r = Run(loop, runner,
                 {"sh", "-c",
                  "ss -tan | awk 'NR>1{++S[$1]} END{if (NR==0) exit 3; for (a in S) print a, "
                  "S[a]}'"});
    if (!r.ok()) st.SkipWithError("ss failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_SocketSummaryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PortListingCommand(benchmark::State& state) {
  EventLoop loop;
  LoopCommandRunner runner(loop);
  PerRun(state, [&](benchmark::State& st) {
    auto r = Run(loop, runner, kPortListingArgv);
    if (!r.ok()) st.SkipWithError("ss failed");
    auto used = r.ok() ? ParsePortListing(r->out) : Result<std::vector<bool>>(Error{""});
    benchmark::DoNotOptimize(used);
  });
}
BENCHMARK(BM_PortListingCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

// One dump serves the summary and the ports of a pass.
void BM_SocketsSockDiag(benchmark::State& state) {
  PerRun(state, [&](benchmark::State& st) {
    sys::DumpResult r = sys::DumpInetSockets({IPPROTO_TCP, IPPROTO_UDP});
    if (!r.ok()) {
      st.SkipWithError("dump failed");
      return;
    }
    auto sum = SummaryOfSockets(r->sockets);
    auto ports = PortsOfSockets(r->sockets);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(ports);
  });
}
BENCHMARK(BM_SocketsSockDiag)->Unit(benchmark::kMillisecond)->UseRealTime();

// top's table and the descriptor counts of its five processes, as a pass used to run them.
void BM_TopCommand(benchmark::State& state) {
  EventLoop loop;
  LoopCommandRunner runner(loop);
  PerRun(state, [&](benchmark::State& st) {
    auto r = Run(loop, runner, {"sh", "-c", "top -bn1 | head -20"});
    if (!r.ok()) st.SkipWithError("top failed");
    benchmark::DoNotOptimize(r);
  });
}
BENCHMARK(BM_TopCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_TopProcSamples(benchmark::State& state) {
  PerRun(state, [&](benchmark::State& st) {
    auto first = sys::SampleCpuTicks("/proc");
    auto second = sys::SampleCpuTicks("/proc");
    if (!first.ok() || !second.ok()) {
      st.SkipWithError("no /proc");
      return;
    }
    second->at = first->at + sys::kTopSampleGap;
    auto table = sys::BusiestProcesses(*first, *second, sys::TopOptions{});
    benchmark::DoNotOptimize(table);
  });
}
BENCHMARK(BM_TopProcSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
