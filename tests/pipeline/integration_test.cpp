// The send pipeline against real neighbours: a ZooKeeper server holding the transfer cluster's
// name-service record, the real transfer client, and an in-process transfer server that goes
// down for a while and comes back. Nothing collected during the outage may be lost.
#include <gtest/gtest.h>

#include <set>

#include "base/pool.h"
#include "base/task.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "pipeline/batch_sender.h"
#include "pipeline/pipeline_support.h"
#include "pipeline/spool_replayer.h"
#include "support/fake_upstream.h"
#include "support/zk_server.h"
#include "upstream/grpc_cache.h"
#include "upstream/outbound.h"
#include "upstream/stats.h"
#include "upstream/transfer_client.h"

namespace agent {
namespace {

using namespace agent::pipeline_testing;
using agent::testing::FakeUpstream;
using agent::testing::NameNodeData;
using agent::testing::ZkServer;
using std::chrono::milliseconds;

// Metric names of every value the server accepted.
std::set<std::string> Received(const FakeUpstream& server) {
  std::set<std::string> out;
  for (const auto& req : server.Updates())
    for (const auto& v : req.metricvalues()) out.insert(v.metric());
  return out;
}

size_t SpooledLines(const std::string& dir) {
  size_t n = 0;
  for (const auto& name : Entries(dir)) n += Lines(dir + "/" + name).size();
  return n;
}

// Real clocks; every random pause drawn as 0 so the test runs in a few seconds.
class NoPauseEnv : public Env {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  MonoTime Mono() override { return std::chrono::steady_clock::now(); }
  int64_t RandInt(int64_t) override { return 0; }
};

// Puts the values into the queue, as a collection pass does.
Task<void> Produce(ReceiveQueue& q, std::vector<std::string> names) {
  std::vector<MetricValuePtr> values;
  for (const auto& n : names) values.push_back(Value(n));
  co_await q.PushAll(std::move(values));
}

TEST(PipelineIntegration, ValuesCollectedDuringAnOutageReachTheServerAfterIt) {
  agent::testing::LogCapture::Shared();
  ZkServer& zk = ZkServer::Shared();
  ASSERT_TRUE(zk.ok()) << zk.error();
  FakeUpstream server("127.0.0.2");
  ASSERT_TRUE(server.ok());
  const std::string ns = "/zantor3/pipeline-it/transfer";
  ASSERT_TRUE(zk.Create(ns + "/" + server.Addr(), NameNodeData(server.ip(), server.port())).ok());

  TempDir root;
  GlobalConfig c;
  c.Ip = "127.0.0.2";
  c.Zk = zk.ConnStr();
  c.Transfer.Ns = ns;
  c.Transfer.Timeout = 2;
  c.Package.Size = 10;
  c.Package.Frequency = 1;
  c.Package.Queuelen = 1000;
  c.Resender.Enabled = true;
  c.Resender.Splittime = 0;  // a file can be replayed from the second after its creation
  c.Resender.Retentiontime = 3600;
  c.Resender.Datadir = root / "data";
  c.Resender.Datadirgray = root / "datagray";
  ConfigHolder config(c);

  NoPauseEnv env;
  EventLoop loop(env);
  WorkPool pool(loop, 1, "test-pool");
  NameContainer names;
  zk::ZkConnPool zk_pool(loop);
  NameService name_service(loop, config, names, zk_pool);
  Scope scope(loop);
  scope.Spawn(name_service.InitNameService());
  ASSERT_TRUE(loop.RunUntil([&] { return scope.Active() == 0; }, std::chrono::seconds(30)));
  ASSERT_TRUE(names.InstanceAddr("transferns").has_value());

  Outbound out(loop, &pool);
  GrpcCache cache(loop, &pool, env);
  UpstreamStats stats;
  TransferClient client(out, config, names, cache, stats);
  PipelineCounters counters;
  Spool spool(config, env);
  SpoolDir main_dir(spool, c.Resender.Datadir, "datadir");
  SpoolDir gray_dir(spool, c.Resender.Datadirgray, "datadirgray");
  BatchSender rd(loop, config, c.Package.Queuelen, client, main_dir, gray_dir, counters);
  rd.StoreMetricValue();
  rd.PackageDataTimer(1);
  SpoolReplayer replayer(loop, Cluster::kMain, main_dir, main_dir, client, counters);
  replayer.Start();

  // Outage: values keep arriving for a few seconds, so that several spool files are made.
  server.Shutdown();
  std::set<std::string> expected;
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> batch;
    for (int i = 0; i < 15; ++i) {
      batch.push_back(Name("it.outage.", round * 100 + i));
      expected.insert(batch.back());
    }
    scope.Spawn(Produce(rd.receive_queue(), batch));
    loop.RunFor(milliseconds(700));
  }
  ASSERT_TRUE(loop.RunUntil([&] { return SpooledLines(c.Resender.Datadir) == expected.size(); },
                            std::chrono::seconds(60)))
      << SpooledLines(c.Resender.Datadir) << " of " << expected.size() << " values spooled";
  EXPECT_GT(counters.TransferRetryNum, 0);
  EXPECT_TRUE(Received(server).empty());

  // Recovery, with live values alongside the replay.
  ASSERT_TRUE(server.Restart());
  std::vector<std::string> live;
  for (int i = 0; i < 25; ++i) {
    live.push_back(Name("it.live.", i));
    expected.insert(live.back());
  }
  scope.Spawn(Produce(rd.receive_queue(), live));
  ASSERT_TRUE(loop.RunUntil(
      [&] {
        std::set<std::string> got = Received(server);
        return std::includes(got.begin(), got.end(), expected.begin(), expected.end()) &&
               Entries(c.Resender.Datadir).empty();
      },
      std::chrono::seconds(60)));

  std::set<std::string> got = Received(server);
  for (const auto& name : expected) EXPECT_TRUE(got.count(name)) << name;
  EXPECT_TRUE(Entries(c.Resender.Datadir).empty());
  EXPECT_EQ(counters.UnmarshalFailedNum, 0);
  EXPECT_FALSE(fs::exists(c.Resender.Datadirgray));

  // An orderly end: everything stops and closes.
  replayer.Stop();
  rd.Shutdown();
  name_service.Stop();
  out.Stop();
  cache.CloseAll();
  EXPECT_TRUE(loop.RunUntil(
      [&] {
        return rd.ActiveTasks() == 0 && replayer.ActiveTasks() == 0 &&
               name_service.ActiveTasks() == 0 && scope.Active() == 0;
      },
      std::chrono::seconds(10)));
}

}  // namespace
}  // namespace agent
