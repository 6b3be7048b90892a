// Send pipeline throughput:
//   - queue to server: 4 producer threads -> receive queue -> consumer -> batches of 1000 -> the
//     transfer client -> an in-process gRPC transfer server (and, for comparison, to a sender
//     that only counts);
//   - spool writing: batches of 1000 values appended to a spool file;
//   - spool replay: decoding a spool file into chunks with the pauses set to 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "pipeline/counters.h"
#include "pipeline/fill_point.h"
#include "pipeline/receive_data.h"
#include "pipeline/spool.h"
#include "upstream/grpc_cache.h"
#include "upstream/stats.h"
#include "upstream/transfer_client.h"
#include "upstream/transfer_sender.h"
#include "zantor3.grpc.pb.h"

namespace {

using namespace agent;
namespace fs = std::filesystem;

// Takes every batch and counts its values.
class CountingSender : public TransferSender {
 public:
  Status Update(const std::vector<MetricValuePtr>& batch, int) override {
    values.fetch_add(static_cast<int64_t>(batch.size()), std::memory_order_relaxed);
    return Status::Ok();
  }
  Status UpdateGary(const std::vector<MetricValuePtr>& batch) override { return Update(batch, 0); }
  std::atomic<int64_t> values{0};
};

std::string TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "bench-pipeline-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

MetricValuePtr SampleValue(int64_t i) {
  auto v = std::make_unique<MetricValue>();
  v->Metric = "sys.host.disk.io.read_bytes";
  v->Endpoint = "127.0.0.2";
  v->Tags = "device=sda" + std::to_string(i % 16);
  v->Value = 12345.6 + static_cast<double>(i % 1000);
  v->Timestamp = 1700000000 + i % 60;
  v->MetricType = "gauge";
  v->Frequency = 60;
  return v;
}

void QuietLog() {
  static const std::string dir = TempDir();
  log::InitLogger(dir, "bench_", ".log", 50, "ERROR");
}

GlobalConfig BenchConfig(const std::string& root) {
  GlobalConfig c;
  c.Package.Size = 1000;
  c.Package.Frequency = 60;
  c.Package.Queuelen = 1 << 20;
  c.Resender.Enabled = true;
  c.Resender.Splittime = 300;
  c.Resender.Retentiontime = 86400;
  c.Resender.Datadir = root + "/data";
  c.Resender.Datadirgray = root + "/datagray";
  return c;
}

// 4 producers put values into the receive queue; the consumer batches them by 1000 and hands the
// batches to `sender`. Values per second through the whole road.
void RunQueueToSender(benchmark::State& state, TransferSender& sender,
                      const std::function<int64_t()>& received) {
  QuietLog();
  const std::string root = TempDir();
  ConfigHolder config(BenchConfig(root));
  FakeClock clock;  // no start delay
  PipelineCounters counters;
  Spool spool(config, clock);
  ReceiveData rd(config, 1 << 20, sender, spool, counters, clock, [](int64_t) { return 0; });
  rd.StoreMetricValue();

  constexpr int kProducers = 4;
  const int64_t per_producer = state.range(0) / kProducers;
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<MetricValuePtr>> work(kProducers);
    for (int p = 0; p < kProducers; ++p) {
      work[p].reserve(per_producer);
      for (int64_t i = 0; i < per_producer; ++i) work[p].push_back(SampleValue(i));
    }
    const int64_t target = received() + per_producer * kProducers;
    const int64_t dropped_before = rd.Dropped();
    state.ResumeTiming();

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (auto& v : work[p]) rd.receiveQueue().Push(std::move(v));
      });
    for (auto& t : producers) t.join();
    while (received() + (rd.Dropped() - dropped_before) < target)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    total += per_producer * kProducers;
  }
  rd.Stop();
  state.SetItemsProcessed(total);
  state.counters["dropped"] = static_cast<double>(rd.Dropped());
  fs::remove_all(root);
}

void BM_QueueToSender(benchmark::State& state) {
  CountingSender sender;
  RunQueueToSender(state, sender, [&] { return sender.values.load(); });
}
BENCHMARK(BM_QueueToSender)->Arg(400000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A transfer server that accepts every batch and counts its values.
class CountingTransferService final : public zantor3::Transfer::Service {
 public:
  grpc::Status Update(grpc::ServerContext*, const zantor3::TransferRequest* req,
                      zantor3::TransferResponse* resp) override {
    values.fetch_add(req->metricvalues_size(), std::memory_order_relaxed);
    resp->set_total(req->metricvalues_size());
    return grpc::Status::OK;
  }
  std::atomic<int64_t> values{0};
};

void BM_QueueToServer(benchmark::State& state) {
  QuietLog();
  CountingTransferService service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.2:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    state.SkipWithError("cannot start the transfer server");
    return;
  }
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.2";
  cfg.Transfer.Addr = "127.0.0.2:" + std::to_string(port);
  cfg.Transfer.Timeout = 10;
  cfg.Transfer.Token = "5038172946";
  ConfigHolder client_config(cfg);
  NameContainer names;
  GrpcCache cache(names, client_config);
  UpstreamStats stats;
  TransferClient client(client_config, names, cache, stats);
  RunQueueToSender(state, client, [&] { return service.values.load(); });
  server->Shutdown();
}
BENCHMARK(BM_QueueToServer)->Arg(400000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Batches of 1000 values appended to spool files (a new file every 100 batches).
void BM_SpoolWrite(benchmark::State& state) {
  QuietLog();
  const std::string root = TempDir();
  ConfigHolder config(BenchConfig(root));
  FakeClock clock;
  Spool spool(config, clock);
  std::vector<MetricValuePtr> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(SampleValue(i));
  const std::string dir = root + "/data";
  int64_t n = 0;
  for (auto _ : state) {
    spool.startToStore(dir, batch);
    if (++n % 100 == 0) {
      state.PauseTiming();
      fs::remove_all(dir);
      clock.Advance(std::chrono::seconds(301));  // the next batch starts a new file
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(n * 1000);
  fs::remove_all(root);
}
BENCHMARK(BM_SpoolWrite)->Unit(benchmark::kMicrosecond);

// Replay of a spool file of `range(0)` lines: read, decode, chunks of 1000 to a counting sender,
// no pauses. The file is re-linked from a template before each round.
void BM_SpoolReplay(benchmark::State& state) {
  QuietLog();
  const std::string root = TempDir();
  GlobalConfig cfg = BenchConfig(root);
  ConfigHolder config(cfg);
  FakeClock clock;
  PipelineCounters counters;
  Spool spool(config, clock);
  CountingSender sender;
  ReplayOptions opts;
  opts.pause_bound = 0;
  SpoolReplayer replayer(cfg.Resender.Datadir, config, spool, sender, counters, clock, opts,
                         [](int64_t) { return 0; });
  fs::create_directories(cfg.Resender.Datadir);
  const std::string tmpl = root + "/template";
  {
    std::ofstream out(tmpl);
    for (int64_t i = 0; i < state.range(0); ++i) out << json::Encode(*SampleValue(i)) << '\n';
  }
  const std::string path = cfg.Resender.Datadir + "/" + std::to_string(clock.NowUnix() - 1000);
  int64_t lines = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ::link(tmpl.c_str(), path.c_str());
    state.ResumeTiming();
    if (!replayer.ReadThroughBuff(path)) state.SkipWithError("replay failed");
    lines += state.range(0);
  }
  state.SetItemsProcessed(lines);
  state.counters["unmarshal_failed"] = static_cast<double>(counters.UnmarshalFailedNum.load());
  fs::remove_all(root);
}
BENCHMARK(BM_SpoolReplay)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
