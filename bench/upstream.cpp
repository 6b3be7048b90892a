// Upstream benchmarks:
//  - Update of batches of 1000 values to an in-process transfer server over loopback (the gRPC C++
//    callback server of transfer_server.h), one caller:
//    values per second, and the connections dialled (1 expected: the cached one is reused);
//  - the name-service lookup GetInstance from 4 reader threads;
//  - one take and give-back of a cached connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/event_loop.h"
#include "base/task.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "transfer_server.h"
#include "upstream/batch.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/transfer_client.h"

namespace {

using namespace agent;

void OpenLog(const std::string& level) {
  static std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "agent-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  (void)log::InitLogger(dir, "bench_", ".log", 512, level);
}

std::vector<MetricValuePtr> Batch(int n) {
  std::vector<MetricValuePtr> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto v = std::make_unique<MetricValue>();
    v->Metric = "sys.host.disk.io.util";
    v->Endpoint = "127.0.0.2";
    v->Tags = "device=sda" + std::to_string(i % 16);
    v->Value = 12.5 + i;
    v->Timestamp = 1700000000 + i / 100;
    v->MetricType = "gauge";
    v->Frequency = 60;
    out.push_back(std::move(v));
  }
  return out;
}

// One call through the whole outbound path, run to its end on the loop.
Status SendOnce(EventLoop& loop, TransferClient& client,
                std::shared_ptr<const EncodedBatch> batch) {
  Scope scope(loop);
  Status out = Error{"not run"};
  scope.Spawn(
      [](TransferClient& c, std::shared_ptr<const EncodedBatch> b, Status& out) -> Task<void> {
        Status s = co_await c.Send(Cluster::kMain, std::move(b), 0);
        out = std::move(s);
      }(client, std::move(batch), out));
  while (scope.Active() > 0) loop.RunOnce(std::chrono::milliseconds(100));
  return out;
}

// The agent's own batches: encoded once per batch (as the sender does) and sent through the
// connection cache, one call at a time.
void RunUpdate(benchmark::State& state, const std::string& level) {
  OpenLog(level);
  bench::TransferServer server;
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  c.Transfer.Timeout = 10;
  c.Transfer.Addr = server.Addr();
  ConfigHolder cfg(c);
  EventLoop loop;
  Outbound out(loop, nullptr);
  NameContainer names;
  GrpcCache cache(loop, nullptr, loop.env());
  UpstreamStats stats;
  TransferClient client(out, cfg, names, cache, stats);
  auto values =
      std::make_shared<const std::vector<MetricValuePtr>>(Batch(static_cast<int>(state.range(0))));
  int64_t failures = 0;
  for (auto _ : state) {
    auto batch = std::make_shared<const EncodedBatch>(values);
    if (!SendOnce(loop, client, std::move(batch)).ok()) ++failures;
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["new_connections"] = static_cast<double>(stats.TransferCreateGrpcConnections);
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["server_values"] = static_cast<double>(server.values());
}

void BM_UpdateBatch(benchmark::State& state) { RunUpdate(state, "INFO"); }
BENCHMARK(BM_UpdateBatch)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same with the debug level on: the first-attempt request line carries the whole batch.
void BM_UpdateBatchDebugLog(benchmark::State& state) { RunUpdate(state, "DEBUG"); }
BENCHMARK(BM_UpdateBatchDebugLog)->Arg(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

NameContainer& Names() {
  static NameContainer* names = [] {
    auto* n = new NameContainer();
    std::vector<std::string> paths;
    std::vector<NameNodeContent> recs;
    for (int i = 0; i < 3; ++i) {
      NameNodeContent r;
      r.set_ip("127.0.0." + std::to_string(2 + i));
      r.set_port(8433);
      paths.push_back("/zantor3/transfer/127.0.0." + std::to_string(2 + i) + ":8433");
      recs.push_back(r);
    }
    n->SetNameBatch("transferns", paths, recs);
    return n;
  }();
  return *names;
}

void BM_GetInstance(benchmark::State& state) {
  NameContainer& names = Names();
  for (auto _ : state) {
    auto inst = names.GetInstance("transferns");
    benchmark::DoNotOptimize(inst);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInstance)->Threads(1)->Threads(4)->UseRealTime();

// Take and give back a READY connection (what every Update adds to its call).
void BM_CacheTakeGiveBack(benchmark::State& state) {
  OpenLog("INFO");
  bench::TransferServer server;
  const std::string addr = server.Addr();
  EventLoop loop;
  GrpcCache cache(loop, nullptr, loop.env());
  {
    auto warm = cache.GetOneConn(addr);
    bool done = false, ok = false;
    warm->conn->C->Call("/zantor3.Transfer/Update", "", std::chrono::seconds(5),
                        [&](rpc::RpcResult r) {
                          ok = r.status.ok();
                          done = true;
                        });
    while (!done) loop.RunOnce(std::chrono::milliseconds(100));
    if (!ok) state.SkipWithError("warm-up call failed");
  }
  for (auto _ : state) {
    auto t = cache.GetOneConn(addr);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_CacheTakeGiveBack);

}  // namespace

BENCHMARK_MAIN();
