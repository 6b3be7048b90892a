// Push endpoint benchmarks, at the handler (no HTTP server in between):
//  - "/api/update" with bodies of 1000 numeric values forwarded to an in-process transfer server
//    over loopback (the callback server of transfer_server.h): values per second end to end;
//  - the same body only read (no upstream call), to show where the time goes: as a document tree
//    decoded into records (how it was read before), as records read straight from the parse
//    events, and as the handler reads it now (straight into the wire encoding);
//  - "/api/upload" with 1000 values: checks (metric pattern, tags) and forwarding.
#include "http/push.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/task.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "transfer_server.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/transfer_client.h"

namespace {

using namespace agent;
using agent::http::HttpRequest;
using agent::http::HttpResponse;
using agent::http::PushEndpoints;

void OpenLog() {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  (void)log::InitLogger(dir, "bench_", ".log", 512, "INFO");
}

std::string Values(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += R"({"Metric":"app.requests.count","Endpoint":"127.0.0.2","Tags":"api=v)" +
            std::to_string(i % 32) + R"(,code=200","Value":)" + std::to_string(12.5 + i) +
            R"(,"Timestamp":1700000000,"MetricType":"GAUGE","Frequency":60})";
  }
  body += "]";
  return body;
}

HttpResponse RunOnce(EventLoop& loop, Task<HttpResponse> task) {
  Scope scope(loop);
  HttpResponse out;
  scope.Spawn([](Task<HttpResponse> t, HttpResponse& out) -> Task<void> {
    HttpResponse r = co_await t;
    out = std::move(r);
  }(std::move(task), out));
  while (scope.Active() > 0) loop.RunOnce(std::chrono::milliseconds(100));
  return out;
}

struct Rig {
  explicit Rig(const std::string& addr) : cfg(Config(addr)) {}
  static GlobalConfig Config(const std::string& addr) {
    GlobalConfig c;
    c.Ip = "127.0.0.2";
    c.Transfer.Timeout = 10;
    c.Transfer.Addr = addr;
    return c;
  }
  ConfigHolder cfg;
  EventLoop loop;
  WorkPool pool{loop, 2, "bench-pool"};
  Outbound out{loop, nullptr};
  NameContainer names;
  GrpcCache cache{loop, nullptr, loop.env()};
  UpstreamStats stats;
  http::PushCounters counters;
  TransferClient client{out, cfg, names, cache, stats};
  PushEndpoints push{cfg, client, counters, &pool};
};

void BM_UpdateHandler(benchmark::State& state) {
  OpenLog();
  bench::TransferServer server;
  Rig rig(server.Addr());
  HttpRequest req;
  req.method = "POST";
  req.path = "/api/update";
  req.body = Values(static_cast<int>(state.range(0)));
  int64_t failures = 0;
  for (auto _ : state) {
    HttpResponse r = RunOnce(rig.loop, rig.push.Update(req));
    if (r.status != 200) ++failures;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(req.body.size()));
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["server_values"] = static_cast<double>(server.values());
}
BENCHMARK(BM_UpdateHandler)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Reading the body alone: one parse into a document tree and one decode into numeric values.
void BM_UpdateBodyDecode(benchmark::State& state) {
  const std::string body = Values(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result<json::Value> doc = json::Parse(body);
    std::vector<MetricValue> values;
    Status st = json::DecodeFrom(*doc, values);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateBodyDecode)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same body read straight into records (the streaming decoder).
void BM_UpdateBodyStream(benchmark::State& state) {
  const std::string body = Values(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<MetricValue> values;
    Status st = json::Decode(body, values);
    benchmark::DoNotOptimize(st);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateBodyStream)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same body as the handler reads it: checked and encoded for the wire as it is parsed.
void BM_UpdateBodyRead(benchmark::State& state) {
  const std::string body = Values(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    http::UpdateWork w = http::ReadUpdateBody(body);
    benchmark::DoNotOptimize(w.numbers);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateBodyRead)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_UploadHandler(benchmark::State& state) {
  OpenLog();
  bench::TransferServer server;
  Rig rig(server.Addr());
  HttpRequest req;
  req.method = "POST";
  req.path = "/api/upload";
  req.body = R"({"SessionId":"bench","Token":"t","MetricValues":)" +
             Values(static_cast<int>(state.range(0))) + "}";
  int64_t failures = 0;
  for (auto _ : state) {
    HttpResponse r = RunOnce(rig.loop, rig.push.Upload(req));
    if (r.status != 200) ++failures;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_UploadHandler)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
