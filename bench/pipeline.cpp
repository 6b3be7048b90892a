// Send pipeline throughput:
//   - queue to server: 4 producers (collection passes on the loop) -> receive queue -> consumer
//     -> batches of 1000 -> the transfer client -> an in-process gRPC transfer server (and, for
//     comparison, to a sender that only counts);
//     with and without the journal (second argument 1: on);
//   - journal append: the cost of journaling one value, settled by batches of 1000;
//   - spool writing: batches of 1000 values appended to a spool file;
//   - spool replay: decoding a spool file into chunks with the pauses set to 0.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/event_loop.h"
#include "base/json.h"
#include "base/task.h"
#include "config/config.h"
#include "discovery/name_container.h"
#include "log/log.h"
#include "pipeline/batch_sender.h"
#include "pipeline/counters.h"
#include "pipeline/journal.h"
#include "pipeline/spool.h"
#include "pipeline/spool_replayer.h"
#include "transfer_server.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/stats.h"
#include "upstream/transfer_client.h"

namespace {

using namespace agent;
namespace fs = std::filesystem;

// Takes every batch and counts its values.
class CountingSender : public TransferSender {
 public:
  Task<Status> Send(Cluster, std::shared_ptr<const EncodedBatch> batch, int) override {
    values.fetch_add(static_cast<int64_t>(batch->size()), std::memory_order_relaxed);
    co_return Status::Ok();
  }
  std::atomic<int64_t> values{0};
};

// Real clocks, no random pauses.
class NoPauseEnv : public Env {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  int64_t RandInt(int64_t) override { return 0; }
};

Task<void> Produce(ReceiveQueue& q, std::vector<MetricValuePtr> values) {
  co_await q.PushAll(std::move(values));
}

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
  (void)log::InitLogger(dir, "bench_", ".log", 50, "ERROR");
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
// batches to `sender`. Values per second through the whole road, all on one loop.
void RunQueueToSender(benchmark::State& state, EventLoop& loop, TransferSender& sender,
                      const std::function<int64_t()>& received) {
  QuietLog();
  const std::string root = TempDir();
  ConfigHolder config(BenchConfig(root));
  PipelineCounters counters;
  Spool spool(config, loop.env());
  SpoolDir main_dir(spool, config.Get()->Resender.Datadir, "datadir");
  SpoolDir gray_dir(spool, config.Get()->Resender.Datadirgray, "datadirgray");
  BatchSender rd(loop, config, 1 << 20, sender, main_dir, gray_dir, counters);
  Journal journal(loop.env(), JournalDirFor(config.Get()->Resender.Datadir));
  if (state.range(1) != 0) {
    if (!journal.Open().ok()) {
      state.SkipWithError("cannot open the journal");
      return;
    }
    rd.SetJournal(&journal);
  }
  rd.StoreMetricValue();
  Scope producers(loop);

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
    const int64_t dropped_before = counters.DroppedNum;
    state.ResumeTiming();

    for (int p = 0; p < kProducers; ++p)
      producers.Spawn(Produce(rd.receive_queue(), std::move(work[p])));
    while (received() + (counters.DroppedNum - dropped_before) < target)
      loop.RunOnce(std::chrono::milliseconds(10));
    total += per_producer * kProducers;
  }
  rd.Shutdown();
  loop.RunFor(std::chrono::milliseconds(10));
  state.SetItemsProcessed(total);
  state.counters["dropped"] = static_cast<double>(counters.DroppedNum);
  state.counters["journal_bytes_left"] = static_cast<double>(journal.stats().Bytes);
  fs::remove_all(root);
}

