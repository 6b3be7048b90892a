// Port monitoring cost: a PortMetrics pass with 100 assigned ports (one sock_diag dump, every port
// checked against it) against one bare `ss -tlnua` listing, run through the agent's command runner
// on its event loop. For contrast, the cost of one shell pipeline per port.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/task.h"
#include "collectors/assignments.h"
#include "collectors/commands.h"
#include "collectors/sockets.h"
#include "log/log.h"
#include "run_task.h"

namespace {

using namespace agent;
using namespace agent::collectors;
using bench::Await;

void Quiet() { bench::QuietLog("/tmp/agent-bench-ports-log"); }

std::vector<uint32_t> HundredPorts() {
  std::vector<uint32_t> ports;
  for (uint32_t p = 0; p < 100; ++p) ports.push_back(p < 3 ? 22 + p : 30000 + p);
  return ports;
}

void BM_PortMetrics100Ports(benchmark::State& state) {
  Quiet();
  EventLoop loop;
  LoopCommandRunner runner(loop);
  Assignments assignments;
  assignments.SetPorts(HundredPorts());
  SocketPortTopCollector c(loop, runner, assignments);
  for (auto _ : state) {
    CollectorResult r = Await(loop, c.PortMetrics());
    if (!r || r->size() != 100) state.SkipWithError("no port values");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PortMetrics100Ports)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneBareSsListing(benchmark::State& state) {
  Quiet();
  EventLoop loop;
  LoopCommandRunner runner(loop);
  for (auto _ : state) {
    Result<CmdResult> r = Await(loop, runner.Execute(kPortListingArgv, kPortListingLimit));
    if (!r.ok() || r->exit_status != 0) state.SkipWithError("ss failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_OneBareSsListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// One shell pipeline per port, as a pass would cost with a listing per port.
void BM_ListingPerPort100Ports(benchmark::State& state) {
  Quiet();
  EventLoop loop;
  LoopCommandRunner runner(loop);
  const std::vector<uint32_t> ports = HundredPorts();
  for (auto _ : state) {
    for (uint32_t p : ports) {
      std::string cmd = "ss -tlnua 2>/dev/null|awk '$(NF-1)~/:" + std::to_string(p) + "$/'|wc -l";
      Result<CmdResult> r = Await(loop, runner.Execute({"sh", "-c", cmd}, kPortListingLimit));
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_ListingPerPort100Ports)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
