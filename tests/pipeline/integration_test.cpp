// The send pipeline against real neighbours: a ZooKeeper server holding the transfer cluster's
// name-service record, the real transfer client, and an in-process transfer server that goes
// down for a while and comes back. Nothing collected during the outage may be lost.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/clock.h"
#include "discovery/name_container.h"
#include "discovery/name_service.h"
#include "discovery/zk_conn.h"
#include "pipeline/fill_point.h"
#include "pipeline/pipeline_support.h"
#include "pipeline/receive_data.h"
#include "support/fake_upstream.h"
#include "support/zk_server.h"
#include "upstream/grpc_cache.h"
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
  c.Transfer.Token = "5038172946";
  c.Package.Size = 10;
  c.Package.Frequency = 1;
  c.Package.Queuelen = 1000;
  c.Resender.Enabled = true;
  c.Resender.Splittime = 0;  // a file can be replayed from the second after its creation
  c.Resender.Retentiontime = 3600;
  c.Resender.Datadir = root / "data";
  c.Resender.Datadirgray = root / "datagray";
  ConfigHolder config(c);

  NameContainer names;
  zk::ZkConnPool pool;
  NameService name_service(config, names, pool);
  name_service.InitNameService();
  GrpcCache cache(names, config);
  UpstreamStats stats;
  TransferClient client(config, names, cache, stats);

  // The real clock; the random pauses drawn as 0 so the test runs in about two seconds.
  const RandFn no_pause = [](int64_t) { return 0; };
  PipelineCounters counters;
  Spool spool(config, RealClock());
  ReceiveData rd(config, c.Package.Queuelen, client, spool, counters, RealClock(), no_pause);
  rd.StoreMetricValue();
  rd.StartTimer(milliseconds(50));
  ReplayOptions opts;
  opts.pass_interval = milliseconds(50);
  SpoolReplayer replayer(c.Resender.Datadir, config, spool, client, counters, RealClock(), opts,
                         no_pause);
  replayer.FillPointTimmer();

  // Outage: values keep arriving for over a second, so that several spool files are made.
  server.Shutdown();
  std::set<std::string> expected;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 15; ++i) {
      std::string name = Name("it.outage.", round * 100 + i);
      expected.insert(name);
      ASSERT_TRUE(rd.receiveQueue().Push(Value(name)));
    }
    std::this_thread::sleep_for(milliseconds(350));
  }
  ASSERT_TRUE(WaitFor([&] { return SpooledLines(c.Resender.Datadir) == expected.size(); }))
      << SpooledLines(c.Resender.Datadir) << " of " << expected.size() << " values spooled";
  EXPECT_GT(counters.TransferRetryNum.load(), 0);
  EXPECT_TRUE(Received(server).empty());

  // Recovery, with live values alongside the replay.
  ASSERT_TRUE(server.Restart());
  for (int i = 0; i < 25; ++i) {
    std::string name = Name("it.live.", i);
    expected.insert(name);
    ASSERT_TRUE(rd.receiveQueue().Push(Value(name)));
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        std::set<std::string> got = Received(server);
        return std::includes(got.begin(), got.end(), expected.begin(), expected.end()) &&
               Entries(c.Resender.Datadir).empty();
      },
      std::chrono::seconds(30)));
  replayer.Stop();
  rd.Stop();

  std::set<std::string> got = Received(server);
  for (const auto& name : expected) EXPECT_TRUE(got.count(name)) << name;
  EXPECT_TRUE(Entries(c.Resender.Datadir).empty());
  EXPECT_EQ(counters.UnmarshalFailedNum.load(), 0);
  EXPECT_FALSE(fs::exists(c.Resender.Datadirgray));
}

}  // namespace
}  // namespace agent