void BM_QueueToSender(benchmark::State& state) {
  NoPauseEnv env;
  EventLoop loop(env);
  CountingSender sender;
  RunQueueToSender(state, loop, sender, [&] { return sender.values.load(); });
}
BENCHMARK(BM_QueueToSender)
    ->Args({400000, 0})
    ->Args({400000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_QueueToServer(benchmark::State& state) {
  QuietLog();
  bench::TransferServer server;
  if (!server.ok()) {
    state.SkipWithError("cannot start the transfer server");
    return;
  }
  GlobalConfig cfg;
  cfg.Ip = "127.0.0.2";
  cfg.Transfer.Addr = server.Addr();
  cfg.Transfer.Timeout = 10;
  ConfigHolder client_config(cfg);
  NoPauseEnv env;
  EventLoop loop(env);
  Outbound out(loop, nullptr);
  NameContainer names;
  GrpcCache cache(loop, nullptr, env);
  UpstreamStats stats;
  TransferClient client(out, client_config, names, cache, stats);
  RunQueueToSender(state, loop, client, [&] { return server.values(); });
  cache.CloseAll();
}
BENCHMARK(BM_QueueToServer)
    ->Args({400000, 0})
    ->Args({400000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Journaling one value (the write of the buffer included, a done mark every 1000 values, segments
// rotated and trimmed as they fill).
void BM_JournalAppend(benchmark::State& state) {
  QuietLog();
  const std::string root = TempDir();
  NoPauseEnv env;
  Journal journal(env, root + "/data.journal");
  if (!journal.Open().ok()) {
    state.SkipWithError("cannot open the journal");
    return;
  }
  std::vector<MetricValuePtr> values;
  for (int64_t i = 0; i < 1000; ++i) values.push_back(SampleValue(i));
  int64_t n = 0;
  for (auto _ : state) {
    uint64_t last = 0;
    for (const auto& v : values) last = journal.Append(*v);
    journal.Done(last);
    n += 1000;
  }
  journal.Close();
  state.SetItemsProcessed(n);
  // What stays on disk at the end (everything settled): the segment being written.
  state.counters["bytes_left"] = static_cast<double>(journal.stats().Bytes);
  fs::remove_all(root);
}
BENCHMARK(BM_JournalAppend)->Unit(benchmark::kMicrosecond);

// Fails every call, after a short delay (the time of a refused call).
class FailingSender : public TransferSender {
 public:
  explicit FailingSender(EventLoop& loop) : loop_(loop) {}
  Task<Status> Send(Cluster, std::shared_ptr<const EncodedBatch>, int) override {
    auto answer = AwaitCallback<bool>([this](std::function<void(bool)> done) {
      loop_.After(std::chrono::milliseconds(5), [done] { done(true); });
    });
    co_await answer;
    co_return Error{"unavailable"};
  }

 private:
  EventLoop& loop_;
};

// The journal through a 10-minute outage on simulated time, with the example configuration's
// package settings ("size" 1000, "frequency" 10, "queuelen" 100000, "splittime" 300): the
// collection puts `range(0)` values into the queue every minute, every call fails. Reports the
// journal's largest and final size on disk.
void BM_JournalOutage(benchmark::State& state) {
  QuietLog();
  for (auto _ : state) {
    const std::string root = TempDir();
    GlobalConfig cfg = BenchConfig(root);
    cfg.Package.Frequency = 10;
    cfg.Package.Queuelen = 100000;
    ConfigHolder config(cfg);
    SimEnv env;
    EventLoop loop(env);
    FailingSender sender(loop);
    PipelineCounters counters;
    Spool spool(config, env);
    SpoolDir main_dir(spool, cfg.Resender.Datadir, "datadir");
    SpoolDir gray_dir(spool, cfg.Resender.Datadirgray, "datadirgray");
    Journal journal(env, JournalDirFor(cfg.Resender.Datadir));
    if (!journal.Open().ok()) {
      state.SkipWithError("cannot open the journal");
      return;
    }
    BatchSender rd(loop, config, cfg.Package.Queuelen, sender, main_dir, gray_dir, counters);
    rd.SetJournal(&journal);
    rd.StoreMetricValue();
    rd.PackageDataTimer(cfg.Package.Frequency);
    Scope producers(loop);
    int64_t peak = 0;
    for (int minute = 0; minute < 10; ++minute) {
      std::vector<MetricValuePtr> values;
      for (int64_t i = 0; i < state.range(0); ++i) values.push_back(SampleValue(i));
      producers.Spawn(Produce(rd.receive_queue(), std::move(values)));
      for (int s = 0; s < 60; ++s) {
        loop.RunFor(std::chrono::seconds(1));
        peak = std::max(peak, journal.stats().Bytes);
      }
    }
    state.counters["journal_peak_bytes"] = static_cast<double>(peak);
    state.counters["journal_end_bytes"] = static_cast<double>(journal.stats().Bytes);
    state.counters["unsettled_at_end"] = static_cast<double>(journal.stats().Unsettled);
    rd.Shutdown();
    loop.RunFor(std::chrono::seconds(1));
    fs::remove_all(root);
  }
}
BENCHMARK(BM_JournalOutage)->Arg(600)->Arg(3000)->Iterations(1)->Unit(benchmark::kMillisecond);

// Batches of 1000 values appended to spool files (a new file every 100 batches).
void BM_SpoolWrite(benchmark::State& state) {
  QuietLog();
  const std::string root = TempDir();
  ConfigHolder config(BenchConfig(root));
  SimEnv clock;
  Spool spool(config, clock);
  std::vector<MetricValuePtr> batch;
  for (int i = 0; i < 1000; ++i) batch.push_back(SampleValue(i));
  const std::string dir = root + "/data";
  SpoolDir spool_dir(spool, dir, "datadir");
  int64_t n = 0;
  for (auto _ : state) {
    spool_dir.Store(batch);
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
  SimEnv clock;
  clock.SetRand([](int64_t) { return 0; });
  EventLoop loop(clock);
  PipelineCounters counters;
  Spool spool(config, clock);
  SpoolDir dir(spool, cfg.Resender.Datadir, "datadir");
  CountingSender sender;
  ReplayOptions opts;
  opts.pause_bound = 0;
  SpoolReplayer replayer(loop, Cluster::kMain, dir, dir, sender, counters, opts);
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
    bool delivered = false;
    {
      Scope scope(loop);
      scope.Spawn([](SpoolReplayer& r, std::string path, bool& out) -> Task<void> {
        bool ok = co_await r.ReadThroughBuff(std::move(path));
        out = ok;
      }(replayer, path, delivered));
      loop.RunFor(std::chrono::seconds(5));
    }
    if (!delivered) state.SkipWithError("replay failed");
    lines += state.range(0);
  }
  state.SetItemsProcessed(lines);
  state.counters["unmarshal_failed"] = static_cast<double>(counters.UnmarshalFailedNum);
  fs::remove_all(root);
}
BENCHMARK(BM_SpoolReplay)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
