// Rendering the metrics exposition: the agent's registry with 500 labelled samples.
#include <benchmark/benchmark.h>

#include "metrics/registry.h"

namespace {

using namespace agent::metrics;

// The labelled start-up gauges of the agent, registered in the exposition order.
std::vector<std::shared_ptr<GaugeVec>> Vectors(Registry& reg) {
  reg.SetOrder(AgentGaugeOrder());
  std::vector<std::shared_ptr<GaugeVec>> out;
  for (const auto& name : AgentGaugeOrder()) {
    if (name.find("load") != std::string::npos || name.find("memory") != std::string::npos)
      continue;  // plain gauges
    // Each vector has exactly one label, so Fill can set any of them with one label value.
    auto g = std::make_shared<GaugeVec>(Opts{"", "", name, "help"}, std::vector<std::string>{"l"});
    RegisterOrLog(reg, g);
    out.push_back(g);
  }
  return out;
}

// Deals the samples out in turn; vecs must not be empty, since its size is the divisor. With 4
// vectors, samples 1, 5 and 9 go to the second one. Each label value holds i, so no sample
// overwrites another within a call.
void Fill(std::vector<std::shared_ptr<GaugeVec>>& vecs, int samples) {
  for (int i = 0; i < samples; ++i) {
    auto& v = vecs[static_cast<size_t>(i) % vecs.size()];
    v->Set({"label" + std::to_string(i)}, i * 1.37 + 0.25);
  }
}

void BM_Exposition(benchmark::State& state) {
  Registry reg;
  auto vecs = Vectors(reg);
  Fill(vecs, static_cast<int>(state.range(0)));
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
  auto vecs = Vectors(reg);
  Fill(vecs, 500);
  auto df = std::make_shared<GaugeVec>(Opts{"sys", "host", "disk_df_used_b", "h"},
                                       std::vector<std::string>{"device", "mount"});
  RegisterOrLog(reg, df);
  int i = 0;
  for (auto _ : state) {
    // The label values are the same each time: after the first call this updates an existing
    // sample, so the vector doesn't grow with the iterations.
    df->Set({"/dev/sda1", "/"}, ++i);
  }
}
BENCHMARK(BM_GaugeVecSet);

}  // namespace

BENCHMARK_MAIN();
