// Encode and decode of one spool line: decoded as it is parsed (json::Decode) and, for comparison,
// through a document tree (Parse, then DecodeFrom).
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "metrics/metric_value.h"

namespace {

// Fixed fields give all three benchmarks the same value, so their times can be compared.
agent::MetricValue Sample() {
  agent::MetricValue v;
  v.Metric = "sys.host.disk.io.util";
  v.Endpoint = "127.0.0.2";
  v.Tags = "device=sda";
  v.Value = 12.3;
  v.Timestamp = 1700000000;
  v.MetricType = "gauge";
  v.Frequency = 60;
  return v;
}

void BM_EncodeMetricValue(benchmark::State& state) {
  agent::MetricValue v = Sample();
  for (auto _ : state) {
    std::string line = agent::json::Encode(v);
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeMetricValue);

void BM_DecodeMetricValue(benchmark::State& state) {
  // The line is encoded once outside the loop, so only decoding is timed.
  const std::string line = agent::json::Encode(Sample());
  for (auto _ : state) {
    // A fresh value each round keeps fields of the previous decode from being reused; its
    // construction and destruction are part of the time.
    agent::MetricValue v;
    auto st = agent::json::Decode(line, v);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeMetricValue);

void BM_DecodeMetricValueThroughTree(benchmark::State& state) {
  const std::string line = agent::json::Encode(Sample());
  for (auto _ : state) {
    agent::MetricValue v;
    // The tree is built and freed within the iteration, so its whole cost counts against this
    // route.
    auto doc = agent::json::Parse(line);
    auto st = agent::json::DecodeFrom(*doc, v);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_DecodeMetricValueThroughTree);

}  // namespace

BENCHMARK_MAIN();
