// Rendering the metrics exposition: the agent's registry with 500 labelled samples.
#include <benchmark/benchmark.h>

#include "metrics/agent_gauges.h"
#include "metrics/registry.h"

namespace {

using namespace agent::metrics;

void Fill(AgentGauges& g, int samples) {
  // Spread over the CPU (10 families), disk I/O (5) and network (4) vectors.
  std::vector<std::shared_ptr<GaugeVec>> vecs = {
      g.CpuUsage,       g.CpuIowait,       g.CpuIrq,       g.CpuSoftIrq,   g.CpuIdle,
      g.CpuUser,        g.CpuNice,         g.CpuSystem,    g.CpuSteal,     g.CpuGuest,
      g.IoReadRequests, g.IoWriteRequests, g.IoUtil,       g.IoReadBytes,  g.IoWriteBytes,
      g.NetInBytes,     g.NetOutBytes,     g.NetInPercent, g.NetOutPercent};
  for (int i = 0; i < samples; ++i) {
    auto& v = vecs[static_cast<size_t>(i) % vecs.size()];
    v->Set({"label" + std::to_string(i)}, i * 1.37 + 0.25);
  }
}

void BM_Exposition(benchmark::State& state) {
  Registry reg;
  AgentGauges g(reg);
  Fill(g, static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = reg.Exposition();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Arg(500)->Unit(benchmark::kMicrosecond);

void BM_GaugeVecSet(benchmark::State& state) {
  Registry reg;
  AgentGauges g(reg);
  Fill(g, 500);
  int i = 0;
  for (auto _ : state) {
    g.DfUsed->Set({"/dev/sda1", "/"}, ++i);
  }
}
BENCHMARK(BM_GaugeVecSet);

}  // namespace

BENCHMARK_MAIN();
